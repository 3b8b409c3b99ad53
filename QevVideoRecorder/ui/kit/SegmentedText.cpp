/*
 * Builds one text segment per title. Each segment asks for its measured medium 12 px title plus 12
 * px. A click selects that index and emits it, so at most one segment matches in highlightWhere.
 * shownTitle reports the title as elided to the segment's current width.
 */
#include "SegmentedText.h"

#include "ui/kit/Theme.h"

#include <QFontMetrics>
#include <QPainter>

namespace qev {

namespace {

class TextSegment : public SegmentButton {
public:
    TextSegment(const QString& title, QWidget* parent) : SegmentButton(26, 6, parent) { setText(title); }
    QSize sizeHint() const override {
        return {QFontMetrics(uiFont(12, QFont::Medium)).horizontalAdvance(text()) + 12, 26};
    }
    // The 24 px minimum lets the row squeeze a segment below its title's width, and shownText then
    // cuts the title.
    QSize minimumSizeHint() const override { return {24, 26}; }
    QString shownText() const {
        // Leaves 2 px on each side. It is recomputed from the current width on each call, so it
        // follows resizes.
        return QFontMetrics(uiFont(12, QFont::Medium)).elidedText(text(), Qt::ElideRight, width() - 4);
    }

protected:
    void paintContent(QPainter& painter, const QColor& color) override {
        painter.setFont(uiFont(12, QFont::Medium));
        painter.setPen(color);
        painter.drawText(rect(), Qt::AlignCenter, shownText());
    }
};

}  // namespace

SegmentedText::SegmentedText(const QStringList& titles, int selection, QWidget* parent) : SegmentRow(3, 2, parent) {
    for (int i = 0; i < titles.size(); ++i)
        addSegment(new TextSegment(titles[i], this), [this, i] {
            setSelection(i);
            emit selectionChanged(i);
        });
    setSelection(selection);
}

QString SegmentedText::shownTitle(int index) const {
    // The cast holds because this row adds only TextSegments; an index outside the row makes
    // button return null, which gives an empty string.
    auto* segment = static_cast<const TextSegment*>(button(index));
    return segment ? segment->shownText() : QString();
}

void SegmentedText::setSelection(int index) {
    selection_ = index;
    // The index is stored even when it lies outside the row; then no segment matches.
    highlightWhere([index](int i) { return i == index; });
}

}  // namespace qev
