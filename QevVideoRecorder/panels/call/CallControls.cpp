/*
 * Draws and drives the bar of call controls. RoundFace is a circular button whose fill fades to a
 * new colour through a QVariantAnimation while its icon changes at once, and it takes clicks only
 * inside the circle. CallControls sets three faces (share, microphone, camera) in a padded row and
 * turns clicks and two window-wide shortcuts into signals. It redraws every face from State on
 * each setState. The share face opens a menu built fresh from State on each click and deleted when
 * it closes; targetsWanted asks for a current target list when the bar appears or when sharing
 * stops being refused.
 */
#include "CallControls.h"

#include "CallTexts.h"
#include "CallWidgets.h"

#include "ui/kit/Icons.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QVariantAnimation>

#include <cmath>

namespace qev {

RoundFace::RoundFace(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(kSide, kSide);
    setFocusPolicy(Qt::NoFocus);
    // 150 ms, passed through Animations::duration like the app's other animations.
    fade_.setDuration(Animations::duration(150));
    fade_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        shownFill_ = value.value<QColor>();
        update();
    });
}

void RoundFace::setFace(const QString& icon, const QColor& iconColor, const QColor& fill) {
    // The fade starts from the colour shown now. Before the first face has been shown, from equals
    // the new fill, so the first face appears without a fade.
    const QColor from = shownFill_.isValid() ? shownFill_ : fill;
    icon_ = icon;
    iconColor_ = iconColor;
    fill_ = fill;
    // Stopping first makes a change mid-fade start from that moment's colour. For example, halfway
    // from red to grey, switching back to red eases from the halfway colour.
    fade_.stop();
    if (Animations::enabled() && isVisible() && from != fill) {
        // The circle eases into its new colour; the icon changes at once.
        fade_.setStartValue(from);
        fade_.setEndValue(fill);
        fade_.start();
    } else {
        // With animations off or the face hidden, the colour jumps, so a hidden face never carries
        // a fade that is still running.
        shownFill_ = fill;
    }
    update();
}

void RoundFace::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QColor fill = shownFill_.isValid() ? shownFill_ : fill_;
    // A pressed face darkens its current fill by a factor of 1.2 instead of switching colour.
    painter.setBrush(isDown() ? fill.darker(120) : fill);
    painter.drawEllipse(QRectF(rect()));
    const qreal side = Icons::sizeForFont(14);
    // The icon is sized for a 14-point font and centred in the 36 × 36 face.
    Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), iconColor_,
                 Icons::kMediumWeight);
}

bool RoundFace::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    // Only points within the radius (18) count. The corner point (0,0) is about 25.5 from the
    // centre (18,18), so it misses.
    return std::hypot(d.x(), d.y()) <= width() / 2.0;
}

CallControls::CallControls(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 6, 6, 6);
    row->setSpacing(10);
    share_ = new RoundFace(this);
    mic_ = new RoundFace(this);
    camera_ = new RoundFace(this);
    // Left to right: share, mic, camera. The margins of 6 and spacing of 10 match sizeHint.
    row->addWidget(share_);
    row->addWidget(mic_);
    row->addWidget(camera_);
    connect(mic_, &QAbstractButton::clicked, this, &CallControls::micToggleRequested);
    connect(camera_, &QAbstractButton::clicked, this, &CallControls::cameraToggleRequested);
    connect(share_, &QAbstractButton::clicked, this, [this] {
        QMenu* menu = makeShareMenu(this);
        if (!menu) return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The menu's bottom sits at the share face's top-left, so it opens above the bar.
        menu->popup(share_->mapToGlobal(QPoint(0, 0)) - QPoint(0, menu->sizeHint().height()));
    });
    // Ctrl stands where the Mac has Command.
    auto* mic = new QShortcut(QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_M), this);
    auto* camera = new QShortcut(QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_V), this);
    // Window-wide, so the keys work with focus anywhere in the bar's window, not only on the bar.
    mic->setContext(Qt::WindowShortcut);
    camera->setContext(Qt::WindowShortcut);
    connect(mic, &QShortcut::activated, this, &CallControls::micToggleRequested);
    connect(camera, &QShortcut::activated, this, &CallControls::cameraToggleRequested);
    // Draws the faces from the default State, before any setState.
    showState();
}

