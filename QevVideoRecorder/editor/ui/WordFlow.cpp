/*
 * Measures, places and draws transcript words and pause chips in wrapped rows. FlowLayout applies
 * one row-breaking rule twice: sizeThatFits derives the height for a width, and place derives each
 * child's origin. The two agree only when given the same sizes in the same order and the same
 * width. WordLabel derives a single font from a WordLook and uses it both to size and to paint a
 * label, so a bold word measures exactly as wide as it draws. PauseChip does the same with one
 * cached rounded font.
 */
#include "WordFlow.h"

#include "SecondaryText.h"
#include "settings/PlateFont.h"
#include "ui/kit/Icons.h"
#include "ui/kit/Theme.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace qev {

// Height comes from running the wrap. With 100 available, spacing 6 and sizes 60×20 then 50×24, x
// is 66 after the first child; 66 + 50 > 100 breaks to y = 20 + 10 = 30, giving a height of 30 +
// 24 = 54.
QSizeF FlowLayout::sizeThatFits(std::optional<double> width, const std::vector<QSizeF>& sizes) const {
    const double available = width.value_or(600);
    double x = 0, y = 0, rowHeight = 0;
    for (const QSizeF& size : sizes) {
        // The x > 0 test keeps an over-wide child on the row it starts, so a row is never left
        // empty.
        if (x + size.width() > available && x > 0) {
            y += rowHeight + lineSpacing;
            x = 0;
            rowHeight = 0;
        }
        // The spacing after a child is only counted once another child follows it, so a row's last
        // trailing gap never has to fit.
        x += size.width() + spacing;
        rowHeight = std::max(rowHeight, size.height());
    }
    // With no sizes the height is 0.
    return {available, y + rowHeight};
}

std::vector<QPointF> FlowLayout::place(const QRectF& bounds, const std::vector<QSizeF>& sizes) const {
    std::vector<QPointF> origins;
    origins.reserve(sizes.size());
    double x = bounds.left(), y = bounds.top(), rowHeight = 0;
    for (const QSizeF& size : sizes) {
        // This is the same break rule as sizeThatFits, measured against bounds.right(). The rows
        // match the measured height when bounds is as wide as the width given there.
        if (bounds.right() < x + size.width() && x > bounds.left()) {
            x = bounds.left();
            y += rowHeight + lineSpacing;
            rowHeight = 0;
        }
        // The origin is taken before x advances, and every child of a row shares that row's top y.
        origins.emplace_back(x, y);
        rowHeight = std::max(rowHeight, size.height());
        x += size.width() + spacing;
    }
    return origins;
}

namespace WordLabel {

namespace {
constexpr qreal kInsetX = 3;
constexpr qreal kInsetY = 1;
constexpr qreal kRadius = 4;
}  // namespace

// The current word and keywords are set bold; font() and therefore size() follow this.
bool isBold(const WordLook& look) { return look.current || look.keyword; }

QFont font(const WordLook& look) {
    // Both fonts are built once, on the first call, and shared by every label.
    static const QFont regular = uiFont(17, QFont::Normal);
    static const QFont bold = uiFont(17, QFont::DemiBold);
    return isBold(look) ? bold : regular;
}

// For example, an advance of 40 with a metrics height of 20 gives a 46×22 label.
QSizeF sizeFor(qreal textAdvance, const QFontMetricsF& metrics) {
    return {textAdvance + 2 * kInsetX, metrics.height() + 2 * kInsetY};
}

QSizeF size(const QString& text, const WordLook& look) {
    const QFontMetricsF metrics(font(look));
    return sizeFor(metrics.horizontalAdvance(text), metrics);
}

void paint(QPainter& painter, const QRectF& rect, const QString& text, const WordLook& look) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QPainterPath shape = continuousRoundedRect(rect, kRadius);
    // Only one fill applies: selected wins over current, which wins over onScreen.
    qreal fill = 0;
    if (look.selected)
        fill = 0.35;
    else if (look.current)
        fill = 0.22;
    else if (look.onScreen)
        fill = 0.08;
    if (fill > 0) painter.fillPath(shape, Theme::withOpacity(Theme::accent(), fill));

