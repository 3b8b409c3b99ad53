#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

namespace qev {

// Where a window of `size` opens on a screen whose free area (without its panels and docks) is
// `area`: centred in it, never past its edges; a window larger than the area starts at the
// area's top left corner, so that its title and its top stay reachable.
QPoint placedWithin(QSize size, const QRect& area);

// Moves `window` to that place on the free area of `screen` (the window's own when null); the
// window manager's default place may leave part of a window below the screen's edge.
void placeOnScreen(QWidget& window, QScreen* screen = nullptr);

}  // namespace qev
