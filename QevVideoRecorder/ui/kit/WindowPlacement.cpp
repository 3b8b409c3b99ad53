#include "WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace qev {

QPoint placedWithin(QSize size, const QRect& area) {
    return {area.left() + std::max(0, (area.width() - size.width()) / 2),
            area.top() + std::max(0, (area.height() - size.height()) / 2)};
}

void placeOnScreen(QWidget& window, QScreen* screen) {
    if (!screen) screen = window.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    window.move(placedWithin(window.size(), screen->availableGeometry()));
}

}  // namespace qev
