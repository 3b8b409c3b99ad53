#pragma once

#include <QWidget>

namespace qev {

// Shows or hides a banner laid over a picture as it comes and goes: sliding in from
// `edge` (Qt::TopEdge or Qt::BottomEdge) while it fades in, and back out. At once while
// animations are off or the widget is not on screen.
void setShownAnimated(QWidget* widget, bool shown, Qt::Edge edge);

}  // namespace qev
