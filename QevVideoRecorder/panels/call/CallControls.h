#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <vector>

class QMenu;

namespace qev {

// A round face of the call controls: an icon on a filled circle, the circle the hit area.
class RoundFace : public QAbstractButton {
public:
    static constexpr int kSide = 36;
    explicit RoundFace(QWidget* parent = nullptr);
    void setFace(const QString& icon, const QColor& iconColor, const QColor& fill);
    const QString& iconName() const { return icon_; }
    const QColor& iconColor() const { return iconColor_; }
    const QColor& fill() const { return fill_; }
    QSize sizeHint() const override { return {kSide, kSide}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString icon_;
    QColor iconColor_;
    QColor fill_;       // where the face is going
    QColor shownFill_;  // what it shows now, on the way there
    QVariantAnimation fade_;
};

// The bar over the bottom of the picture during a call: the screen-share menu (or, for a
// guest whose host does not allow sharing, its refused face), the microphone and the
// camera switches for what the others receive. Shift+Ctrl+M and Shift+Ctrl+V flip the two
// switches while the bar is shown. It holds no call logic: a binding feeds it and carries
// out its requests.
class CallControls : public QWidget {
    Q_OBJECT
public:
    struct Target {
        QString id;
        QString title;  // from the system (window and application names): shown as plain text
    };
    struct State {
        bool host = false;
        bool micMuted = false;
        bool cameraOff = false;
        bool canShareScreen = false;
        bool sharing = false;  // screen capture on in a scene that shows the screen
        std::vector<Target> targets;
        QString selectedTargetID;
    };

    explicit CallControls(QWidget* parent = nullptr);

    void setState(State state);
    const State& state() const { return state_; }
    bool shareRefused() const { return !state_.host && !state_.canShareScreen; }

    RoundFace* shareButton() const { return share_; }
    RoundFace* micButton() const { return mic_; }
    RoundFace* cameraButton() const { return camera_; }
    // The share menu as it is offered now (the caller owns it); none while sharing is refused.
    QMenu* makeShareMenu(QWidget* parent = nullptr);

    QSize sizeHint() const override;

signals:
    void micToggleRequested();
    void cameraToggleRequested();
    void stopShareRequested();
    void shareRequested(const QString& targetID);
    // The share menu came into view: its list of targets should be made current.
    void targetsWanted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void showState();

    State state_;
    RoundFace* share_;
    RoundFace* mic_;
    RoundFace* camera_;
};

}  // namespace qev
