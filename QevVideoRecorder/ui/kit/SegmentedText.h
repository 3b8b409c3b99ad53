#pragma once

#include "ui/kit/CardFrame.h"

#include <QAbstractButton>
#include <QStringList>

#include <vector>

namespace qev {

// A row of text segments of which one is chosen (style, tile aspect, font weight …). The
// selection is the segment's index; the caller maps it to its own values.
class SegmentedText : public CardFrame {
    Q_OBJECT
public:
    explicit SegmentedText(const QStringList& titles, int selection = 0, QWidget* parent = nullptr);

    void setSelection(int index);  // no signal; -1 highlights nothing
    int selection() const { return selection_; }
    int count() const { return int(buttons_.size()); }
    QAbstractButton* button(int index) const;
    bool isHighlighted(int index) const;

signals:
    // On every click, also of the chosen segment.
    void selectionChanged(int index);

private:
    std::vector<QAbstractButton*> buttons_;
    int selection_ = -1;
};

}  // namespace qev
