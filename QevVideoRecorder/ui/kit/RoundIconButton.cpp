/*
 * Draws an icon centred on a translucent black circle that fills the button's fixed square, and
 * takes presses only inside that circle, not in the square's corners.
 */
#include "RoundIconButton.h"

#include "Icons.h"
#include "Theme.h"

#include <QPainter>

#include <cmath>

namespace qev {

RoundIconButton::RoundIconButton(const QString& icon, int side, int iconFontSize, qreal weight, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), iconFontSize_(iconFontSize), weight_(weight) {
    setFixedSize(side, side);
    setFocusPolicy(Qt::NoFocus);
}

void RoundIconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::black(0.6));
    painter.drawEllipse(QRectF(rect()));
    const qreal side = Icons::sizeForFont(iconFontSize_);
    Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), Qt::white, weight_);
}

bool RoundIconButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    // Half the width serves as the radius because the constructor makes the button square; on a 32
    // px button a press at the corner (0, 0) lies about 22.6 px from the centre (16, 16) and
    // misses.
    return std::hypot(d.x(), d.y()) <= width() / 2.0;
}

}  // namespace qev
