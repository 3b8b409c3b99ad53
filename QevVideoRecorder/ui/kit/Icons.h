#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace qev {

// Our own small set of line icons, drawn with the painter and named after the symbol
// names the views ask for ("xmark", "folder", "pause.fill" ...).
namespace Icons {

// Every name the set draws.
QStringList names();
bool has(const QString& name);

// Draws `name` centred in `box` (the icon fills a square of the box's shorter side) in
// `color`. `weight` scales the line width: 1 regular, 0.75 light, 1.3 semibold/bold.
// Unknown names draw nothing.
void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal weight = 1.0);

// The weight whose strokes match a title in medium weight.
constexpr qreal kMediumWeight = 1.1;

// The square the icon takes beside text of the given pixel size.
qreal sizeForFont(int pixelSize);

}  // namespace Icons

}  // namespace qev
