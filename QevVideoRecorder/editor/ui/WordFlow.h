#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace qev {

// Places children left to right and wraps them into rows like words of a paragraph: rows are
// filled greedily and left-aligned, every child hangs from its row's top edge, and a child is
// never squeezed or split (one wider than the row gets a row of its own and sticks out).
struct FlowLayout {
    double spacing = 6;
    double lineSpacing = 10;

    // The room the flow needs: always the whole available width (600 without one).
    QSizeF sizeThatFits(std::optional<double> width, const std::vector<QSizeF>& sizes) const;
    // The top-left corner of every child inside `bounds`.
    std::vector<QPointF> place(const QRectF& bounds, const std::vector<QSizeF>& sizes) const;
};

// What the edit does to one word of the transcript; the flags combine freely.
struct WordLook {
    bool cut = false;       // removed from the edit
    bool selected = false;  // inside the transcript selection
    bool current = false;   // under the playhead
    bool keyword = false;   // the keyword of its caption screen
    bool titled = false;    // covered by a title clip
    bool onScreen = false;  // part of the caption screen at the playhead
    bool hasBreak = false;  // followed by a forced caption break
    bool operator==(const WordLook&) const = default;
};

// One word of the transcript as drawn: 17 px text inset 3 px left and right and 1 px top and
// bottom, its marks layered over and around it.
namespace WordLabel {
QFont font(const WordLook& look);
bool isBold(const WordLook& look);
// The label's size for a text of the given advance in the label's font.
QSizeF sizeFor(qreal textAdvance, const QFontMetricsF& metrics);
QSizeF size(const QString& text, const WordLook& look);
// Draws the label with its top-left corner at the rectangle's; the title badge and the break
// bar reach a few pixels outside it.
void paint(QPainter& painter, const QRectF& rect, const QString& text, const WordLook& look);
}  // namespace WordLabel

// A silence between words: "⏸ 1.2 с" on a capsule, struck through when the silence is cut.
namespace PauseChip {
QString text(double seconds);
QFont font();
QSizeF size(const QString& text);
void paint(QPainter& painter, const QRectF& rect, const QString& text, bool cut);
}  // namespace PauseChip

}  // namespace qev
