#include "BannerButton.h"

#include "Theme.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace qev {

BannerButton::BannerButton(const QString& title, bool prominent, bool small, QWidget* parent)
    : QAbstractButton(parent), prominent_(prominent), small_(small) {
    setText(title);
    setFont(uiFont(small ? 11 : 13));
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize BannerButton::sizeHint() const {
    // A desktop push button's side padding: the knock card has a fixed width and needs the
    // room beside its two buttons for its text.
    const int padding = 8;
    return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 2 * padding, small_ ? 22 : 28};
}

void BannerButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), small_ ? 5 : 6);
    if (prominent_) {
        painter.fillPath(shape, isDown() ? Theme::accent().darker(115) : Theme::accent());
        painter.setPen(Theme::bg());
    } else {
        fillAndStroke(painter, shape, Theme::white(isDown() ? 0.22 : 0.14), Theme::white(0.12));
        painter.setPen(Qt::white);
    }
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace qev
