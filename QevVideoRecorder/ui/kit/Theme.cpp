/*
 * Defines the shared palette, fonts and painting helpers that every kit widget draws with. Colours
 * are built on each call, and the opacity helpers clamp their input. Shapes come from
 * continuousRoundedRect, which capsulePath and paintCard narrow down. paintCapsule and paintCard
 * pass those shapes through fillAndStroke. A process-wide flag decides whether eased changes get a
 * duration or jump.
 */
#include "Theme.h"

#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <atomic>

namespace qev {

namespace Theme {
QColor bg() { return QColor::fromRgbF(0.067f, 0.067f, 0.078f); }
QColor panel() { return QColor::fromRgbF(0.102f, 0.102f, 0.118f); }
QColor elevated() { return QColor::fromRgbF(0.153f, 0.153f, 0.173f); }
QColor border() { return white(0.07); }
QColor textPrimary() { return white(0.92); }
QColor textSecondary() { return white(0.48); }
QColor accent() { return QColor::fromRgbF(0.19f, 0.84f, 0.78f); }
QColor warning() { return QColor::fromRgbF(1.0f, 0.8f, 0.25f); }
QColor record() { return QColor::fromRgbF(1.0f, 0.27f, 0.23f); }

// The opacity is clamped to 0..1, so 1.5 draws fully opaque and -0.2 draws invisible.
QColor white(qreal opacity) { return QColor::fromRgbF(1, 1, 1, float(std::clamp(opacity, 0.0, 1.0))); }
QColor black(qreal opacity) { return QColor::fromRgbF(0, 0, 0, float(std::clamp(opacity, 0.0, 1.0))); }
QColor withOpacity(const QColor& color, qreal opacity) {
    QColor result = color;
    result.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return result;
}
}  // namespace Theme

QFont uiFont(int pixelSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    // A size of zero or less becomes 1 px.
    font.setPixelSize(std::max(1, pixelSize));
    font.setWeight(weight);
    return font;
}

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    if (rect.isEmpty()) return path;
    const qreal limit = std::min(rect.width(), rect.height()) / 2;
    const qreal r = std::clamp(radius, 0.0, limit);
    if (r <= 0) {
        path.addRect(rect);
        return path;
    }
    // Each corner is one cubic that starts 1.28 radii from the corner instead of 1: its
    // curvature rises gently from the straight edge (a plain arc jumps to 1/r), while its
    // midpoint stays where a circular corner's would be. Small rectangles shrink the reach.
    const qreal scale = std::min(1.0, limit / (r * 1.28));
    // For a 100×40 rectangle with radius 12: limit 20, scale min(1, 20/15.36) = 1, so k = 15.36
    // and c ≈ 4.48. For 20×20 with radius 10, scale is 10/12.8 ≈ 0.78, so k = 10 and the two
    // corner curves meet at the middle of each side.
    const qreal k = r * 1.28 * scale;
    const qreal c = r * 0.373 * scale;
    const qreal l = rect.left(), t = rect.top(), rr = rect.right(), b = rect.bottom();
    path.moveTo(l + k, t);
    path.lineTo(rr - k, t);
    path.cubicTo(rr - c, t, rr, t + c, rr, t + k);
    path.lineTo(rr, b - k);
    path.cubicTo(rr, b - c, rr - c, b, rr - k, b);
    path.lineTo(l + k, b);
    path.cubicTo(l + c, b, l, b - c, l, b - k);
    path.lineTo(l, t + k);
    path.cubicTo(l, t + c, l + c, t, l + k, t);
    path.closeSubpath();
    return path;
}

QPainterPath capsulePath(const QRectF& rect) {
    return continuousRoundedRect(rect, std::min(rect.width(), rect.height()) / 2);
}

void fillAndStroke(QPainter& painter, const QPainterPath& path, const QColor& fill, const QColor& stroke,
                   qreal lineWidth) {
    // Saving and restoring keeps the antialiasing hint and the pen from leaking into the caller's
    // painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, fill);
    // The stroke is skipped for a zero width or a fully transparent colour, which leaves a fill
    // only.
    if (lineWidth > 0 && stroke.alpha() > 0) {
        QPen pen(stroke, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.strokePath(path, pen);
    }
    painter.restore();
}

void paintCapsule(QPainter& painter, const QRectF& widgetRect, const QColor& fill, const QColor& stroke) {
    // Insetting by half a pixel keeps the whole 1 px outline inside the widget's rectangle.
    fillAndStroke(painter, capsulePath(widgetRect.adjusted(0.5, 0.5, -0.5, -0.5)), fill, stroke);
}

void paintCard(QPainter& painter, const QRectF& rect) {
    // Inset by half a pixel so the centred 1 px outline lands on whole pixels.
    fillAndStroke(painter, continuousRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 12), Theme::elevated(),
                  Theme::border());
}

void fadeWhenDisabled(QPainter& painter, const QWidget& widget) {
    if (!widget.isEnabled()) painter.setOpacity(0.5);
}

namespace Animations {
namespace {
// The flag is atomic, so it may be read and set from different threads without a data race.
// Relaxed ordering is used because no other data is published through it.
std::atomic<bool> animationsOn{true};
}
bool enabled() { return animationsOn.load(std::memory_order_relaxed); }
void setEnabled(bool on) { animationsOn.store(on, std::memory_order_relaxed); }
int duration(int milliseconds) { return enabled() ? milliseconds : 0; }
}  // namespace Animations

}  // namespace qev
