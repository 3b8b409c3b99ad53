#pragma once

#include "editor/core/CaptionGroup.h"
#include "ui/kit/Bindings.h"

#include <QAbstractButton>
#include <QMap>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QPropertyAnimation;
class QScrollArea;
class QVBoxLayout;

namespace qev {

class EditSession;
class HighlightCard;
class SymbolButton;

// The start of a caption screen over its length: "00:03.2" over "2.4 с".
class ScreenTimeButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ScreenTimeButton(QWidget* parent = nullptr);
    void setTimes(double start, double duration, bool current);
    QString startText() const { return start_; }
    QString durationText() const { return duration_; }
    bool isCurrent() const { return current_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString start_;
    QString duration_;
    bool current_ = false;
};

// One caption screen's row.
struct CaptionLineRow {
    CaptionGroup group;
    HighlightCard* card = nullptr;
    ScreenTimeButton* time = nullptr;
    QLineEdit* text = nullptr;
    QLabel* keyword = nullptr;  // none when the screen has no keyword
    SymbolButton* keywordMenu = nullptr;
    SymbolButton* splitMenu = nullptr;  // none for a one-word screen
    SymbolButton* join = nullptr;       // none for the last row and a screen without words
};

// The "Субтитры · список" tab: one row per caption screen with its times, its retypable text,
// its keyword and the split and join actions; the row under the playhead is highlighted and,
// while playing, kept in the middle.
class CaptionLinesPane : public QWidget {
    Q_OBJECT
public:
    explicit CaptionLinesPane(EditSession& session, QWidget* parent = nullptr);

    const std::vector<CaptionLineRow>& rows() const { return rows_; }
    QLabel* note() const { return note_; }
    QScrollArea* scrollArea() const { return scroll_; }
    const QMap<double, QString>& drafts() const { return drafts_; }
    // The menus the two menu buttons of a row open, made afresh from the project.
    QMenu* keywordMenu(std::size_t row, QWidget* parent = nullptr);
    QMenu* splitMenu(std::size_t row, QWidget* parent = nullptr);
    // Return in a row's field.
    void confirm(std::size_t row);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void projectChanged();
    void rebuild(std::vector<CaptionGroup> groups);
    void showCurrent();
    void follow();
    void join(std::size_t row);

    EditSession& session_;
    Bindings links_;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QLabel* note_ = nullptr;
    QWidget* rowsBox_ = nullptr;
    std::vector<CaptionLineRow> rows_;
    QMap<double, QString> drafts_;
    QPropertyAnimation* scrollAnimation_ = nullptr;
    // What the rows show, so a project change that leaves the screens alone (a style slider, a
    // title) costs no new rows; and whether a change arrived while the pane was hidden.
    QString shown_;
    bool stale_ = true;
    // The session's text version the rows were checked against: other changes of the project
    // (the engine, the language) leave them as they are.
    std::optional<std::uint64_t> shownVersion_;
};

}  // namespace qev
