#pragma once

#include "ui/kit/SegmentRow.h"

#include <QStringList>

namespace qev {

// A row of text segments of which one is chosen (style, tile aspect, font weight …). The
// selection is the segment's index; the caller maps it to its own values.
class SegmentedText : public SegmentRow {
    Q_OBJECT
public:
    explicit SegmentedText(const QStringList& titles, int selection = 0, QWidget* parent = nullptr);

    void setSelection(int index);  // no signal; -1 highlights nothing
    int selection() const { return selection_; }
    // The title of segment `index` as its width lets it show (cut with "…" when it is short).
    QString shownTitle(int index) const;

signals:
    // On every click, also of the chosen segment.
    void selectionChanged(int index);

private:
    int selection_ = -1;
};

}  // namespace qev
