/*
 * A horizontal slider over a continuous range. A pressed or dragged left button maps the pointer's
 * x onto the track and emits the new value, while setValue only repaints and emits nothing.
 * Painting uses the same track, so the knob's centre sits where that value was set.
 */
#include "ContinuousSlider.h"

#include "Theme.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace qev {

ContinuousSlider::ContinuousSlider(double minimum, double maximum, QWidget* parent)
    : QWidget(parent), min_(std::min(minimum, maximum)), max_(std::max(minimum, maximum)), value_(min_) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(20);
}

QSize ContinuousSlider::sizeHint() const { return {120, 20}; }

QRectF ContinuousSlider::track() const {
    const qreal knob = 8;  // half the knob: the track ends where the knob's centre can go
    return QRectF(knob, height() / 2.0 - 2, std::max(0.0, width() - 2 * knob), 4);
}

void ContinuousSlider::setValue(double value) {
    if (value == value_) return;
    value_ = value;
    update();
}

void ContinuousSlider::setFromPosition(qreal x) {
    const QRectF t = track();
    // Example: width 136 gives a track starting at 8 and 120 px wide. x 68 is fraction 0.5, so a
    // range of 0..100 yields 50. A zero-width track maps to the minimum.
    const double fraction = t.width() > 0 ? std::clamp((x - t.left()) / t.width(), 0.0, 1.0) : 0.0;
    const double value = min_ + fraction * (max_ - min_);
    if (value == value_) return;
    value_ = value;
    update();
    emit valueChanged(value_);
}

void ContinuousSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) setFromPosition(event->position().x());
}

void ContinuousSlider::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) setFromPosition(event->position().x());
}

void ContinuousSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    const QRectF t = track();
    const double span = max_ - min_;
    // A value outside the range draws the knob at the nearest end, and an empty range draws it at
    // the left.
    const double fraction = span > 0 ? std::clamp((value_ - min_) / span, 0.0, 1.0) : 0.0;
    const qreal x = t.left() + fraction * t.width();
    painter.fillPath(capsulePath(t), Theme::white(0.14));
    painter.fillPath(capsulePath(QRectF(t.left(), t.top(), x - t.left(), t.height())), Theme::accent());
    painter.setPen(QPen(Theme::black(0.25), 0.5));
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(QPointF(x, t.center().y()), 7.5, 7.5);
}

}  // namespace qev
