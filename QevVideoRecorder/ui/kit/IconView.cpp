/*
 * Shows one named icon from Icons in a fixed square. Its side comes from Icons::sizeForFont for
 * the font pixel size given. Each repaint hands the whole widget rectangle, with the colour and
 * weight, to Icons::paint.
 */
#include "IconView.h"

#include "Icons.h"

#include <QPainter>

namespace qev {

IconView::IconView(const QString& name, int fontPixelSize, const QColor& color, qreal weight, QWidget* parent)
    : QWidget(parent), name_(name), fontPixelSize_(fontPixelSize), color_(color), weight_(weight) {
    // Mouse events pass through to the widget underneath, so an icon laid over a button never
    // takes its clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    const int side = int(Icons::sizeForFont(fontPixelSize));
    setFixedSize(side, side);
}

void IconView::setIcon(const QString& name) {
    if (name == name_) return;
    name_ = name;
    update();
}

void IconView::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

QSize IconView::sizeHint() const {
    const int side = int(Icons::sizeForFont(fontPixelSize_));
    return {side, side};
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Icons::paint(painter, name_, rect(), color_, weight_);
}

}  // namespace qev
