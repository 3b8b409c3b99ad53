#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRectF>

class QPainter;
class QWidget;

namespace qev {

// The program's one dark palette; every studio and editor view takes its colours from here.
namespace Theme {
QColor bg();        // behind the main window's columns
QColor panel();     // side panels
QColor elevated();  // cards and other raised surfaces
QColor border();    // card outlines, column dividers
QColor textPrimary();
QColor textSecondary();
QColor accent();
QColor warning();
QColor record();

// White at the given opacity, the kit's neutral fills and outlines.
QColor white(qreal opacity);
QColor black(qreal opacity);
// `color` at the given opacity.
QColor withOpacity(const QColor& color, qreal opacity);
}  // namespace Theme

// The system font at a pixel size and weight.
QFont uiFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// A rounded rectangle with continuous corners: the curve eases into the straight edge
// instead of meeting it at a sharp change of curvature.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);
// A capsule (radius half the shorter side) with continuous corners.
QPainterPath capsulePath(const QRectF& rect);

// Fills `path` and strokes it with a 1 px line centred on the outline.
void fillAndStroke(QPainter& painter, const QPainterPath& path, const QColor& fill, const QColor& stroke,
                   qreal lineWidth = 1.0);

// A capsule filling a widget's rectangle, with a 1 px outline that stays inside it.
void paintCapsule(QPainter& painter, const QRectF& widgetRect, const QColor& fill, const QColor& stroke);

// The panel card look: radius 12, Theme::elevated fill, 1 px Theme::border outline.
void paintCard(QPainter& painter, const QRectF& rect);

// The kit's controls show a disabled state (a whole panel is disabled while recording) by
// fading to half their opacity: call at the top of a paint event.
void fadeWhenDisabled(QPainter& painter, const QWidget& widget);

// One switch for the whole UI: tests turn animations off so every state shows at once.
namespace Animations {
bool enabled();
void setEnabled(bool on);
// How long an eased change takes: `milliseconds`, or 0 when animations are off.
int duration(int milliseconds);
}  // namespace Animations

}  // namespace qev
