/*
 * Paints a fixed-size button filled with the accent colour, darker while pressed, with its title
 * centred in the background colour; its size hint is the title's measured width plus 24 px, at a
 * height of 28 px.
 */
#include "ProminentButton.h"

#include "Theme.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace qev {

ProminentButton::ProminentButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setFont(uiFont(13));
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ProminentButton::sizeHint() const {
    // Example: a title 52.3 px wide gives ceil 53 + 24 = 77 by 28 px, about 12 px of room on each
    // side.
    return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 24, 28};
}

void ProminentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(rect(), 6), isDown() ? Theme::accent().darker(115) : Theme::accent());
    // Dark text: white on this light accent would be hard to read.
    painter.setPen(Theme::bg());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace qev
