/*
 * A widget that fills its whole area with a grey checkerboard through the static paint.
 */
#include "Checkerboard.h"

#include <QPainter>

namespace qev {

Checkerboard::Checkerboard(QWidget* parent) : QWidget(parent) {}

// Fills light grey, then dark 6 px squares every 12 px, with odd rows shifted by 6. The clip trims
// part squares at the edges, and save/restore leaves the painter as it was.
void Checkerboard::paint(QPainter& painter, const QSizeF& size) {
    painter.save();
    painter.setClipRect(QRectF(QPointF(0, 0), size));
    painter.fillRect(QRectF(QPointF(0, 0), size), QColor::fromRgbF(0.82f, 0.82f, 0.82f));
    const QColor dark = QColor::fromRgbF(0.68f, 0.68f, 0.68f);
    for (int r = 0; 6.0 * r < size.height(); ++r) {
        for (qreal x = (r % 2) ? 6 : 0; x < size.width(); x += 12) painter.fillRect(QRectF(x, 6.0 * r, 6, 6), dark);
    }
    painter.restore();
}

void Checkerboard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, size());
}

}  // namespace qev
