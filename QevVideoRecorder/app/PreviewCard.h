#pragma once

#include "ProgramPreview.h"

#include "studio/PermissionState.h"
#include "ui/kit/SoftShadow.h"

#include <QAbstractButton>
#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <array>

class QLabel;
class QVariantAnimation;

namespace qev {

class IconView;

// What other parts of the program lay over the card's picture, bottom to top. Each has its
// fixed place in the card; each shows and hides itself by its own conditions.
enum class CardLayer {
    overlayEditor,      // fills the card
    callControls,       // bottom centre, 14 px above the bottom edge
    waitingBanner,      // top centre, 14 px below the top edge
    permissionBanner,   // top-left corner, 14 px in from every edge
    mutedBadge,         // bottom centre, 62 px above the bottom edge; clicks pass through it
    hostRequestBanner,  // top centre, 14 px below the top edge
};

// Shown instead of the picture while camera and microphone access is not granted.
class PermissionPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit PermissionPlaceholder(QWidget* parent = nullptr);
    // `noCamera` (access granted, no camera to show) says so instead.
    void setState(PermissionState state, bool noCamera = false);
    QString iconName() const;
    QString text() const;
    QAbstractButton* settingsButton() const { return settings_; }

signals:
    void openPrivacySettingsRequested();

private:
    IconView* icon_;
    QLabel* text_;
    QAbstractButton* settings_;
};

// Shown over the picture while a scene needs the screen and its capture is not running.
class ScreenHint : public QWidget {
    Q_OBJECT
public:
    explicit ScreenHint(QWidget* parent = nullptr);
    void setPermissionDenied(bool denied);
    QString text() const;
    QAbstractButton* settingsButton() const { return settings_; }

signals:
    void openPrivacySettingsRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* text_;
    QAbstractButton* settings_;
};

// The programme card: the picture aspect-fit on black in a rounded card, the layers laid
// over it, and the outline that turns red while recording. For a guest in a call the
// host's picture replaces the programme, with the guest's own programme small in a corner
// (or a button that brings it back).
class PreviewCard : public QWidget {
    Q_OBJECT
public:
    explicit PreviewCard(DisplayLayerRef programme, QWidget* parent = nullptr);

    ProgramPreview* picture() const { return picture_; }
    void setRecording(bool recording);
    bool isRecording() const { return recording_; }
    // The outline as drawn now: colour and width.
    QColor outlineColor() const;
    qreal outlineWidth() const;

    // Not granted: the placeholder replaces the picture.
    void setPermissionState(PermissionState state);
    // The screen hint: shown or not, and whether screen recording was refused.
    void setScreenHint(bool shown, bool permissionDenied);
    // Granted but no camera for a picture that needs one: the placeholder says so.
    void setCameraMissing(bool missing);
    // A connected guest's view of the host: the host's picture instead of the programme;
    // none goes back to the programme.
    void setHostPicture(DisplayLayerRef remote);
    void setShowSelfView(bool show);

    PermissionPlaceholder* placeholder() const { return placeholder_; }
    ScreenHint* screenHint() const { return screenHint_; }
    ProgramPreview* hostPicture() const { return host_; }
    QWidget* selfView() const { return selfView_; }
    QAbstractButton* selfViewCloseButton() const { return selfClose_; }
    QAbstractButton* meButton() const { return me_; }

    // Puts `widget` in the place of `which` (none empties it; a widget already there is
    // deleted). The card takes ownership and keeps the layers in their order, whatever order
    // they arrive in.
    void setLayer(CardLayer which, QWidget* widget);
    QWidget* layer(CardLayer which) const;

signals:
    void openCameraPrivacySettingsRequested();
    void openScreenPrivacySettingsRequested();
    // The guest asked to show or hide its own picture.
    void showSelfViewRequested(bool show);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    static constexpr int kLayerCount = int(CardLayer::hostRequestBanner) + 1;
    void placeLayers();
    void restack();
    void refresh();

    DisplayLayerRef programme_;
    ProgramPreview* picture_;
    bool cameraMissing_ = false;
    PermissionPlaceholder* placeholder_;
    ScreenHint* screenHint_;
    ProgramPreview* host_ = nullptr;
    QWidget* selfView_;
    ProgramPreview* selfPicture_;
    QAbstractButton* selfClose_;
    QAbstractButton* me_;
    QWidget* outline_;
    std::array<QPointer<QWidget>, kLayerCount> layers_{};
    PermissionState permission_ = PermissionState::granted;
    bool screenHintShown_ = false;
    bool showSelfView_ = true;
    bool recording_ = false;
    qreal outlinePhase_ = 0;  // 0 idle look, 1 recording look
    QVariantAnimation* outlineAnimation_;
};

// The card's soft shadow: black at 55 %, blurred with a radius of 30 px, 12 px down. It
// reaches well past the card, so the view that holds the whole stage draws it, under
// everything. The blurred picture is kept until the card's size changes.
class CardShadow : public SoftShadow {
public:
    static constexpr qreal kRadius = 30;
    static constexpr qreal kOffset = 12;
    static constexpr qreal kOpacity = 0.55;
    static constexpr qreal kCornerRadius = 18;
    CardShadow() : SoftShadow(kRadius, kOffset, kOpacity, kCornerRadius) {}
};

// The area that holds the preview card and sizes it to the programme's aspect; in the
// program's terms the "stage" space, where the floating teleprompter lies over the whole
// area (the card is the "editor" space of the overlay editor's drags).
class PreviewArea : public QWidget {
    Q_OBJECT
public:
    explicit PreviewArea(DisplayLayerRef programme, QWidget* parent = nullptr);

    void setProgramSize(const QSizeF& size);
    PreviewCard* card() const { return card_; }
    // The card's frame for a programme of `program` in an area of `area`.
    static QRectF cardRect(const QSizeF& program, const QSizeF& area);

    // The floating teleprompter: it lies above the card, places itself in the area (see
    // layoutChanged) and shows only while `visible`. The area takes ownership; none removes it.
    void setPrompterView(QWidget* view);
    QWidget* prompterView() const { return prompter_; }
    void setPrompterVisible(bool visible);

signals:
    // After every layout pass: the area's size and the card's height.
    void layoutChanged(const QSizeF& stage, qreal videoHeight);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeCard();

    QSizeF program_{1920, 1080};
    PreviewCard* card_;
    QPointer<QWidget> prompter_;
    bool prompterVisible_ = false;
};

}  // namespace qev
