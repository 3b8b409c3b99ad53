/*
 * Draws a text wrapped to at most maxLines lines at the widget's width, with the last line elided
 * when text remains. paintEvent lays out the lines through linesForWidth at the current width and
 * centres them vertically. sizeHint asks for the whole text on one line and the height of maxLines
 * lines; minimumSizeHint asks for one line's height at any width.
 */
#include "WrappedLabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace qev {

WrappedLabel::WrappedLabel(const QString& text, const QFont& font, const QColor& color, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), color_(color), maxLines_(std::max(1, maxLines)) {
    setFont(font);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void WrappedLabel::setText(const QString& text) {
    // The same text again skips the relayout and repaint.
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QStringList WrappedLabel::linesForWidth(qreal width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) return lines;
    // Line breaks in outside text would otherwise break the two-line promise.
    QString flat = text_;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font());
    layout.beginLayout();
    int consumed = 0;
    while (lines.size() < maxLines_) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
        consumed = line.textStart() + line.textLength();
    }
    layout.endLayout();
    // Leftover text is joined to the last line and elided to the width; with maxLines 2 and three
    // lines' worth of text, line two ends in an ellipsis.
    if (consumed < flat.size() && !lines.isEmpty()) {
        const QFontMetricsF metrics(font());
        lines.back() =
            metrics.elidedText(lines.back() + QLatin1Char(' ') + flat.mid(consumed).trimmed(), Qt::ElideRight, width);
    }
    return lines;
}

QSize WrappedLabel::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {int(std::ceil(metrics.horizontalAdvance(text_))), int(std::ceil(metrics.lineSpacing() * maxLines_))};
}

QSize WrappedLabel::minimumSizeHint() const { return {0, int(std::ceil(QFontMetricsF(font()).height()))}; }

void WrappedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const QStringList lines = linesForWidth(width());
    const qreal block = metrics.lineSpacing() * lines.size();
    // The first baseline is the centred block's top plus the ascent; a block taller than the
    // widget starts above its top.
    qreal y = (height() - block) / 2 + metrics.ascent();
    for (const QString& line : lines) {
        painter.drawText(QPointF(0, y), line);
        y += metrics.lineSpacing();
    }
}

}  // namespace qev
