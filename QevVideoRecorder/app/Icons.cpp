/*
 * Draws a fixed set of named vector icons, and provides a widget that shows one of them. Each icon
 * is a lambda in a static name-to-function table, and each lambda draws in a unit square. paint
 * looks up the name, runs the lambda on a transparent square image sized in device pixels, and
 * then draws that image centred in the target box. Because the cut-outs use the Clear composition
 * mode, that private image keeps them from erasing anything already painted underneath. IconView
 * sizes itself from a font pixel size through sizeForFont and repaints only when its name or
 * colour actually changes.
 */
#include "Icons.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>
#include <map>

namespace qev::Icons {

namespace {

// Each icon draws in a unit square (0..1 both ways, y down) with the painter already
// scaled; `line` is the stroke width in those units.
using Draw = std::function<void(QPainter&, const QColor&, qreal line)>;

// Round caps and joins keep line ends and corners soft at every stroke width.
QPen linePen(const QColor& color, qreal line) {
    return QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The brush is cleared first so that a fill set earlier in the same icon does not fill this
// outline.
void strokePath(QPainter& p, const QPainterPath& path, const QColor& color, qreal line) {
    p.setBrush(Qt::NoBrush);
    p.setPen(linePen(color, line));
    p.drawPath(path);
}

QPainterPath roundedRect(const QRectF& r, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

// The slash of the "...slash" icons: a gap cut out of the picture below it, then the line.
void slash(QPainter& p, const QColor& color, qreal line) {
    // A diagonal running from near the top-left corner to near the bottom-right one, shared by
    // every slashed icon.
    const QLineF diagonal(0.12, 0.1, 0.88, 0.9);
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    // The cleared band is three strokes wide and the visible line drawn next is one stroke wide,
    // which leaves a gap of one stroke width on each side of the slash.
    p.setPen(QPen(Qt::black, line * 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(diagonal);
    // Restoring brings back normal composition before the visible line is drawn; otherwise that
    // line would erase pixels too.
    p.restore();
    p.setPen(linePen(color, line));
    p.drawLine(diagonal);
}

// The table is built once, on the first call, as a function-local static. std::map keeps the keys
// sorted, so names() returns the icons in sorted order.
const std::map<QString, Draw>& table() {
    static const std::map<QString, Draw> icons = {
        {"xmark",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line * 1.1));
             p.drawLine(QLineF(0.22, 0.22, 0.78, 0.78));
             p.drawLine(QLineF(0.78, 0.22, 0.22, 0.78));
         }},
        {"arrow.up.left.and.arrow.down.right",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.setBrush(Qt::NoBrush);
             p.drawLine(QLineF(0.44, 0.44, 0.14, 0.14));
             p.drawPolyline(QPolygonF({QPointF(0.14, 0.42), QPointF(0.14, 0.14), QPointF(0.42, 0.14)}));
             p.drawLine(QLineF(0.56, 0.56, 0.86, 0.86));
             p.drawPolyline(QPolygonF({QPointF(0.58, 0.86), QPointF(0.86, 0.86), QPointF(0.86, 0.58)}));
         }},
        {"exclamationmark.triangle.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             QPainterPath tri;
             tri.moveTo(0.5, 0.08);
             tri.lineTo(0.96, 0.88);
             tri.lineTo(0.04, 0.88);
             tri.closeSubpath();
             p.setPen(linePen(c, line));
             p.setBrush(c);
             p.drawPath(tri);
             // The mark is cut out of the filled triangle.
             p.save();
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             // The width of 0.1 is fixed and not scaled by line, so the exclamation mark keeps the
             // same size at every weight.
             p.setPen(QPen(Qt::black, 0.1, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QLineF(0.5, 0.36, 0.5, 0.6));
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::black);
             p.drawEllipse(QPointF(0.5, 0.75), 0.055, 0.055);
             p.restore();
         }},
        {"text.alignleft",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             // The four bars sit at y 0.2, 0.4, 0.6 and 0.8, all starting at x 0.1; the first bar
             // ends at 0.1 + 0.8 = 0.9.
             const qreal widths[] = {0.8, 0.56, 0.8, 0.46};
             for (int i = 0; i < 4; ++i) {
                 const qreal y = 0.2 + i * 0.2;
                 p.drawLine(QLineF(0.1, y, 0.1 + widths[i], y));
             }
         }},
        {"dot.radiowaves.left.and.right",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(0.5, 0.5), 0.09, 0.09);
             p.setBrush(Qt::NoBrush);
             p.setPen(linePen(c, line));
             // Arc angles are in sixteenths of a degree. Each ring gets two 90° arcs: the left one
             // runs from 135° to 225° and the right one from -45° to 45°.
             for (qreal r : {0.24, 0.42}) {
                 const QRectF box(0.5 - r, 0.5 - r, 2 * r, 2 * r);
                 p.drawArc(box, 135 * 16, 90 * 16);   // left
                 p.drawArc(box, -45 * 16, 90 * 16);   // right
             }
         }},
        {"pip",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.06, 0.18, 0.88, 0.64), 0.1), c, line);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             // The filled inner rectangle lies in the lower-right part of the outline.
             p.drawRoundedRect(QRectF(0.5, 0.5, 0.32, 0.22), 0.04, 0.04);
         }},
        {"scissors",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(0.26, 0.76), 0.13, 0.13);
             p.drawEllipse(QPointF(0.74, 0.76), 0.13, 0.13);
             p.drawLine(QLineF(0.34, 0.65, 0.78, 0.1));
             p.drawLine(QLineF(0.66, 0.65, 0.22, 0.1));
         }},
        {"folder",
         [](QPainter& p, const QColor& c, qreal line) {
             QPainterPath path;
             path.moveTo(0.08, 0.24);
             path.lineTo(0.38, 0.24);
             path.lineTo(0.46, 0.33);
             path.lineTo(0.92, 0.33);
             path.lineTo(0.92, 0.8);
             path.lineTo(0.08, 0.8);
             path.closeSubpath();
             strokePath(p, path, c, line);
             p.drawLine(QLineF(0.08, 0.42, 0.92, 0.42));
         }},
        {"play.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             QPainterPath tri;
             tri.moveTo(0.26, 0.12);
             tri.lineTo(0.86, 0.5);
             tri.lineTo(0.26, 0.88);
             tri.closeSubpath();
             p.setPen(linePen(c, line * 0.8));
             p.setBrush(c);
             p.drawPath(tri);
         }},
        {"pause.fill",
         [](QPainter& p, const QColor& c, qreal) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawRoundedRect(QRectF(0.22, 0.12, 0.2, 0.76), 0.05, 0.05);
             p.drawRoundedRect(QRectF(0.58, 0.12, 0.2, 0.76), 0.05, 0.05);
         }},
        {"person.crop.rectangle",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.06, 0.14, 0.88, 0.72), 0.1), c, line);
             p.setPen(linePen(c, line));
             p.drawEllipse(QPointF(0.5, 0.4), 0.11, 0.11);
             QPainterPath shoulders;
             shoulders.moveTo(0.27, 0.78);
             // One cubic curve from x 0.27 to x 0.73 forms the shoulders under the head circle.
             shoulders.cubicTo(0.3, 0.6, 0.7, 0.6, 0.73, 0.78);
             strokePath(p, shoulders, c, line);
         }},
        {"lock.slash",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.setBrush(Qt::NoBrush);
             QPainterPath shackle;
             shackle.moveTo(0.32, 0.46);
             shackle.lineTo(0.32, 0.32);
             shackle.cubicTo(0.32, 0.08, 0.68, 0.08, 0.68, 0.32);
             shackle.lineTo(0.68, 0.46);
             strokePath(p, shackle, c, line);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             // The filled lock body overlaps the shackle's open ends at y 0.46, and the slash is
             // then cut across both.
             p.drawRoundedRect(QRectF(0.2, 0.46, 0.6, 0.44), 0.08, 0.08);
             slash(p, c, line);
         }},
        {"video.slash",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.06, 0.28, 0.6, 0.44), 0.09), c, line);
             QPainterPath lens;
             lens.moveTo(0.72, 0.44);
             lens.lineTo(0.94, 0.3);
             lens.lineTo(0.94, 0.7);
             lens.lineTo(0.72, 0.56);
             lens.closeSubpath();
             strokePath(p, lens, c, line);
             slash(p, c, line);
         }},
        {"macwindow.badge.plus",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.04, 0.16, 0.74, 0.6), 0.08), c, line);
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.04, 0.3, 0.78, 0.3));
             // The badge sits on a cleared disc so it reads over the window's corner.
             p.save();
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::black);
             p.drawEllipse(QPointF(0.78, 0.76), 0.2, 0.2);
             p.restore();
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(0.78, 0.76), 0.16, 0.16);
             p.save();
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             // The plus sign is cleared out of the filled badge, so it shows whatever lies behind
             // the icon.
             p.setPen(QPen(Qt::black, line * 0.8, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QLineF(0.78, 0.68, 0.78, 0.84));
             p.drawLine(QLineF(0.7, 0.76, 0.86, 0.76));
             p.restore();
         }},
    };
    return icons;
}

}  // namespace

