/*
 * Draws a fixed-size button: an accent rounded rectangle, darker while pressed, with a black icon
 * and then the title from left to right. sizeHint adds up padding, icon, gap, title width and
 * padding in the same order that paintEvent lays them out, so the hinted width fits the content.
 */
#include "AccentIconButton.h"

#include "Icons.h"
#include "Theme.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace qev {

AccentIconButton::AccentIconButton(const QString& title, const QString& icon, qreal iconWeight, int height,
                                   QWidget* parent)
    : QAbstractButton(parent), icon_(icon), iconWeight_(iconWeight), height_(height) {
    setText(title);
    setFont(uiFont(12, QFont::DemiBold));
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize AccentIconButton::sizeHint() const {
    // The width is rounded up so a fractional title width is never cut off. The height is the one
    // given at construction.
    const qreal width =
        kPadding + Icons::sizeForFont(12) + kGap + QFontMetricsF(font()).horizontalAdvance(text()) + kPadding;
    return {int(std::ceil(width)), height_};
}

void AccentIconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(rect(), 8), isDown() ? Theme::accent().darker(115) : Theme::accent());
    const qreal icon = Icons::sizeForFont(12);
    // The icon is centred on the widget's actual height, not the hinted one.
    const QRectF iconBox(kPadding, (height() - icon) / 2, icon, icon);
    Icons::paint(painter, icon_, iconBox, Qt::black, iconWeight_);
    painter.setPen(Qt::black);
    painter.setFont(font());
    const qreal textLeft = iconBox.right() + kGap;
    // The title box ends kPadding before the right edge, matching the left padding.
    painter.drawText(QRectF(textLeft, 0, width() - kPadding - textLeft, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
}

}  // namespace qev
