#pragma once

#include "PreviewCard.h"
#include "ui/kit/Theme.h"
#include "ui/kit/WidgetKit.h"

#include "settings/SceneKind.h"

#include <QAbstractButton>
#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

class QHBoxLayout;
class QVariantAnimation;

namespace qev {

class IconView;

// The user's part in a call, as the stage shows it.
enum class CallRole { none, host, guest };

// "Камера", "Экран", ... for the toolbar's second line.
QString sceneLabel(SceneKind scene);
// The programme size as "1920 × 1080", fractions dropped.
QString sizeLabel(const QSizeF& size);

// A line of text cut with an ellipsis when it has less room than it wants; it may shrink
// to nothing. Outside text is shown as it is, never as markup.
class ElidedLabel : public QWidget {
public:
    ElidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // Every digit as wide as the widest one, so a changing number keeps its width.
    void setTabularDigits(bool on);
    // The text as drawn at `width`: whole, or cut with an ellipsis.
    QString shownText(qreal width) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal textWidth(const QString& text) const;

    QString text_;
    QColor color_;
    bool tabular_ = false;
};

// Text wrapped to at most `maxLines` lines, the last one cut with an ellipsis.
class WrappedLabel : public QWidget {
public:
    WrappedLabel(const QString& text, const QFont& font, const QColor& color, int maxLines, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // The lines as drawn at `width`.
    QStringList linesForWidth(qreal width) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor color_;
    int maxLines_;
};

// The studio's error text on a card above the preview, with a dismiss button.
class ErrorBanner : public CardFrame {
    Q_OBJECT
public:
    explicit ErrorBanner(QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;
    QAbstractButton* dismissButton() const { return dismiss_; }
    WrappedLabel* label() const { return text_; }

signals:
    void dismissed();

private:
    WrappedLabel* text_;
    QAbstractButton* dismiss_;
};

// The round pause / resume button of the toolbar (Ctrl+P); it exists only while recording.
class PauseButton : public QAbstractButton {
public:
    explicit PauseButton(QWidget* parent = nullptr);
    void setPaused(bool paused);
    bool isPaused() const { return paused_; }
    QSize sizeHint() const override { return {34, 34}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    bool paused_ = false;
};

// A popup card above the button it belongs to, its arrow pointing at the button; it closes
// when the user clicks elsewhere. A click on the button itself only closes it, so the button
// can toggle it.
class Popover : public QWidget {
    Q_OBJECT
public:
    static constexpr int kArrowWidth = 18;
    static constexpr int kArrowHeight = 9;

    explicit Popover(QWidget* parent = nullptr);
    // Replaces the content; the popover takes ownership.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // Opens centred over `anchor`, the arrow's tip on the anchor's top edge, inside the screen.
    void openAbove(QWidget* anchor);
    // The arrow's tip, in the popover's coordinates.
    QPoint arrowTip() const;

signals:
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* content_ = nullptr;
    QPointer<QWidget> anchor_;
    int arrowX_ = 0;
};

// The toolbar under the preview: title and format, profiles, record control, pause,
// teleprompter, call, mini window, editor and recordings.
class StageToolbar : public QWidget {
    Q_OBJECT
public:
    explicit StageToolbar(QWidget* parent = nullptr);

    void setScene(SceneKind scene);
    void setProgramSize(const QSizeF& size);
    void setRecordingState(bool isRecording, bool isPaused);
    void setElapsed(double seconds);
    void setPrompterVisible(bool visible);
    void setCallRole(CallRole role);
    void setMiniPreviewEnabled(bool enabled);
    // The profiles menu and the call panel come from their own parts of the program;
    // until they are given, their places stay empty.
    void setProfilesMenu(QWidget* menu);
    void setBroadcastPanel(QWidget* panel);
    void setBroadcastShown(bool shown);
    bool broadcastShown() const { return broadcastShown_; }

    ElidedLabel* titleLabel() const { return title_; }
    ElidedLabel* detailLabel() const { return detail_; }
    RecordControl* recordControl() const { return record_; }
    PauseButton* pauseButton() const { return pause_; }
    QAbstractButton* spaceButton() const { return space_; }
    ToolbarButton* prompterButton() const { return prompter_; }
    ToolbarButton* callButton() const { return call_; }
    ToolbarButton* miniButton() const { return mini_; }
    ToolbarButton* editorButton() const { return editor_; }
    ToolbarButton* recordingsButton() const { return recordings_; }
    Popover* broadcastPopover() const { return popover_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void startRecordingRequested();
    void stopRecordingRequested();
    void pauseToggleRequested();
    void prompterToggleRequested();
    void prompterRunToggleRequested();
    void miniPreviewToggleRequested();
    void editorRequested();
    void revealRecordingsRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void updateDetail();
    void placeRow();

    QWidget* row_;
    SceneKind scene_ = SceneKind::camera;
    QSizeF programSize_{1920, 1080};
    bool broadcastShown_ = false;
    ElidedLabel* title_;
    ElidedLabel* detail_;
    QHBoxLayout* profilesSlot_;
    QWidget* profilesMenu_ = nullptr;
    RecordControl* record_;
    PauseButton* pause_;
    ToolbarButton* prompter_;
    QAbstractButton* space_;
    ToolbarButton* call_;
    ToolbarButton* mini_;
    ToolbarButton* editor_;
    ToolbarButton* recordings_;
    Popover* popover_;
};

// The centre column of the main window: error banner, preview card, toolbar, track strip.
class StageView : public QWidget {
    Q_OBJECT
public:
    explicit StageView(DisplayLayerRef programme, QWidget* parent = nullptr);

    void setErrorMessage(const QString& message);  // empty: no banner
    void setProgramSize(const QSizeF& size);

    ErrorBanner* errorBanner() const { return banner_; }
    PreviewArea* previewArea() const { return preview_; }
    StageToolbar* toolbar() const { return toolbar_; }
    // The place of the recording's track strip, empty until it is built.
    QWidget* trackStrip() const { return trackStrip_; }
    // The two named spaces other views measure in: "stage", the whole preview area (the
    // floating teleprompter), and "editor", the programme card (the overlay editor's drags).
    QWidget* stageSpace() const;
    QWidget* editorSpace() const;

signals:
    void errorDismissed();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CardShadow shadow_;
    QWidget* bannerRow_;
    ErrorBanner* banner_;
    PreviewArea* preview_;
    StageToolbar* toolbar_;
    QWidget* trackStrip_;
};

}  // namespace qev
