#pragma once

#include "settings/AvatarStyle.h"

#include <QAbstractButton>
#include <QWidget>

#include <vector>

namespace qev {

// A 2 × 2 grid of small rectangles for choosing one corner of the picture.
class CornerGrid : public QWidget {
    Q_OBJECT
public:
    using Corner = AvatarStyle::Corner;
    explicit CornerGrid(Corner corner, QWidget* parent = nullptr);
    void setCorner(Corner corner);  // no signal
    Corner corner() const { return corner_; }
    QAbstractButton* cell(Corner corner) const;

signals:
    void cornerChanged(Corner corner);  // on every click, also of the chosen corner

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Corner corner_;
    std::vector<QAbstractButton*> cells_;
};

}  // namespace qev
