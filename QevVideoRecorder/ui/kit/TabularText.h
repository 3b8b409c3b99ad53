#pragma once

#include <QFont>
#include <QPointF>
#include <QString>

class QPainter;

namespace qev {

// Text whose digits all take the width of the widest digit, so running numbers do not
// make the text around them jiggle.
qreal tabularTextWidth(const QFont& font, const QString& text);
void drawTabularText(QPainter& painter, const QPointF& baselineOrigin, const QFont& font, const QString& text);

}  // namespace qev
