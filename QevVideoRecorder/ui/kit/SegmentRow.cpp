#include "SegmentRow.h"

#include "ui/kit/Theme.h"

#include <QBoxLayout>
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

SegmentRow::SegmentRow(int margin, int spacing, QWidget* parent) : CardFrame(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(margin, margin, margin, margin);
    row->setSpacing(spacing);
}

void SegmentRow::addSegment(SegmentButton* segment, std::function<void()> clicked) {
    static_cast<QBoxLayout*>(layout())->addWidget(segment, 1);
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
