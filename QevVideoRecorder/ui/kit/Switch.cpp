#include "Switch.h"

#include "Theme.h"

#include <QPainter>
#include <QVariantAnimation>

namespace qev {

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

QSize Switch::sizeHint() const { return {36, 20}; }

void Switch::setClickAnimation(int milliseconds, const QEasingCurve& curve) {
    clickMilliseconds_ = milliseconds;
    clickCurve_ = curve;
}

void Switch::nextCheckState() {
    clicked_ = true;
    QAbstractButton::nextCheckState();
    // Qt leaves out checkStateSet() for the change a click makes, and for any setChecked()
    // that runs inside it (a binding showing what its model kept, from the toggled signal):
    // the knob goes where the click left the switch.
    checkStateSet();
    clicked_ = false;
}

void Switch::checkStateSet() {
    const qreal target = isChecked() ? 1.0 : 0.0;
    if (slide_) slide_->stop();
    const int duration = clicked_ ? Animations::duration(clickMilliseconds_) : 0;
    if (duration <= 0 || !isVisible() || knob_ == target) {
        knob_ = target;
        update();
        return;
    }
    if (!slide_) {
        slide_ = new QVariantAnimation(this);
        connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            knob_ = v.toReal();
            update();
        });
    }
    slide_->setDuration(duration);
    slide_->setEasingCurve(clickCurve_);
    slide_->setStartValue(knob_);
    slide_->setEndValue(target);
    slide_->start();
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The track's colour crosses over as the knob travels.
    const QColor off = Theme::white(0.16), on = Theme::accent();
    const QColor fill = QColor::fromRgbF(float(off.redF() + (on.redF() - off.redF()) * knob_),
                                         float(off.greenF() + (on.greenF() - off.greenF()) * knob_),
                                         float(off.blueF() + (on.blueF() - off.blueF()) * knob_),
                                         float(off.alphaF() + (on.alphaF() - off.alphaF()) * knob_));
    paintCapsule(painter, rect(), fill, Theme::white(0.08));
    const qreal knob = track.height() - 4;
    const qreal from = track.left() + 2, to = track.right() - 2 - knob;
    const qreal x = from + (to - from) * knob_;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

}  // namespace qev
