/*
 * A plain widget whose whole rectangle is painted in the shared card look.
 */
#include "CardFrame.h"

#include "Theme.h"

#include <QPainter>

namespace qev {

CardFrame::CardFrame(QWidget* parent) : QWidget(parent) {}

void CardFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCard(painter, rect());
}

}  // namespace qev
