/*
 * Digits are laid out as if every one were as wide as the widest digit of the font, and other
 * characters keep their own advance. The width and the drawing are both built from the same
 * per-font digit width, so a caller can size a box with tabularTextWidth and then draw into it
 * with drawTabularText.
 */
#include "TabularText.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace qev {

namespace {

qreal digitWidth(const QFontMetricsF& metrics) {
    qreal widest = 0;
    // Takes the largest advance of '0' through '9', so no digit ever overflows its slot.
    for (char d = '0'; d <= '9'; ++d) widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(d)));
    return widest;
}

}  // namespace

qreal tabularTextWidth(const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    const qreal digit = digitWidth(metrics);
    qreal width = 0;
    for (QChar ch : text) width += ch.isDigit() ? digit : metrics.horizontalAdvance(ch);
    return width;
}

void drawTabularText(QPainter& painter, const QPointF& baselineOrigin, const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    const qreal digit = digitWidth(metrics);
    painter.setFont(font);
    qreal x = baselineOrigin.x();
    // Runs of non-digits are drawn whole so their kerning and shaping stay intact.
    QString run;
    auto flush = [&] {
        if (run.isEmpty()) return;
        painter.drawText(QPointF(x, baselineOrigin.y()), run);
        x += metrics.horizontalAdvance(run);
        run.clear();
    };
    for (QChar ch : text) {
        if (!ch.isDigit()) {
            run += ch;
            continue;
        }
        flush();
        const qreal advance = metrics.horizontalAdvance(ch);
        // Each digit is centred in its slot: with a widest digit of 8 and a '1' of 5, the '1'
        // starts 1.5 px in, and x still moves by 8.
        painter.drawText(QPointF(x + (digit - advance) / 2, baselineOrigin.y()), QString(ch));
        x += digit;
    }
    flush();
}

}  // namespace qev
