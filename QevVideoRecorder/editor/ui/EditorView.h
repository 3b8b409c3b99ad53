#pragma once

#include "ui/kit/Bindings.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QShortcut;
class QSplitter;
class QStackedLayout;

namespace qev {

class EditSession;
class LibraryPanel;
class MediaPreviewPlayer;
class PlayerPane;
class TranscriptPane;

// One button of the bottom tab bar: a symbol and a title on a soft highlight when chosen.
class TabButton : public QWidget {
    Q_OBJECT
public:
    TabButton(QString title, QString icon, QWidget* parent = nullptr);
    void setChosen(bool chosen);
    bool isChosen() const { return chosen_; }
    const QString& title() const { return title_; }
    QSize sizeHint() const override;
signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString title_;
    QString icon_;
    bool chosen_ = false;
};

// The four text panes under the player: the transcript, the caption text, the caption lines and
// the titles. The caption and titles panes are mounted by their owners through the setters;
// until then their tabs show an empty pane.
class BottomTabs : public QWidget {
    Q_OBJECT
public:
    explicit BottomTabs(EditSession& session, QWidget* parent = nullptr);

    // 0 transcript, 1 caption text, 2 titles, 3 caption lines; any other value the transcript.
    void setTab(int tab);
    int tab() const { return tab_; }
    // The buttons in bar order.
    const std::array<TabButton*, 4>& buttons() const { return buttons_; }
    QWidget* shownPane() const;

    TranscriptPane* transcript() const { return transcript_; }
    void setCaptionTextPane(QWidget* pane) { mount(1, pane); }
    void setTitlesPane(QWidget* pane) { mount(2, pane); }
    void setCaptionLinesPane(QWidget* pane) { mount(3, pane); }

private:
    void mount(int tab, QWidget* pane);
    void showTab();

    int tab_ = 0;
    std::array<TabButton*, 4> buttons_{};
    std::array<QWidget*, 4> panes_{};  // by tab index
    QStackedLayout* stack_ = nullptr;
    TranscriptPane* transcript_ = nullptr;
};

// The editor window's root: the recordings library, and beside it either a hint to pick a
// recording or, once one is open, the player over the bottom tabs with the tools column on the
// right. Rescans the library when shown and whenever the application becomes active. Space
// plays and pauses unless a text field has the focus.
class EditorView : public QWidget {
    Q_OBJECT
public:
    explicit EditorView(EditSession& session, QWidget* parent = nullptr);

    LibraryPanel* library() const { return library_; }
    PlayerPane* player() const { return player_; }
    BottomTabs* tabs() const { return tabs_; }
    QWidget* emptyState() const { return empty_; }
    // "Загружаем проект…", in place of the editing panes while a large project is read.
    QWidget* loadingState() const { return loading_; }
    bool showsEditing() const;
    // The right-hand column of edit tools, 300 px wide; mounted by its owner.
    void setToolsPanel(QWidget* panel);
    QWidget* toolsColumn() const { return tools_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showLayout();
    void spacePressed();

    EditSession& session_;
    Bindings links_;
    LibraryPanel* library_ = nullptr;
    QStackedLayout* center_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* loading_ = nullptr;
    QSplitter* split_ = nullptr;
    PlayerPane* player_ = nullptr;
    BottomTabs* tabs_ = nullptr;
    QWidget* toolsDivider_ = nullptr;
    QWidget* tools_ = nullptr;
};

// The edit session's way to learn a movie's length: read from its tracks, at once; none when the
// file cannot be read.
void loadMovieDuration(const std::filesystem::path& movie, const std::function<void(std::optional<double>)>& done);

// The content of the "Монтаж" window: owns the preview player, the one edit session on the
// recordings root, and the view. Hiding the window (closing it) and destroying it write the
// pending save, so no edit is lost; when the recording's folder takes no write, a box left on
// screen after the window closed says what is unsaved and where its copy is. Closed, the window
// holds no file or folder of the recording it showed (its disk can be taken away); shown again,
// it opens that recording afresh when the library still lists it. Minimised, it keeps it open.
class EditorWindow : public QWidget {
    Q_OBJECT
public:
    explicit EditorWindow(QWidget* parent = nullptr);
    ~EditorWindow() override;

    EditSession& session() { return *session_; }
    EditorView* view() const { return view_; }
    // The box telling of unsaved changes at the last close, while it is open.
    QMessageBox* unsavedNotice() const { return unsavedNotice_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::shared_ptr<MediaPreviewPlayer> player_;
    std::unique_ptr<EditSession> session_;
    EditorView* view_ = nullptr;
    QPointer<QMessageBox> unsavedNotice_;
    // The recording open when the window was closed, opened again when it is shown.
    std::optional<std::filesystem::path> reopen_;
};

}  // namespace qev
