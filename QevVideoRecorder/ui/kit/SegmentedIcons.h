#pragma once

#include "SegmentRow.h"

#include <QString>
#include <QVariant>

#include <vector>

namespace qev {

// A row of icon buttons of which the ones whose value equals the selection are
// highlighted; a click reports the clicked item's value, also when it is selected already.
class SegmentedIcons : public SegmentRow {
    Q_OBJECT
public:
    struct Item {
        QVariant value;
        QString icon;
        QString help;
    };
    SegmentedIcons(std::vector<Item> items, const QVariant& selection, QWidget* parent = nullptr);

    void setSelection(const QVariant& selection);  // no signal
    const QVariant& selection() const { return selection_; }

signals:
    void selectionChanged(const QVariant& value);

private:
    std::vector<Item> items_;
    QVariant selection_;
};

}  // namespace qev
