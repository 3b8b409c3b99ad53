/*
 * A widget painted entirely in one colour. setColor repaints it at once.
 */
#include "ColorFill.h"

#include <QPainter>

namespace qev {

ColorFill::ColorFill(const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {}

void ColorFill::setColor(const QColor& color) {
    color_ = color;
    update();
}

void ColorFill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), color_);
}

}  // namespace qev
