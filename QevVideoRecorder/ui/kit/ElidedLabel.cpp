/*
 * Draws one line of text in the widget's font and colour, cut with an ellipsis to the width it
 * has. In tabular mode, measuring and drawing go through tabularTextWidth and drawTabularText, so
 * the text is cut by hand instead of by QFontMetricsF. sizeHint asks for the full text width,
 * while minimumSizeHint allows a width of 0.
 */
#include "ElidedLabel.h"

#include "TabularText.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace qev {

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setTabularDigits(bool on) {
    if (on == tabular_) return;
    tabular_ = on;
    // Tabular digits change the measured width, so the layout is asked again.
    updateGeometry();
    update();
}

qreal ElidedLabel::textWidth(const QString& text) const {
    return tabular_ ? tabularTextWidth(font(), text) : QFontMetricsF(font()).horizontalAdvance(text);
}

QString ElidedLabel::shownText(qreal width) const {
    if (textWidth(text_) <= width) return text_;
    if (!tabular_) return QFontMetricsF(font()).elidedText(text_, Qt::ElideRight, width);
    // Digits drawn at the widest digit's width: cut by that measure, a character at a time.
    const QString ellipsis(QChar(0x2026));
    // One character is dropped from the end at a time, and trailing spaces are trimmed before the
    // ellipsis. For example, "12 345" tries "12 34…", then "12 3…", then "12…".
    for (qsizetype keep = text_.size() - 1; keep > 0; --keep) {
        const QString candidate = text_.left(keep).trimmed() + ellipsis;
        if (textWidth(candidate) <= width) return candidate;
    }
    // When even one character does not fit, a bare ellipsis is used, or nothing if the ellipsis
    // itself is too wide.
    return textWidth(ellipsis) <= width ? ellipsis : QString();
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QSize ElidedLabel::sizeHint() const {
    // The width is the whole text, with tabular digits when on; the height is one line of the
    // font.
    return {int(std::ceil(textWidth(text_))), int(std::ceil(QFontMetricsF(font()).height()))};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    painter.setFont(font());
    const QString shown = shownText(width());
    if (!tabular_) {
        painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        return;
    }
    const QFontMetricsF metrics(font());
    // The baseline is the ascent below a line box centred vertically in the widget, matching
    // AlignVCenter in the plain branch.
    drawTabularText(painter, QPointF(0, (height() - metrics.height()) / 2 + metrics.ascent()), font(), shown);
}

}  // namespace qev