    const QFont f = font(look);
    const QFontMetricsF metrics(f);
    QColor color = Theme::textPrimary();
    // The cut grey wins over the keyword colour, but a cut keyword still gets its underline below.
    if (look.cut)
        color = secondaryTextAt(0.45);
    else if (look.keyword)
        color = Theme::warning();
    painter.setFont(f);
    painter.setPen(color);
    const qreal left = rect.left() + kInsetX;
    const qreal baseline = rect.top() + kInsetY + metrics.ascent();
    painter.drawText(QPointF(left, baseline), text);
    // The marks span the label's width less the insets; for a rect from sizeFor this equals the
    // text advance.
    const qreal textWidth = rect.width() - 2 * kInsetX;
    const qreal line = std::max<qreal>(1, metrics.lineWidth());
    if (look.keyword) {
        const qreal y = baseline + metrics.underlinePos();
        painter.fillRect(QRectF(left, y, textWidth, line), Theme::withOpacity(Theme::warning(), 0.8));
    }
    if (look.cut) {
        // strikeOutPos is measured upward from the baseline, hence the subtraction, while
        // underlinePos above is added.
        const qreal y = baseline - metrics.strikeOutPos();
        painter.fillRect(QRectF(left, y, textWidth, line), Theme::withOpacity(Theme::record(), 0.7));
    }
    if (look.titled) {
        painter.setPen(QPen(Theme::white(0.6), 1));
        painter.setBrush(Qt::NoBrush);
        // The half-pixel inset keeps the 1 px stroke inside the label and on pixel centres.
        painter.drawPath(continuousRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), kRadius));
        // An 8 px symbol with 2 px around it, its top-right corner moved onto the label's.
        const QRectF badge(rect.right() - 12 + 6, rect.top() - 7, 12, 12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(badge);
        Icons::paint(painter, QStringLiteral("textformat.size.larger"), badge.adjusted(2, 2, -2, -2), Qt::black, 1.3);
    }
    if (look.hasBreak) {
        // The bar spans right+3 to right+5, 18 px tall around the centre, inside the flow's
        // default 6 px gap to the next word.
        const QRectF bar(rect.right() + 5 - 2, rect.center().y() - 9, 2, 18);
        painter.fillRect(bar, Theme::accent());
    }
    painter.restore();
}

}  // namespace WordLabel

namespace PauseChip {

QString text(double seconds) {
    // Always a point as the decimal separator, whatever the locale.
    return QStringLiteral("⏸ ") + QString::number(seconds, 'f', 1) + QStringLiteral(" с");
}

QFont font() {
    // The interface's rounded design, as the pause chips are drawn.
    static const QFont chip = [] {
        // An unknown font ID falls back to a default PlateFont, and the pixel size is then forced
        // to 11.
        QFont rounded = PlateFont::withID("rounded").value_or(PlateFont{}).nsFont(11, QFont::Medium);
        rounded.setPixelSize(11);
        return rounded;
    }();
    return chip;
}

// There is 7 px of padding on each side and a fixed 20 px height, matching the 7 px text offset in
// paint.
QSizeF size(const QString& text) { return {QFontMetricsF(font()).horizontalAdvance(text) + 14, 20}; }

void paint(QPainter& painter, const QRectF& rect, const QString& text, bool cut) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(capsulePath(rect), Theme::withOpacity(Theme::warning(), cut ? 0.06 : 0.14));
    const QFontMetricsF metrics(font());
    painter.setFont(font());
    painter.setPen(cut ? secondaryTextAt(0.5) : Theme::warning());
    // The baseline is placed so that the span from ascent to descent is centred on the chip.
    const qreal baseline = rect.center().y() + (metrics.ascent() - metrics.descent()) / 2;
    // Fonts without the pause sign get ours in its place, so the chip never shows a missing glyph.
    if (!text.isEmpty() && text.front() == QChar(0x23F8) && !metrics.inFont(text.front())) {
        // The sign's advance is taken from the font even without the glyph, so the rest of the
        // text starts where it would otherwise.
        const qreal glyph = metrics.horizontalAdvance(text.front());
        // The icon is a square no taller than capital letters, centred within the sign's advance.
        const qreal side = std::min(glyph, metrics.capHeight());
        Icons::paint(painter, QStringLiteral("pause.fill"),
                     QRectF(rect.left() + 7 + (glyph - side) / 2, baseline - side, side, side), painter.pen().color());
        painter.drawText(QPointF(rect.left() + 7 + glyph, baseline), text.mid(1));
    } else {
        painter.drawText(QPointF(rect.left() + 7, baseline), text);
    }
    if (cut) {
        const qreal y = baseline - metrics.strikeOutPos();
        // The strike line spans the chip less its 7 px padding on each side.
        painter.fillRect(QRectF(rect.left() + 7, y, rect.width() - 14, std::max<qreal>(1, metrics.lineWidth())),
                         Theme::withOpacity(Theme::record(), 0.7));
    }
    painter.restore();
}

}  // namespace PauseChip

}  // namespace qev
