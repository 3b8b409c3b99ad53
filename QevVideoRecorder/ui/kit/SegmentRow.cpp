#include "SegmentRow.h"

#include "ui/kit/Theme.h"

#include <QLayout>

#include <algorithm>
#include <vector>
#include <QPainter>

namespace qev {

SegmentButton::SegmentButton(int height, qreal cornerRadius, QWidget* parent)
    : QAbstractButton(parent), cornerRadius_(cornerRadius) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(height);
    setFocusPolicy(Qt::NoFocus);
}

void SegmentButton::setHighlighted(bool on) {
    if (on == highlighted_) return;
    highlighted_ = on;
    update();
}

void SegmentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    if (highlighted_) painter.fillPath(continuousRoundedRect(rect(), cornerRadius_), Theme::white(0.12));
    paintContent(painter, highlighted_ ? Theme::textPrimary() : Theme::textSecondary());
}

namespace {

// The segments in one row of equal widths, as long as each gets the width its content asks
// for; else in one row of widths after their content; else in as few rows as let every
// segment show its content whole (a long title is never cut to "…" while a second row
// would show it).
class SegmentLayout : public QLayout {
public:
    SegmentLayout(int margin, int spacing, QWidget* parent) : QLayout(parent) {
        setContentsMargins(margin, margin, margin, margin);
        setSpacing(spacing);
    }
    ~SegmentLayout() override {
        while (!items_.empty()) {
            delete items_.back();
            items_.pop_back();
        }
    }
    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? items_[size_t(index)] : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = items_[size_t(index)];
        items_.erase(items_.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const QMargins m = contentsMargins();
        const int perRow = perRowFor(width - m.left() - m.right());
        const int rows = std::max(1, (count() + perRow - 1) / perRow);
        return m.top() + m.bottom() + rows * rowHeight() + (rows - 1) * spacing();
    }
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        int width = 0;
        for (QLayoutItem* item : items_) width += item->sizeHint().width();
        width += std::max(0, count() - 1) * spacing();
        return {width + m.left() + m.right(), rowHeight() + m.top() + m.bottom()};
    }
    QSize minimumSize() const override {
        // The widest segment alone on a row: narrower, a content would be cut.
        const QMargins m = contentsMargins();
        int widest = 0;
        for (QLayoutItem* item : items_) widest = std::max(widest, item->minimumSize().width());
        return {widest + m.left() + m.right(), rowHeight() + m.top() + m.bottom()};
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        const QRect inner = rect.marginsRemoved(contentsMargins());
        const int perRow = perRowFor(inner.width());
        for (int row = 0, first = 0; first < count(); ++row, first += perRow) {
            const int last = std::min(count(), first + perRow);
            const std::vector<int> widths = widthsIn(first, last, inner.width());
            int x = inner.left();
            const int y = inner.top() + row * (rowHeight() + spacing());
            for (int i = first; i < last; ++i) {
                items_[size_t(i)]->setGeometry(QRect(x, y, widths[size_t(i - first)], rowHeight()));
                x += widths[size_t(i - first)] + spacing();
            }
        }
    }

private:
    int rowHeight() const {
        int height = 0;
        for (QLayoutItem* item : items_) height = std::max(height, item->sizeHint().height());
        return height;
    }
    int askedWidth(int index) const { return items_[size_t(index)]->sizeHint().width(); }
    // The widths of segments [first, last) sharing one row of `width`: equal when each gets
    // what it asks for so, else what each asks for and an equal share of what is left.
    std::vector<int> widthsIn(int first, int last, int width) const {
        const int n = last - first;
        const int free = width - (n - 1) * spacing();
        std::vector<int> widths(size_t(n), n > 0 ? free / n : 0);
        int widest = 0, asked = 0;
        for (int i = first; i < last; ++i) {
            widest = std::max(widest, askedWidth(i));
            asked += askedWidth(i);
        }
        if (widest * n <= free || asked > free) {
            // Equal widths, the pixels left over to the first ones.
            for (int k = 0; k < free - (free / std::max(n, 1)) * n; ++k) ++widths[size_t(k)];
            return widths;
        }
        const int extra = free - asked;
        for (int i = first; i < last; ++i) widths[size_t(i - first)] = askedWidth(i) + extra / n;
        widths.back() += extra - (extra / n) * n;
        return widths;
    }
    // Segments a row holds in the fewest rows (of equal counts, the last one shorter) in which
    // every row fits `width`; one when even that does not fit.
    int perRowFor(int width) const {
        for (int rows = 1; rows < count(); ++rows) {
            const int perRow = (count() + rows - 1) / rows;
            bool fits = true;
            for (int first = 0; first < count() && fits; first += perRow) {
                int asked = 0;
                const int last = std::min(count(), first + perRow);
                for (int i = first; i < last; ++i) asked += askedWidth(i);
                fits = asked + (last - first - 1) * spacing() <= width;
            }
            if (fits) return perRow;
        }
        return 1;
    }

    std::vector<QLayoutItem*> items_;
};

}  // namespace

SegmentRow::SegmentRow(int margin, int spacing, QWidget* parent) : CardFrame(parent) {
    new SegmentLayout(margin, spacing, this);
}

void SegmentRow::addSegment(SegmentButton* segment, std::function<void()> clicked) {
    layout()->addWidget(segment);
    segments_.push_back(segment);
    connect(segment, &QAbstractButton::clicked, this, std::move(clicked));
}

void SegmentRow::highlightWhere(const std::function<bool(int index)>& chosen) {
    for (size_t i = 0; i < segments_.size(); ++i) segments_[i]->setHighlighted(chosen(int(i)));
}

QAbstractButton* SegmentRow::button(int index) const {
    return index >= 0 && size_t(index) < segments_.size() ? segments_[size_t(index)] : nullptr;
}

bool SegmentRow::isHighlighted(int index) const {
    return index >= 0 && size_t(index) < segments_.size() && segments_[size_t(index)]->highlighted();
}

}  // namespace qev
