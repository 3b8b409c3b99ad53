#include "Popover.h"

#include "Theme.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>

namespace qev {

Popover::Popover(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12 + kArrowHeight);
}

void Popover::setContent(QWidget* content) {
    if (content_) content_->deleteLater();
    content_ = content;
    if (content_) layout()->addWidget(content_);
}

void Popover::openAbove(QWidget* anchor) {
    anchor_ = anchor;
    setAttribute(Qt::WA_NoMouseReplay, false);
    adjustSize();
    const QSize size = sizeHint().expandedTo(QSize(320, 160));
    resize(size);
    const QPoint tip = anchor->mapToGlobal(QPoint(anchor->width() / 2, 0));
    QPoint origin(tip.x() - size.width() / 2, tip.y() - size.height());
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        origin.setY(std::max(origin.y(), area.top()));
    }
    // Pushed sideways by the screen's edge, the arrow still points at the button, as far as
    // the rounded corners allow.
    const int reach = 12 + kArrowWidth / 2;
    arrowX_ = std::clamp(tip.x() - origin.x(), reach, std::max(reach, size.width() - reach));
    move(origin);
    show();
}

QPoint Popover::arrowTip() const { return {arrowX_, height()}; }

void Popover::mousePressEvent(QMouseEvent* event) {
    // A press on the button that opened the popover closes it and ends there: handed on to
    // the button, it would open the popover again at once.
    if (anchor_ && !rect().contains(event->position().toPoint())) {
        const QRect anchorArea(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
        if (anchorArea.contains(event->globalPosition().toPoint())) setAttribute(Qt::WA_NoMouseReplay);
    }
    QWidget::mousePressEvent(event);
}

void Popover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit closed();
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - kArrowHeight);
    QPainterPath arrow;
    arrow.moveTo(arrowX_ - kArrowWidth / 2.0, body.bottom() - 1);
    arrow.lineTo(arrowX_, height() - 0.5);
    arrow.lineTo(arrowX_ + kArrowWidth / 2.0, body.bottom() - 1);
    arrow.closeSubpath();
    fillAndStroke(painter, continuousRoundedRect(body, 12).united(arrow), Theme::elevated(), Theme::border());
}

}  // namespace qev
