#pragma once

#include <QMargins>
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

// The client rectangle of a window that asks for `wanted` and cannot be smaller than `minimum`,
// with `frame` (title bar and borders) around it, on the free area `area`: as large as it asks
// where the area leaves room for the frame, never below its minimum, and the frame placed as
// placedWithin places it.
QRect fittedWithin(QSize wanted, QSize minimum, const QMargins& frame, const QRect& area);

// Fits `window` (frame included) into the free area of `screen` (the window's own when null)
// at its present size or smaller, down to its minimum, and centres it there; the window
// manager's default place may leave part of a window below the screen's edge. Before the
// window is first shown its frame is not known yet: it is taken to be that of another shown
// window, and the window is fitted again once it has its own.
void placeOnScreen(QWidget& window, QScreen* screen = nullptr);

}  // namespace qev
