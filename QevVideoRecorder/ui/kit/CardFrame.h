#pragma once

#include <QWidget>

namespace qev {

// A container drawn in the card look behind its children. It adds no padding.
class CardFrame : public QWidget {
public:
    explicit CardFrame(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace qev