void CallControls::setState(State state) {
    const bool wasRefused = shareRefused();
    state_ = std::move(state);
    showState();
    // Asks for targets only on the change from refused to allowed, and only while visible;
    // showEvent covers the case where the bar becomes visible.
    if (wasRefused && !shareRefused() && isVisible()) emit targetsWanted();
}

void CallControls::showState() {
    mic_->setFace(state_.micMuted ? QStringLiteral("mic.slash.fill") : QStringLiteral("mic.fill"), Qt::white,
                  state_.micMuted ? Theme::record() : Theme::white(0.14));
    mic_->setToolTip(state_.micMuted ? CallTexts::kMicOn : CallTexts::kMicOff);
    camera_->setFace(state_.cameraOff ? QStringLiteral("video.slash.fill") : QStringLiteral("video.fill"), Qt::white,
                     state_.cameraOff ? Theme::record() : Theme::white(0.14));
    camera_->setToolTip(state_.cameraOff ? CallTexts::kCameraOn : CallTexts::kCameraOff);
    // The refused face wins over sharing, so a guest who has lost permission never sees a stop
    // face.
    if (shareRefused()) {
        share_->setFace(QStringLiteral("rectangle.on.rectangle.slash"), Theme::white(0.4), Theme::white(0.08));
        share_->setToolTip(CallTexts::kShareRefused);
        share_->setEnabled(false);
    } else if (state_.sharing) {
        share_->setFace(QStringLiteral("rectangle.on.rectangle.slash.fill"), Qt::black, Theme::accent());
        share_->setToolTip(CallTexts::kShareRunning);
        share_->setEnabled(true);
    } else {
        share_->setFace(QStringLiteral("rectangle.on.rectangle"), Qt::white, Theme::white(0.14));
        share_->setToolTip(CallTexts::kShareOffer);
        share_->setEnabled(true);
    }
}

// Returns null while sharing is refused. Otherwise a stop entry and a separator come first while
// sharing, then one entry per target. The check mark goes only on the selected target while
// sharing.
QMenu* CallControls::makeShareMenu(QWidget* parent) {
    if (shareRefused()) return nullptr;
    auto* menu = new QMenu(parent);
    if (state_.sharing) {
        connect(menu->addAction(CallTexts::menuText(CallTexts::kStopShare)), &QAction::triggered, this,
                &CallControls::stopShareRequested);
        menu->addSeparator();
    }
    for (const Target& target : state_.targets) {
        QAction* entry = menu->addAction(CallTexts::menuText(target.title));
        if (state_.sharing && target.id == state_.selectedTargetID)
            entry->setIcon(CallWidgets::icon(QStringLiteral("checkmark"), Theme::textPrimary()));
        // The id is copied into the action, so it still names the right target after state_ has
        // been replaced.
        const QString id = target.id;
        connect(entry, &QAction::triggered, this, [this, id] { emit shareRequested(id); });
    }
    return menu;
}

// 3 × 36 + 2 × 10 + 12 = 140 wide and 36 + 12 = 48 high: three faces, two gaps and 6 of margin on
// each side.
QSize CallControls::sizeHint() const { return {3 * RoundFace::kSide + 2 * 10 + 12, RoundFace::kSide + 12}; }

void CallControls::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintCapsule(painter, QRectF(rect()), Theme::black(0.55), Theme::white(0.12));
}

void CallControls::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each showing asks for a current target list, unless sharing is refused.
    if (!shareRefused()) emit targetsWanted();
}

}  // namespace qev
