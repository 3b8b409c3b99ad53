/*
 * Draws a fixed set of named vector icons at any size and weight. Each icon is a drawing function
 * in a map keyed by name; paint looks the name up, draws the icon on a private transparent layer
 * scaled to a unit square, and then draws that layer centred in the target box. Icons often erase
 * parts of themselves with Cut, which clears pixels instead of painting. Because the layer is
 * private, these cut-outs never reach the caller's painter. The helpers above the map are shared
 * shapes that the map's entries combine.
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
QPen linePen(const QColor& color, qreal line) { return QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// Leaves the pen and brush set, so a later drawLine in the same icon reuses this pen; several
// icons depend on that.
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

// Everything drawn while one is alive cuts holes in the icon instead of painting.
struct Cut {
    QPainter& p;
    // CompositionMode_Clear erases the destination wherever a shape covers, whatever the colour.
    // The black brush only makes filled shapes cover their interior; the pen is left to each
    // caller.
    explicit Cut(QPainter& painter) : p(painter) {
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setBrush(Qt::black);
    }
    // Restores the composition mode, pen and brush from before the Cut, so drawing after its scope
    // paints normally again.
    ~Cut() { p.restore(); }
    Cut(const Cut&) = delete;
    Cut& operator=(const Cut&) = delete;
};

// The slash of the "...slash" icons: a gap cut out of the picture below it, then the line.
void slash(QPainter& p, const QColor& color, qreal line) {
    // Runs from the top left to the bottom right of the unit square.
    const QLineF diagonal(0.12, 0.1, 0.88, 0.9);
    {
        Cut cut(p);
        // The clearing pen is three line widths wide, so the visible line drawn next has a cleared
        // gap of one line width on each side.
        p.setPen(QPen(Qt::black, line * 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(diagonal);
    }
    p.setPen(linePen(color, line));
    p.drawLine(diagonal);
}

void fill(QPainter& p, const QPainterPath& path, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(path);
}

// Straight lines through `points`; a polygon also closes back to the first.
QPainterPath pathThrough(std::initializer_list<QPointF> points) {
    // Only the first point starts the path with moveTo; each later point adds a straight segment.
    // An empty list gives an empty path.
    QPainterPath path;
    bool first = true;
    for (const QPointF& point : points) {
        if (first)
            path.moveTo(point);
        else
            path.lineTo(point);
        first = false;
    }
    return path;
}

QPainterPath polygon(std::initializer_list<QPointF> points) {
    QPainterPath path = pathThrough(points);
    path.closeSubpath();
    return path;
}

void polyline(QPainter& p, std::initializer_list<QPointF> points, const QColor& color, qreal line) {
    strokePath(p, pathThrough(points), color, line);
}

QPainterPath circle(const QPointF& centre, qreal radius) {
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

// A filled disc filling the square; the "....circle.fill" symbols cut their mark out of it.
void disc(QPainter& p, const QColor& color) { fill(p, circle({0.5, 0.5}, 0.44), color); }
// A radius of 0.42 plus half a default stroke of 0.085 reaches about 0.46, so the ring stays
// inside the unit square.
void ring(QPainter& p, const QColor& color, qreal line) { strokePath(p, circle({0.5, 0.5}, 0.42), color, line); }

// An open circle with an arrowhead at its top, turning clockwise.
void turningArrow(QPainter& p, const QColor& color, qreal line) {
    // The box is centred at x 0.5 and its top edge is at y 0.2, where the arrowhead sits.
    const QRectF box(0.16, 0.2, 0.68, 0.68);
    QPainterPath arc;
    arc.arcMoveTo(box, 90);
    // Qt angles run counter-clockwise from three o'clock. The arc starts at the top and sweeps
    // 290° the long way round, ending at 20°. That leaves a 70° gap at the upper right, where the
    // head points into it.
    arc.arcTo(box, 90, 290);
    strokePath(p, arc, color, line);
    // The tip is at (0.64, 0.2) and points right; its base is centred on the top of the arc.
    const QPainterPath head = polygon({{0.64, 0.2}, {0.44, 0.07}, {0.44, 0.33}});
    // Drawing the head with a thinner round-joined pen as well as the fill rounds its corners
    // slightly.
    p.setPen(linePen(color, line * 0.6));
    p.setBrush(color);
    p.drawPath(head);
}

void microphone(QPainter& p, const QColor& color, qreal line) {
    QPainterPath body;
    body.addRoundedRect(QRectF(0.35, 0.06, 0.3, 0.52), 0.15, 0.15);
    fill(p, body, color);
    QPainterPath holder;
    holder.moveTo(0.22, 0.42);
    // A U-shaped holder under the body, from (0.22, 0.42) down and back up to (0.78, 0.42).
    holder.cubicTo(0.22, 0.82, 0.78, 0.82, 0.78, 0.42);
    strokePath(p, holder, color, line);
    // The stand and the base use the pen left by strokePath.
    p.drawLine(QLineF(0.5, 0.72, 0.5, 0.9));
    p.drawLine(QLineF(0.36, 0.92, 0.64, 0.92));
}

void videoCamera(QPainter& p, const QColor& color, qreal line, bool filled) {
    QPainterPath body;
    body.addRoundedRect(QRectF(0.05, 0.27, 0.6, 0.46), 0.09, 0.09);
    // A trapezoid lens to the right of the body, narrow where it meets the body and wide at the
    // far end.
    const QPainterPath lens = polygon({{0.71, 0.43}, {0.95, 0.29}, {0.95, 0.71}, {0.71, 0.57}});
    if (filled) {
        fill(p, body, color);
        // In the filled style, the lens gets a thinner pen as well so that its corners come out
        // round.
        p.setPen(linePen(color, line * 0.6));
        p.setBrush(color);
        p.drawPath(lens);
    } else {
        strokePath(p, body, color, line);
        strokePath(p, lens, color, line);
    }
}

// A speaker with `waves` sound waves; the waves' centre sits at the cone's mouth.
void speaker(QPainter& p, const QColor& color, qreal line, int waves) {
    // With three waves the outer radius is 0.16 + 0.15 × 2 = 0.46. Scaled by 0.82, the speaker
    // then reaches about x 0.04 + 0.80 × 0.82 ≈ 0.70, the same as two waves reach unscaled.
    const qreal width = waves > 2 ? 0.82 : 1.0;  // three waves need a smaller speaker
    p.save();
    // Local y 0 is the vertical centre of the square, so the cone and the arcs are built
    // symmetrically around it.
    p.translate(0.04, 0.5);
    p.scale(width, width);
    const QPainterPath cone =
        polygon({{0.0, -0.13}, {0.14, -0.13}, {0.36, -0.33}, {0.36, 0.33}, {0.14, 0.13}, {0.0, 0.13}});
    // Pen widths are divided by the scale, so strokes keep the same width in unit-square terms
    // whether or not the speaker is shrunk.
    p.setPen(linePen(color, line * 0.6 / width));
    p.setBrush(color);
    p.drawPath(cone);
    p.setBrush(Qt::NoBrush);
    p.setPen(linePen(color, line / width));
    for (int i = 0; i < waves; ++i) {
        const qreal r = 0.16 + 0.15 * i;
        // Each wave is centred at x 0.34, the cone's mouth, and spans −45° to +45°. Qt arc angles
        // are in sixteenths of a degree.
        p.drawArc(QRectF(0.34 - r, -r, 2 * r, 2 * r), -45 * 16, 90 * 16);
    }
    p.restore();
}

// A four-pointed sparkle.
QPainterPath sparkle(const QPointF& c, qreal size) {
    QPainterPath star;
    // Each quadratic curve uses the centre as its control point, which pulls the four sides in
    // towards the middle and gives sharp points.
    star.moveTo(c.x(), c.y() - size);
    star.quadTo(c, {c.x() + size, c.y()});
    star.quadTo(c, {c.x(), c.y() + size});
    star.quadTo(c, {c.x() - size, c.y()});
    star.quadTo(c, {c.x(), c.y() - size});
    star.closeSubpath();
    return star;
}

// A badge disc in the bottom-right corner, set apart from what it covers by a cleared gap.
void badge(QPainter& p, const QColor& color) {
    {
        Cut cut(p);
        p.setPen(Qt::NoPen);
        // The cleared disc (radius 0.2) is 0.04 wider than the filled badge (radius 0.16). That
        // leaves a ring-shaped gap between the badge and whatever lay beneath it.
        p.drawEllipse(QPointF(0.78, 0.76), 0.2, 0.2);
    }
    fill(p, circle({0.78, 0.76}, 0.16), color);
}

// A person's head and shoulders, filled, in the given box of the unit square.
void person(QPainter& p, const QColor& color, const QRectF& box) {
    // Maps coordinates inside the box to the unit square; for example, (0.5, 0.27) in box (0.08,
    // 0.04, 0.84, 0.92) lands at (0.5, ≈0.29).
    const auto at = [&](qreal x, qreal y) {
        return QPointF(box.left() + x * box.width(), box.top() + y * box.height());
    };
    // The head's radius follows only the box width, so a tall, narrow box still gets a round head.
    fill(p, circle(at(0.5, 0.27), 0.23 * box.width()), color);
    QPainterPath body;
    body.moveTo(at(0.04, 0.98));
    // The shoulders are a single bezier hump whose base is closed along the bottom of the box.
    body.cubicTo(at(0.04, 0.5), at(0.96, 0.5), at(0.96, 0.98));
    body.closeSubpath();
    fill(p, body, color);
}

// The outline microphone of "mic" and "mic.slash".
void microphoneOutline(QPainter& p, const QColor& color, qreal line) {
    QPainterPath body;
    // A little narrower than the filled microphone's body, to leave room for the outline stroke.
    body.addRoundedRect(QRectF(0.36, 0.07, 0.28, 0.5), 0.14, 0.14);
    strokePath(p, body, color, line);
    QPainterPath holder;
    holder.moveTo(0.22, 0.42);
    holder.cubicTo(0.22, 0.82, 0.78, 0.82, 0.78, 0.42);
    strokePath(p, holder, color, line);
    p.drawLine(QLineF(0.5, 0.72, 0.5, 0.9));
    p.drawLine(QLineF(0.36, 0.92, 0.64, 0.92));
}

// A badge in the bottom-right corner set apart by a cleared gap; `mark` draws on it.
void cornerBadge(QPainter& p, qreal radius) {
    // The Cut lives for the whole function, so only the clearing happens here; callers draw their
    // own badge after it returns.
    Cut cut(p);
    p.setPen(Qt::NoPen);
    // The cleared disc is 0.05 larger than `radius`, which leaves the gap around the badge the
    // caller draws.
    p.drawEllipse(QPointF(0.76, 0.74), radius + 0.05, radius + 0.05);
}

// Two outlined shapes, the front one cleared of what lies under it.
void outlinedPair(QPainter& p, const QColor& c, qreal line, const QPainterPath& back, const QPainterPath& front) {
    // The back shape is stroked first, so the front shape can then erase the back's lines where
    // they cross beneath it.
    strokePath(p, back, c, line);
    {
        Cut cut(p);
        p.setPen(Qt::NoPen);
        // With no pen, only the front shape's interior is cleared; the outline then drawn on it
        // stays intact.
        p.drawPath(front);
    }
    strokePath(p, front, c, line);
}

void twoRectangles(QPainter& p, const QColor& c, qreal line, bool filled) {
    // The back rectangle sits up and to the right; the front one overlaps it down and to the left,
    // with the same size and radius.
    const QPainterPath back = roundedRect(QRectF(0.3, 0.14, 0.64, 0.48), 0.08);
    const QPainterPath front = roundedRect(QRectF(0.06, 0.38, 0.64, 0.48), 0.08);
    if (filled) {
        fill(p, back, c);
        {
            Cut cut(p);
            // A pen two line widths wide reaches one line width beyond the front's edge. Together
            // with the Cut's black brush it clears the front plus a margin, and the front fill
            // then leaves a gap of one line width between the two rectangles.
            p.setPen(QPen(Qt::black, line * 2));
            p.drawPath(front);
        }
        fill(p, front, c);
        return;
    }
    outlinedPair(p, c, line, back, front);
}

// A five-pointed star filling the square.
QPainterPath starPath() {
    QPainterPath path;
    for (int i = 0; i < 10; ++i) {
        // Even vertices are the outer points and odd ones the inner notches, 36° apart, starting
        // straight up at −90°.
        const qreal radius = i % 2 == 0 ? 0.46 : 0.19;
        const qreal angle = -M_PI / 2 + i * M_PI / 5;
        // The centre is set at y 0.54 so the star looks centred. The top point lands at 0.54 −
        // 0.46 = 0.08, and the lower points (at 54°) at 0.54 + 0.46 × sin 54° ≈ 0.91.
        const QPointF point(0.5 + radius * std::cos(angle), 0.54 + radius * std::sin(angle));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

const std::map<QString, Draw>& table() {
    // Built once, on the first call; later calls return the same map. std::map keeps the names
    // sorted, which sets the order names() returns.
    static const std::map<QString, Draw> icons = {
        {"arrow.clockwise", [](QPainter& p, const QColor& c, qreal line) { turningArrow(p, c, line); }},
        {"arrow.counterclockwise",
         [](QPainter& p, const QColor& c, qreal line) {
             // Mirrors x as 1 − x, so the clockwise arrow is drawn reversed.
             p.translate(1, 0);
             p.scale(-1, 1);
             turningArrow(p, c, line);
         }},
        {"arrow.up.left.and.arrow.down.right",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.2, 0.2, 0.8, 0.8));
             // Arrowheads at both ends of the diagonal, each a right-angled corner with legs 0.28
             // long.
             polyline(p, {{0.2, 0.48}, {0.2, 0.2}, {0.48, 0.2}}, c, line);
             polyline(p, {{0.52, 0.8}, {0.8, 0.8}, {0.8, 0.52}}, c, line);
         }},
        {"backward.end.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             // Both shapes share the thin round-joined pen and the fill, which rounds the
             // triangle's corners.
             p.setPen(linePen(c, line * 0.6));
             p.setBrush(c);
             p.drawRoundedRect(QRectF(0.14, 0.16, 0.12, 0.68), 0.03, 0.03);
             const QPainterPath tri = polygon({{0.86, 0.16}, {0.86, 0.84}, {0.3, 0.5}});
             p.drawPath(tri);
         }},
        {"checkmark",
         [](QPainter& p, const QColor& c, qreal line) {
             polyline(p, {{0.16, 0.52}, {0.4, 0.76}, {0.84, 0.24}}, c, line * 1.2);
         }},
        {"checkmark.circle.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             disc(p, c);
             Cut cut(p);
             // The Cut declared above lasts to the end of the lambda, so this black check is
             // erased from the disc. Its width is at least 0.09, so the notch stays readable at
             // light weights.
             polyline(p, {{0.3, 0.52}, {0.44, 0.66}, {0.7, 0.36}}, Qt::black, std::max(line, 0.09));
         }},
        {"checkmark.shield",
         [](QPainter& p, const QColor& c, qreal line) {
             // The shield's flat top edges, then two cubic curves meeting at the bottom point
             // (0.5, 0.94), and a line back up the left side.
             QPainterPath shield = pathThrough({{0.5, 0.06}, {0.86, 0.2}, {0.86, 0.46}});
             shield.cubicTo(0.86, 0.7, 0.7, 0.86, 0.5, 0.94);
             shield.cubicTo(0.3, 0.86, 0.14, 0.7, 0.14, 0.46);
             shield.lineTo(0.14, 0.2);
             shield.closeSubpath();
             strokePath(p, shield, c, line);
             polyline(p, {{0.33, 0.5}, {0.45, 0.62}, {0.67, 0.36}}, c, line);
         }},
        {"chevron.up.chevron.down",
         [](QPainter& p, const QColor& c, qreal line) {
             polyline(p, {{0.3, 0.4}, {0.5, 0.2}, {0.7, 0.4}}, c, line * 1.1);
             polyline(p, {{0.3, 0.6}, {0.5, 0.8}, {0.7, 0.6}}, c, line * 1.1);
         }},
        {"circle.lefthalf.filled",
         [](QPainter& p, const QColor& c, qreal line) {
             ring(p, c, line);
             QPainterPath half;
             half.moveTo(0.5, 0.08);
             // The arc starts at the top (90°) and sweeps 180° counter-clockwise down the left
             // side to the bottom. closeSubpath then draws the straight edge back up the middle.
             half.arcTo(QRectF(0.08, 0.08, 0.84, 0.84), 90, 180);
             // Because the current point already equals the arc's start, arcTo adds no connecting
             // line.
             half.closeSubpath();
             fill(p, half, c);
         }},
        {"drop.halffull",
         [](QPainter& p, const QColor& c, qreal line) {
             QPainterPath drop;
             drop.moveTo(0.5, 0.06);
             drop.cubicTo(0.38, 0.24, 0.2, 0.42, 0.2, 0.62);
             drop.cubicTo(0.2, 0.8, 0.34, 0.94, 0.5, 0.94);
             drop.cubicTo(0.66, 0.94, 0.8, 0.8, 0.8, 0.62);
             drop.cubicTo(0.8, 0.42, 0.62, 0.24, 0.5, 0.06);
             drop.closeSubpath();
             strokePath(p, drop, c, line);
             p.save();
             // The clip keeps only the part of the drop below y 0.58, so only the lower part is
             // filled.
             p.setClipRect(QRectF(0, 0.58, 1, 0.42));
             fill(p, drop, c);
             p.restore();
         }},
        {"info.circle.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             disc(p, c);
             Cut cut(p);
             p.setPen(Qt::NoPen);
             // The dot and the stem are both cut out of the disc, because the Cut above lasts to
             // the end of the lambda.
             p.drawEllipse(QPointF(0.5, 0.3), 0.065, 0.065);
             // At least 0.11 wide, so the stem stays visible when the weight is light.
             p.setPen(QPen(Qt::black, std::max(line, 0.11), Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QLineF(0.5, 0.46, 0.5, 0.72));
         }},
        {"macwindow",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.06, 0.14, 0.88, 0.72), 0.1), c, line);
             // The title bar line uses the pen left by strokePath.
             p.drawLine(QLineF(0.06, 0.32, 0.94, 0.32));
         }},
        {"mic.fill", [](QPainter& p, const QColor& c, qreal line) { microphone(p, c, line); }},
        {"mic.slash.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             microphone(p, c, line);
             slash(p, c, line);
         }},
        {"paintpalette",
         [](QPainter& p, const QColor& c, qreal line) {
             QPainterPath palette;
             palette.moveTo(0.5, 0.08);
             palette.cubicTo(0.24, 0.08, 0.06, 0.28, 0.06, 0.52);
             palette.cubicTo(0.06, 0.76, 0.26, 0.92, 0.5, 0.92);
             // Four curves trace the notch for the thumb on the lower right before the outline
             // closes at the top.
             palette.cubicTo(0.6, 0.92, 0.62, 0.84, 0.58, 0.78);
             palette.cubicTo(0.53, 0.7, 0.58, 0.62, 0.68, 0.62);
             palette.lineTo(0.8, 0.62);
             palette.cubicTo(0.9, 0.62, 0.94, 0.56, 0.94, 0.48);
             palette.cubicTo(0.94, 0.24, 0.74, 0.08, 0.5, 0.08);
             palette.closeSubpath();
             strokePath(p, palette, c, line);
             for (const QPointF& dot :
                  {QPointF(0.27, 0.5), QPointF(0.34, 0.3), QPointF(0.54, 0.24), QPointF(0.73, 0.36)})
                 fill(p, circle(dot, 0.065), c);
         }},
        {"person.wave.2.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             fill(p, circle({0.5, 0.3}, 0.12), c);
             QPainterPath body;
             body.moveTo(0.3, 0.82);
             // Narrower shoulders than person(), leaving room on each side for the waves.
             body.cubicTo(0.3, 0.5, 0.7, 0.5, 0.7, 0.82);
             body.closeSubpath();
             fill(p, body, c);
             p.setBrush(Qt::NoBrush);
             p.setPen(linePen(c, line));
             for (qreal r : {0.3, 0.44}) {
                 const QRectF box(0.5 - r, 0.44 - r, 2 * r, 2 * r);
                 // Two arcs on each side of the figure, centred on (0.5, 0.44); the left pair
                 // spans 145° to 215° and the right pair −35° to 35°.
                 p.drawArc(box, 145 * 16, 70 * 16);
                 p.drawArc(box, -35 * 16, 70 * 16);
             }
         }},
        {"photo",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.06, 0.16, 0.88, 0.68), 0.1), c, line);
             fill(p, circle({0.68, 0.36}, 0.07), c);
             // An open line of two peaks across the bottom of the frame; only the frame itself is
             // closed.
             const QPainterPath hills = pathThrough({{0.1, 0.78}, {0.36, 0.48}, {0.56, 0.7}, {0.68, 0.58}, {0.9, 0.8}});
             strokePath(p, hills, c, line);
         }},
        {"play.circle",
         [](QPainter& p, const QColor& c, qreal line) {
             ring(p, c, line);
             const QPainterPath tri = polygon({{0.42, 0.32}, {0.7, 0.5}, {0.42, 0.68}});
             // A thin pen plus the fill rounds the triangle's corners.
             p.setPen(linePen(c, line * 0.6));
             p.setBrush(c);
             p.drawPath(tri);
         }},
        {"plus",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line * 1.1));
             p.drawLine(QLineF(0.5, 0.18, 0.5, 0.82));
             p.drawLine(QLineF(0.18, 0.5, 0.82, 0.5));
         }},
        {"rectangle", [](QPainter& p, const QColor& c,
                         qreal line) { strokePath(p, roundedRect(QRectF(0.06, 0.2, 0.88, 0.6), 0.09), c, line); }},
        {"rectangle.dashed.badge.record",
         [](QPainter& p, const QColor& c, qreal line) {
             QPen dashed = linePen(c, line);
             dashed.setCapStyle(Qt::FlatCap);
             // Qt dash lengths are multiples of the pen width. Flat caps keep the dashes from
             // growing into one another the way round caps would.
             dashed.setDashPattern({1.6, 1.4});
             p.setPen(dashed);
             p.setBrush(Qt::NoBrush);
             p.drawPath(roundedRect(QRectF(0.04, 0.16, 0.8, 0.6), 0.08));
             // The badge clears its own gap out of the dashed frame before it fills.
             badge(p, c);
         }},
        {"rectangle.on.rectangle", [](QPainter& p, const QColor& c, qreal line) { twoRectangles(p, c, line, false); }},
        {"slash.circle",
         [](QPainter& p, const QColor& c, qreal line) {
             ring(p, c, line);
             // Drawn with the pen the ring left.
             p.drawLine(QLineF(0.2, 0.8, 0.8, 0.2));
         }},
        {"slider.horizontal.3",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             const std::pair<qreal, qreal> rows[] = {{0.22, 0.66}, {0.5, 0.32}, {0.78, 0.56}};
             // Each row is one line broken around a knob of radius 0.09, with a 0.01 gap on each
             // side. The painter is new for each icon and its brush is still the default none, so
             // the knobs are hollow.
             for (const auto& [y, knob] : rows) {
                 p.drawLine(QLineF(0.06, y, knob - 0.1, y));
                 p.drawLine(QLineF(knob + 0.1, y, 0.94, y));
                 p.drawEllipse(QPointF(knob, y), 0.09, 0.09);
             }
         }},
        {"sparkles.tv",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.06, 0.16, 0.88, 0.62), 0.1), c, line);
             // The stand line under the screen reuses the frame's pen.
             p.drawLine(QLineF(0.32, 0.9, 0.68, 0.9));
             fill(p, sparkle({0.44, 0.5}, 0.17), c);
             fill(p, sparkle({0.68, 0.34}, 0.09), c);
         }},
        {"speaker.wave.2.fill", [](QPainter& p, const QColor& c, qreal line) { speaker(p, c, line, 2); }},
        {"speaker.wave.3.fill", [](QPainter& p, const QColor& c, qreal line) { speaker(p, c, line, 3); }},
        {"square.and.arrow.down",
         [](QPainter& p, const QColor& c, qreal line) {
             polyline(p, {{0.32, 0.38}, {0.16, 0.38}, {0.16, 0.92}, {0.84, 0.92}, {0.84, 0.38}, {0.68, 0.38}}, c, line);
             p.drawLine(QLineF(0.5, 0.06, 0.5, 0.64));
             polyline(p, {{0.34, 0.48}, {0.5, 0.64}, {0.66, 0.48}}, c, line);
         }},
        {"stop.circle.fill",
         [](QPainter& p, const QColor& c, qreal) {
             disc(p, c);
             Cut cut(p);
             p.setPen(Qt::NoPen);
             // With no pen, the rounded square is cut by the Cut's black brush, leaving a square
             // hole in the disc.
             p.drawRoundedRect(QRectF(0.35, 0.35, 0.3, 0.3), 0.05, 0.05);
         }},
        {"textformat",
         [](QPainter& p, const QColor& c, qreal line) {
             polyline(p, {{0.06, 0.8}, {0.3, 0.2}, {0.54, 0.8}}, c, line);
             // The crossbar of the A, followed by a small a as an ellipse with a stem on its
             // right.
             p.drawLine(QLineF(0.15, 0.58, 0.45, 0.58));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(0.75, 0.65), 0.13, 0.15);
             p.drawLine(QLineF(0.88, 0.48, 0.88, 0.8));
         }},
        {"video.fill", [](QPainter& p, const QColor& c, qreal line) { videoCamera(p, c, line, true); }},
        {"video.slash.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             videoCamera(p, c, line, true);
             slash(p, c, line);
         }},
        {"waveform.circle",
         [](QPainter& p, const QColor& c, qreal line) {
             ring(p, c, line);
             const std::pair<qreal, qreal> bars[] = {{0.3, 0.08}, {0.4, 0.2}, {0.5, 0.3}, {0.6, 0.16}, {0.7, 0.08}};
             for (const auto& [x, half] : bars) p.drawLine(QLineF(x, 0.5 - half, x, 0.5 + half));
         }},
        {"xmark",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line * 1.1));
             p.drawLine(QLineF(0.22, 0.22, 0.78, 0.78));
             p.drawLine(QLineF(0.78, 0.22, 0.22, 0.78));
         }},
        {"exclamationmark.triangle.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             const QPainterPath tri = polygon({{0.5, 0.08}, {0.96, 0.88}, {0.04, 0.88}});
             p.setPen(linePen(c, line));
             p.setBrush(c);
             p.drawPath(tri);
             // The mark is cut out of the filled triangle.
             Cut cut(p);
             // A fixed 0.1 width, so this mark does not grow or shrink with the weight.
             p.setPen(QPen(Qt::black, 0.1, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QLineF(0.5, 0.36, 0.5, 0.6));
             p.setPen(Qt::NoPen);
             p.drawEllipse(QPointF(0.5, 0.75), 0.055, 0.055);
         }},
        {"text.alignleft",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             const qreal widths[] = {0.8, 0.56, 0.8, 0.46};
             for (int i = 0; i < 4; ++i) {
                 // Rows at y 0.2, 0.4, 0.6 and 0.8, all starting from the same left edge.
                 const qreal y = 0.2 + i * 0.2;
                 p.drawLine(QLineF(0.1, y, 0.1 + widths[i], y));
             }
         }},
        {"captions.bubble",
         [](QPainter& p, const QColor& c, qreal line) {
             QPainterPath bubble = roundedRect(QRectF(0.06, 0.14, 0.88, 0.6), 0.14);
             QPainterPath tail;
             tail.moveTo(0.26, 0.72);
             tail.lineTo(0.22, 0.9);
             tail.lineTo(0.44, 0.72);
             // Joining the open tail to the bubble as one filled area gives a single outline, with
             // no line where the tail meets the bubble.
             strokePath(p, bubble.united(tail), c, line);
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.24, 0.38, 0.5, 0.38));
             p.drawLine(QLineF(0.58, 0.38, 0.76, 0.38));
             p.drawLine(QLineF(0.24, 0.54, 0.62, 0.54));
         }},
        {"textformat.size.larger",
         [](QPainter& p, const QColor& c, qreal line) {
             polyline(p, {{0.04, 0.82}, {0.22, 0.42}, {0.4, 0.82}}, c, line);
             p.drawLine(QLineF(0.11, 0.68, 0.33, 0.68));
             // A small A and a large A, each with its own crossbar.
             polyline(p, {{0.46, 0.86}, {0.7, 0.14}, {0.94, 0.86}}, c, line);
             p.drawLine(QLineF(0.55, 0.62, 0.85, 0.62));
         }},
        {"dot.radiowaves.left.and.right",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(0.5, 0.5), 0.09, 0.09);
             p.setBrush(Qt::NoBrush);
             p.setPen(linePen(c, line));
             // Two arcs on each side of the dot, with radii 0.24 and 0.42.
             for (qreal r : {0.24, 0.42}) {
                 const QRectF box(0.5 - r, 0.5 - r, 2 * r, 2 * r);
                 p.drawArc(box, 135 * 16, 90 * 16);  // left
                 p.drawArc(box, -45 * 16, 90 * 16);  // right
             }
         }},
        {"pip",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.06, 0.18, 0.88, 0.64), 0.1), c, line);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             // The inner window is filled and sits in the lower right of the frame.
             p.drawRoundedRect(QRectF(0.5, 0.5, 0.32, 0.22), 0.04, 0.04);
         }},
        {"scissors",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(0.26, 0.76), 0.13, 0.13);
             p.drawEllipse(QPointF(0.74, 0.76), 0.13, 0.13);
             // The two blades cross above the handles, each running from one ring up to the
             // opposite top corner.
             p.drawLine(QLineF(0.34, 0.65, 0.78, 0.1));
             p.drawLine(QLineF(0.66, 0.65, 0.22, 0.1));
         }},
        {"folder",
         [](QPainter& p, const QColor& c, qreal line) {
             const QPainterPath path =
                 polygon({{0.08, 0.24}, {0.38, 0.24}, {0.46, 0.33}, {0.92, 0.33}, {0.92, 0.8}, {0.08, 0.8}});
             strokePath(p, path, c, line);
             // The line across the front reuses the pen left by strokePath.
             p.drawLine(QLineF(0.08, 0.42, 0.92, 0.42));
         }},
        {"play.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             const QPainterPath tri = polygon({{0.26, 0.12}, {0.86, 0.5}, {0.26, 0.88}});
             // A slightly thinner pen than the line width, with fill, softens the corners without
             // making the triangle larger.
             p.setPen(linePen(c, line * 0.8));
             p.setBrush(c);
             p.drawPath(tri);
         }},
        {"pause.fill",
         [](QPainter& p, const QColor& c, qreal) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             // Two bars of the same size, 0.16 apart, with no outline.
             p.drawRoundedRect(QRectF(0.22, 0.12, 0.2, 0.76), 0.05, 0.05);
             p.drawRoundedRect(QRectF(0.58, 0.12, 0.2, 0.76), 0.05, 0.05);
         }},
        {"person.crop.rectangle",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.06, 0.14, 0.88, 0.72), 0.1), c, line);
             p.setPen(linePen(c, line));
             // The head is a hollow circle; the shoulders are an open curve inside the frame.
             p.drawEllipse(QPointF(0.5, 0.4), 0.11, 0.11);
             QPainterPath shoulders;
             shoulders.moveTo(0.27, 0.78);
             shoulders.cubicTo(0.3, 0.6, 0.7, 0.6, 0.73, 0.78);
             strokePath(p, shoulders, c, line);
         }},
        {"lock.slash",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.setBrush(Qt::NoBrush);
             QPainterPath shackle = pathThrough({{0.32, 0.46}, {0.32, 0.32}});
             // The shackle goes up from the body's top left, arches over, and comes back down to
             // the top right.
             shackle.cubicTo(0.32, 0.08, 0.68, 0.08, 0.68, 0.32);
             shackle.lineTo(0.68, 0.46);
             strokePath(p, shackle, c, line);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             // The body is filled; the slash then cuts a gap through both the body and the
             // shackle.
             p.drawRoundedRect(QRectF(0.2, 0.46, 0.6, 0.44), 0.08, 0.08);
             slash(p, c, line);
         }},
        {"video.slash",
         [](QPainter& p, const QColor& c, qreal line) {
             videoCamera(p, c, line, false);
             slash(p, c, line);
         }},
        {"macwindow.badge.plus",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.04, 0.16, 0.74, 0.6), 0.08), c, line);
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.04, 0.3, 0.78, 0.3));
             badge(p, c);
             // This Cut comes after the badge is filled, so the plus drawn next is erased from the
             // badge disc.
             Cut cut(p);
             p.setPen(QPen(Qt::black, line * 0.8, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QLineF(0.78, 0.68, 0.78, 0.84));
             p.drawLine(QLineF(0.7, 0.76, 0.86, 0.76));
         }},
        // The editor's tools.
        {"waveform",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             const qreal heights[] = {0.2, 0.46, 0.7, 0.38, 0.56, 0.26};
             for (int i = 0; i < 6; ++i) {
                 // Six bars 0.152 apart, running from x 0.12 to 0.12 + 5 × 0.152 = 0.88, each
                 // centred vertically on y 0.5.
                 const qreal x = 0.12 + i * 0.152, h = heights[i] / 2;
                 p.drawLine(QLineF(x, 0.5 - h, x, 0.5 + h));
             }
         }},
        {"arrow.uturn.backward",
         [](QPainter& p, const QColor& c, qreal line) {
             QPainterPath path;
             path.moveTo(0.14, 0.36);
             path.lineTo(0.62, 0.36);
             // A half-circle bend on the right turns the line back to the left along the bottom.
             path.cubicTo(0.92, 0.36, 0.92, 0.82, 0.62, 0.82);
             path.lineTo(0.4, 0.82);
             strokePath(p, path, c, line);
             // The arrowhead sits at the start of the top line, pointing left.
             polyline(p, {{0.32, 0.16}, {0.12, 0.36}, {0.32, 0.56}}, c, line);
         }},
        {"star", [](QPainter& p, const QColor& c, qreal line) { strokePath(p, starPath(), c, line); }},
        {"star.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line * 0.6));
             p.setBrush(c);
             // Filled, with a slightly thinner pen to soften the points.
             p.drawPath(starPath());
         }},
        {"return",
         [](QPainter& p, const QColor& c, qreal line) {
             polyline(p, {{0.84, 0.16}, {0.84, 0.62}, {0.16, 0.62}}, c, line);
             // The arrowhead at the left end of the bottom line points left.
             polyline(p, {{0.36, 0.42}, {0.16, 0.62}, {0.36, 0.82}}, c, line);
         }},
        {"arrow.turn.down.left",
         [](QPainter& p, const QColor& c, qreal line) {
             polyline(p, {{0.8, 0.12}, {0.8, 0.6}, {0.2, 0.6}}, c, line);
             polyline(p, {{0.4, 0.4}, {0.2, 0.6}, {0.4, 0.8}}, c, line);
         }},
        {"timer",
         [](QPainter& p, const QColor& c, qreal line) {
             // The dial is centred a little below the middle, leaving room for the button at the
             // top.
             strokePath(p, circle({0.5, 0.56}, 0.36), c, line);
             p.setPen(linePen(c, line));
             // The hand points up and to the right from the dial's centre.
             p.drawLine(QLineF(0.5, 0.56, 0.66, 0.4));
             p.drawLine(QLineF(0.4, 0.08, 0.6, 0.08));
             p.drawLine(QLineF(0.5, 0.08, 0.5, 0.2));
         }},
        {"text.badge.minus",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.08, 0.24, 0.62, 0.24));
             p.drawLine(QLineF(0.08, 0.46, 0.52, 0.46));
             p.drawLine(QLineF(0.08, 0.68, 0.4, 0.68));
             // The minus sits to the right of the shortest text line, slightly below it.
             p.drawLine(QLineF(0.6, 0.72, 0.94, 0.72));
         }},
        {"trash",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.14, 0.24, 0.86, 0.24));
             polyline(p, {{0.38, 0.24}, {0.4, 0.1}, {0.6, 0.1}, {0.62, 0.24}}, c, line);
             // The can narrows from 0.56 wide at the lid to 0.44 at the bottom.
             polyline(p, {{0.22, 0.24}, {0.28, 0.9}, {0.72, 0.9}, {0.78, 0.24}}, c, line);
             p.drawLine(QLineF(0.42, 0.4, 0.43, 0.74));
             p.drawLine(QLineF(0.58, 0.4, 0.57, 0.74));
         }},
        {"square.and.arrow.up",
         [](QPainter& p, const QColor& c, qreal line) {
             polyline(p, {{0.34, 0.4}, {0.18, 0.4}, {0.18, 0.92}, {0.82, 0.92}, {0.82, 0.4}, {0.66, 0.4}}, c, line);
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.5, 0.06, 0.5, 0.62));
             // The arrowhead is at the top end of the shaft.
             polyline(p, {{0.32, 0.24}, {0.5, 0.06}, {0.68, 0.24}}, c, line);
         }},
        {"film",
         [](QPainter& p, const QColor& c, qreal line) {
             strokePath(p, roundedRect(QRectF(0.12, 0.1, 0.76, 0.8), 0.08), c, line);
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.3, 0.1, 0.3, 0.9));
             p.drawLine(QLineF(0.7, 0.1, 0.7, 0.9));
             // Three crossbars on each side edge mark the sprocket strips.
             for (qreal y : {0.3, 0.5, 0.7}) {
                 p.drawLine(QLineF(0.12, y, 0.3, y));
                 p.drawLine(QLineF(0.7, y, 0.88, y));
             }
         }},
        {"link",
         [](QPainter& p, const QColor& c, qreal line) {
             p.save();
             p.translate(0.5, 0.5);
             p.rotate(-45);
             // Each link is a capsule whose corner radius is half its height (0.13 of 0.26), so
             // its ends are fully round. The two overlap between x −0.06 and 0.06, and the
             // rotation tilts them around the centre.
             strokePath(p, roundedRect(QRectF(-0.44, -0.13, 0.5, 0.26), 0.13), c, line);
             strokePath(p, roundedRect(QRectF(-0.06, -0.13, 0.5, 0.26), 0.13), c, line);
             p.restore();
         }},
        {"arrow.down.to.line",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.5, 0.08, 0.5, 0.66));
             polyline(p, {{0.28, 0.44}, {0.5, 0.66}, {0.72, 0.44}}, c, line);
             // The base line lies under the arrowhead.
             p.drawLine(QLineF(0.18, 0.88, 0.82, 0.88));
         }},
        {"text.cursor",
         [](QPainter& p, const QColor& c, qreal line) {
             p.setPen(linePen(c, line));
             p.drawLine(QLineF(0.5, 0.14, 0.5, 0.86));
             p.drawLine(QLineF(0.34, 0.1, 0.66, 0.1));
             p.drawLine(QLineF(0.34, 0.9, 0.66, 0.9));
         }},
        {"person.fill", [](QPainter& p, const QColor& c, qreal) { person(p, c, QRectF(0.08, 0.04, 0.84, 0.92)); }},
        {"person.crop.circle.badge.clock",
         [](QPainter& p, const QColor& c, qreal line) {
             ring(p, c, line);
             p.save();
             // Clipping to the ring's inner circle trims the person's shoulders at the ring.
             p.setClipPath(circle({0.5, 0.5}, 0.42));
             person(p, c, QRectF(0.22, 0.2, 0.56, 0.7));
             p.restore();
             // Clears a disc of radius 0.25 at (0.76, 0.74) for the clock. The clock is then
             // stroked at radius 0.18, with an hour hand pointing up and a minute hand pointing
             // right.
             cornerBadge(p, 0.2);
             strokePath(p, circle({0.76, 0.74}, 0.18), c, line * 0.9);
             p.setPen(linePen(c, line * 0.8));
             p.drawLine(QLineF(0.76, 0.74, 0.76, 0.63));
             p.drawLine(QLineF(0.76, 0.74, 0.84, 0.78));
         }},
        {"person.fill.xmark",
         [](QPainter& p, const QColor& c, qreal line) {
             person(p, c, QRectF(0.0, 0.08, 0.74, 0.84));
             // Clears a disc of radius 0.21 at the lower right for the cross drawn next.
             cornerBadge(p, 0.16);
             p.setPen(linePen(c, line));
             // The cross is centred at (0.76, 0.74), the centre of the cleared disc.
             p.drawLine(QLineF(0.66, 0.64, 0.86, 0.84));
             p.drawLine(QLineF(0.86, 0.64, 0.66, 0.84));
         }},
        {"ellipsis.circle",
         [](QPainter& p, const QColor& c, qreal line) {
             ring(p, c, line);
             for (qreal x : {0.3, 0.5, 0.7}) fill(p, circle({x, 0.5}, 0.055), c);
         }},
        {"mic", [](QPainter& p, const QColor& c, qreal line) { microphoneOutline(p, c, line); }},
        {"mic.slash",
         [](QPainter& p, const QColor& c, qreal line) {
             microphoneOutline(p, c, line);
             slash(p, c, line);
         }},
        {"video", [](QPainter& p, const QColor& c, qreal line) { videoCamera(p, c, line, false); }},
        {"doc.on.doc",
         [](QPainter& p, const QColor& c, qreal line) {
             // The back page sits up and to the right; the front page is cleared of the back's
             // lines where they cross it.
             outlinedPair(p, c, line, roundedRect(QRectF(0.34, 0.06, 0.5, 0.62), 0.08),
                          roundedRect(QRectF(0.16, 0.3, 0.5, 0.62), 0.08));
         }},
        {"record.circle",
         [](QPainter& p, const QColor& c, qreal line) {
             ring(p, c, line);
             // A filled dot of radius 0.22 inside the ring.
             fill(p, circle({0.5, 0.5}, 0.22), c);
         }},
        {"rectangle.on.rectangle.slash",
         [](QPainter& p, const QColor& c, qreal line) {
             twoRectangles(p, c, line, false);
             // The slash runs across both rectangles, cutting its own gap through each.
             slash(p, c, line);
         }},
        {"rectangle.on.rectangle.slash.fill",
         [](QPainter& p, const QColor& c, qreal line) {
             twoRectangles(p, c, line, true);
             slash(p, c, line);
         }},
    };
    return icons;
}

}  // namespace

QStringList names() {
    QStringList list;
    // In map order, so the names come out sorted by QString comparison.
    for (const auto& [name, draw] : table()) list << name;
    return list;
}

bool has(const QString& name) { return table().count(name) > 0; }

// Rounded to whole pixels: for example, 13 px text gives round(14.95) = 15 and 16 px gives
// round(18.4) = 18.
qreal sizeForFont(int pixelSize) { return std::round(pixelSize * 1.15); }

void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal weight) {
    auto it = table().find(name);
    // An unknown name or an empty box draws nothing.
    if (it == table().end() || box.isEmpty()) return;
    // Icons are square, so the shorter side of the box decides the size. For example, a 20 × 15
    // box gives a side of 15.
    const qreal side = std::min(box.width(), box.height());
    if (side <= 0) return;
    // Drawn on a layer of its own so the cut-outs (Clear) only cut the icon, never what
    // is behind it.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The layer has device pixels so that it stays sharp on high-density screens. For example,
    // side 15 at a ratio of 2 gives a 30 × 30 layer, and at least 1 pixel even for tiny sides.
    const int px = std::max(1, int(std::ceil(side * dpr)));
    QImage layer(px, px, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        // After scaling, the whole layer is the unit square that each Draw function expects.
        p.scale(px, px);
        // About 1.5 px at 13 px text, thicker for heavier weights, never below 1 device px.
        const qreal line = std::max(0.085 * weight, 1.0 / px);
        // The layer painter is created fresh for each call, so every icon starts with Qt's default
        // pen and no brush.
        it->second(p, color, line);
    }
    // Sets the layer's logical size back to about `side`, so drawImage maps device pixel to device
    // pixel instead of blowing the layer up.
    layer.setDevicePixelRatio(dpr);
    // Centres the square in the box; for a 20 × 15 box, the icon sits 2.5 units in from the left
    // and right.
    const QPointF origin(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.drawImage(QRectF(origin, QSizeF(side, side)), layer);
}

}  // namespace qev::Icons
