#pragma once

#include "ui/kit/CardFrame.h"

#include <QAbstractButton>

#include <functional>
#include <vector>

class QColor;
class QPainter;

namespace qev {

// One segment of a segmented control: a flat button at a fixed height that takes its share of
// the row's width. A highlighted segment shows on a light rounded fill with its content in the
// primary text colour; the others draw their content in the secondary one.
class SegmentButton : public QAbstractButton {
public:
    SegmentButton(int height, qreal cornerRadius, QWidget* parent);

    void setHighlighted(bool on);
    bool highlighted() const { return highlighted_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // Draws the segment's own content (text, icon) over its fill, in `color`.
    virtual void paintContent(QPainter& painter, const QColor& color) = 0;

private:
    qreal cornerRadius_;
    bool highlighted_ = false;
};

// A card with a row of segments of equal widths; when that would cut a segment's content, of
// widths after their content, and when the row is too narrow even so, in as many rows as it
// takes. What a segment stands for and which ones are chosen is the subclass's concern.
class SegmentRow : public CardFrame {
    Q_OBJECT
public:
    int count() const { return int(segments_.size()); }
    QAbstractButton* button(int index) const;  // null outside the row
    bool isHighlighted(int index) const;

protected:
    // `margin` around the row, `spacing` between its segments.
    SegmentRow(int margin, int spacing, QWidget* parent);
    // Appends `segment`; every click on it, also when it is chosen already, runs `clicked`.
    void addSegment(SegmentButton* segment, std::function<void()> clicked);
    // Highlights the segments whose index `chosen` accepts and no others.
    void highlightWhere(const std::function<bool(int index)>& chosen);

private:
    std::vector<SegmentButton*> segments_;
};

}  // namespace qev
