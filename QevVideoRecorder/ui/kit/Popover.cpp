#include "Popover.h"

#include "Theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace qev {

Popover::Popover(QWidget* parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    new QVBoxLayout(this);
    applyPadding();
}

void Popover::setPadding(int padding) {
    padding_ = padding;
    applyPadding();
}

void Popover::applyPadding() {
    const int p = padding_;
    layout()->setContentsMargins(p, p + (below_ ? kArrowHeight : 0), p, p + (below_ ? 0 : kArrowHeight));
}

void Popover::setContent(QWidget* content) {
    if (content_) content_->deleteLater();
    content_ = content;
    if (content_) layout()->addWidget(content_);
}

bool Popover::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // Content that grows or shrinks while open (a call starting, a guest knocking) takes the
    // popover with it, still pointing at its button.
    if (event->type() == QEvent::LayoutRequest && isVisible() && anchor_ && !replacing_) {
        replacing_ = true;
        const QSize wanted = below_ ? sizeHint() : sizeHint().expandedTo(QSize(320, 160));
        if (wanted != size()) {
            if (below_)
                openBelow(anchor_);
            else
                openAbove(anchor_);
        }
        replacing_ = false;
    }
    return handled;
}

void Popover::openAbove(QWidget* anchor) {
    below_ = false;
    applyPadding();
    adjustSize();
    place(anchor, sizeHint().expandedTo(QSize(320, 160)), false);
}

void Popover::openBelow(QWidget* anchor) {
    below_ = true;
    applyPadding();
    adjustSize();
    QSize size = sizeHint();
    bool below = true;
    if (QScreen* screen = anchor->screen()) {
        const QRect area = screen->availableGeometry();
        const int bottom = anchor->mapToGlobal(QPoint(0, anchor->height())).y() + size.height();
        const int top = anchor->mapToGlobal(QPoint(0, 0)).y() - size.height();
        below = bottom <= area.bottom() + 1 || top < area.top();
    }
    if (!below) {
        below_ = false;
        applyPadding();
        adjustSize();
        size = sizeHint();
    }
    place(anchor, size, below);
}

void Popover::place(QWidget* anchor, QSize size, bool below) {
    anchor_ = anchor;
    setAttribute(Qt::WA_NoMouseReplay, false);
    resize(size);
    const QPoint tip = anchor->mapToGlobal(QPoint(anchor->width() / 2, below ? anchor->height() : 0));
    QPoint origin(tip.x() - size.width() / 2, below ? tip.y() : tip.y() - size.height());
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

QPoint Popover::arrowTip() const { return {arrowX_, below_ ? 0 : height()}; }

namespace {
constexpr const char* kPassesClicks = "qevPassesPopoverClicks";
}  // namespace

void Popover::passClicks(QAbstractButton* button) {
    if (button) button->setProperty(kPassesClicks, true);
}

void Popover::mousePressEvent(QMouseEvent* event) {
    // A press on the button that opened the popover closes it and ends there: handed on to
    // the button, it would open the popover again at once.
    const QPoint global = event->globalPosition().toPoint();
    QPointer<QAbstractButton> passTo;
    if (!rect().contains(event->position().toPoint())) {
        if (anchor_) {
            const QRect anchorArea(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
            if (anchorArea.contains(global)) setAttribute(Qt::WA_NoMouseReplay);
        }
        // A button that answers through an open popover gets the click once the popover is
        // gone (the press itself only closes a popup).
        for (QWidget* under = QApplication::widgetAt(global); under; under = under->parentWidget()) {
            if (under == this) break;
            auto* button = qobject_cast<QAbstractButton*>(under);
            if (button && button->property(kPassesClicks).toBool()) {
                passTo = button;
                setAttribute(Qt::WA_NoMouseReplay);  // the click below is its one answer
                break;
            }
            if (under->isWindow()) break;
        }
    }
    QWidget::mousePressEvent(event);
    if (passTo)
        QTimer::singleShot(0, passTo, [passTo] {
            if (passTo && passTo->isEnabled() && passTo->isVisible()) passTo->click();
        });
}

void Popover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit closed();
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF body = below_ ? QRectF(rect()).adjusted(0.5, 0.5 + kArrowHeight, -0.5, -0.5)
                               : QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - kArrowHeight);
    // The arrow's base reaches a pixel into the body, so the two fill as one shape.
    const qreal base = below_ ? body.top() + 1 : body.bottom() - 1;
    QPainterPath arrow;
    arrow.moveTo(arrowX_ - kArrowWidth / 2.0, base);
    arrow.lineTo(arrowX_, below_ ? 0.5 : height() - 0.5);
    arrow.lineTo(arrowX_ + kArrowWidth / 2.0, base);
    arrow.closeSubpath();
    fillAndStroke(painter, continuousRoundedRect(body, 12).united(arrow), Theme::elevated(), Theme::border());
}

}  // namespace qev