QStringList names() {
    QStringList list;
    // Structured binding over the map; only the keys are collected.
    for (const auto& [name, draw] : table()) list << name;
    return list;
}

bool has(const QString& name) { return table().count(name) > 0; }

// The icon side is 1.15 times the font pixel size, rounded to whole pixels: 13 px text gives
// round(14.95) = 15.
qreal sizeForFont(int pixelSize) { return std::round(pixelSize * 1.15); }

void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal weight) {
    auto it = table().find(name);
    // An unknown name or an empty box draws nothing and leaves the painter untouched.
    if (it == table().end() || box.isEmpty()) return;
    // The icon is square, so its side is the shorter side of the box.
    const qreal side = std::min(box.width(), box.height());
    if (side <= 0) return;
    // Drawn on a layer of its own so the cut-outs (Clear) only cut the icon, never what
    // is behind it.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The image size is in device pixels: a side of 15 at a pixel ratio of 2 gives a 30 px image,
    // and it is never smaller than 1 px.
    const int px = std::max(1, int(std::ceil(side * dpr)));
    QImage layer(px, px, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        // After this scale, the unit square the lambdas draw in covers the whole image.
        p.scale(px, px);
        // About 1.5 px at 13 px text, thicker for heavier weights, never below 1 device px.
        const qreal line = std::max(0.085 * weight, 1.0 / px);
        it->second(p, color, line);
    }
    // With the pixel ratio set on the image, drawImage maps its px device pixels onto side logical
    // units.
    layer.setDevicePixelRatio(dpr);
    // The square is centred in the box: a 40 by 20 box at the origin gives side 20 and origin (10,
    // 0).
    const QPointF origin(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.drawImage(QRectF(origin, QSizeF(side, side)), layer);
}

}  // namespace qev::Icons

namespace qev {

IconView::IconView(const QString& name, int fontPixelSize, const QColor& color, qreal weight, QWidget* parent)
    : QWidget(parent), name_(name), fontPixelSize_(fontPixelSize), color_(color), weight_(weight) {
    // The icon lets clicks fall through to whatever widget is underneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    const int side = int(Icons::sizeForFont(fontPixelSize));
    setFixedSize(side, side);
}

void IconView::setIcon(const QString& name) {
    // An unchanged name skips the repaint.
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
    // This matches the fixed size set in the constructor, so layouts ask for exactly the icon's
    // square.
    const int side = int(Icons::sizeForFont(fontPixelSize_));
    return {side, side};
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Icons::paint(painter, name_, rect(), color_, weight_);
}

}  // namespace qev
