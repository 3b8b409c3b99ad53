/*
 * Builds one 32 px icon segment per item, with the item's help as its tooltip. A click stores that
 * item's value as the selection, highlights the matching segments and emits the value. Every
 * segment whose value equals the selection is highlighted, so items sharing a value light up
 * together.
 */
#include "SegmentedIcons.h"

#include "Icons.h"

#include <QPainter>

namespace qev {

namespace {

class IconSegment : public SegmentButton {
public:
    IconSegment(const QString& icon, QWidget* parent) : SegmentButton(32, 8, parent), icon_(icon) {}
    // The same fixed hint for every segment lets the row give them equal widths.
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintContent(QPainter& painter, const QColor& color) override {
        const qreal side = Icons::sizeForFont(14);
        Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), color,
                     Icons::kMediumWeight);
    }

private:
    QString icon_;
};

}  // namespace

SegmentedIcons::SegmentedIcons(std::vector<Item> items, const QVariant& selection, QWidget* parent)
    : SegmentRow(4, 4, parent), items_(std::move(items)), selection_(selection) {
    for (size_t i = 0; i < items_.size(); ++i) {
        auto* segment = new IconSegment(items_[i].icon, this);
        segment->setToolTip(items_[i].help);
        addSegment(segment, [this, i] {
            // The index stays valid because items_ is filled only by the constructor and never
            // changes afterwards.
            setSelection(items_[i].value);
            emit selectionChanged(items_[i].value);
        });
    }
    // Runs once all segments exist so their highlight matches; a selection that equals no item's
    // value leaves every segment unhighlighted.
    setSelection(selection);
}

void SegmentedIcons::setSelection(const QVariant& selection) {
    selection_ = selection;
    highlightWhere([this](int i) { return items_[size_t(i)].value == selection_; });
}

}  // namespace qev
