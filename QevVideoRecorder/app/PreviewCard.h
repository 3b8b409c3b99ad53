#pragma once

#include "ProgramPreview.h"

#include <QAbstractButton>
#include <QImage>
#include <QSizeF>
#include <QWidget>

#include <vector>

class QLabel;
class QVariantAnimation;

namespace qev {

class IconView;

// Whether the studio may use the camera and the microphone.
enum class PermissionState { checking, denied, granted };

// A button filled with the accent colour, for the few calls to action on the stage.
class ProminentButton : public QAbstractButton {
public:
    explicit ProminentButton(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Shown instead of the picture while camera and microphone access is not granted.
class PermissionPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit PermissionPlaceholder(QWidget* parent = nullptr);
    void setState(PermissionState state);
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

    // Lays `layer` over the picture at `alignment`, `margins` in from the card's edges;
    // later layers lie above earlier ones. The card takes ownership.
    void addLayer(QWidget* layer, Qt::Alignment alignment, const QMargins& margins = {});

signals:
    void openCameraPrivacySettingsRequested();
    void openScreenPrivacySettingsRequested();
    // The guest asked to show or hide its own picture.
    void showSelfViewRequested(bool show);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Layer {
        QWidget* widget;
        Qt::Alignment alignment;
        QMargins margins;
    };
    void placeLayers();
    void refresh();

    DisplayLayerRef programme_;
    ProgramPreview* picture_;
    PermissionPlaceholder* placeholder_;
    ScreenHint* screenHint_;
    ProgramPreview* host_ = nullptr;
    QWidget* selfView_;
    ProgramPreview* selfPicture_;
    QAbstractButton* selfClose_;
    QAbstractButton* me_;
    QWidget* outline_;
    std::vector<Layer> layers_;
    PermissionState permission_ = PermissionState::granted;
    bool screenHintShown_ = false;
    bool showSelfView_ = true;
    bool recording_ = false;
    qreal outlinePhase_ = 0;  // 0 idle look, 1 recording look
    QVariantAnimation* outlineAnimation_;
};

// The area that holds the preview card: it sizes the card to the programme's aspect and
// draws the card's shadow.
class PreviewArea : public QWidget {
public:
    explicit PreviewArea(DisplayLayerRef programme, QWidget* parent = nullptr);

    void setProgramSize(const QSizeF& size);
    PreviewCard* card() const { return card_; }
    // The card's frame for a programme of `program` in an area of `area`.
    static QRectF cardRect(const QSizeF& program, const QSizeF& area);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void placeCard();

    QSizeF program_{1920, 1080};
    PreviewCard* card_;
    QImage shadow_;
    QSize shadowFor_;
};

}  // namespace qev
