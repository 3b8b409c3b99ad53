#pragma once

#include "OverlayEditor.h"
#include "PreviewCard.h"
#include "RecordControl.h"
#include "StageBanners.h"
#include "TrackStrip.h"

#include "ui/kit/CardFrame.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/Popover.h"
#include "ui/kit/ToolbarButton.h"
#include "ui/kit/WrappedLabel.h"

#include "settings/SceneKind.h"
#include "call/session/CallState.h"

#include <QAbstractButton>
#include <QSizeF>
#include <QWidget>

class QHBoxLayout;

namespace qev {

// "Камера", "Экран", ... for the toolbar's second line.
QString sceneLabel(SceneKind scene);
// The programme size as "1920 × 1080", fractions dropped.
QString sizeLabel(const QSizeF& size);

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
    void setCallRole(CallState::Role role);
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
    TrackStrip* trackStrip() const { return trackStrip_; }
    // The banners laid over the preview card, each in its place of the card.
    PermissionBanner* permissionBanner() const { return permissionBanner_; }
    HostRequestBanner* hostRequestBanner() const { return hostRequestBanner_; }
    MutedBadge* mutedBadge() const { return mutedBadge_; }
    OverlayEditor* overlayEditor() const { return overlayEditor_; }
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
    TrackStrip* trackStrip_;
    PermissionBanner* permissionBanner_;
    HostRequestBanner* hostRequestBanner_;
    MutedBadge* mutedBadge_;
    OverlayEditor* overlayEditor_;
};

}  // namespace qev
