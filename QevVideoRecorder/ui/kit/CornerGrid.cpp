/*
 * Shows four small cells in a 2 × 2 grid, one per picture corner, and keeps the chosen one tinted
 * with the accent colour. A click on a cell first updates the tint through setCorner and then
 * emits cornerChanged, even when that corner was already chosen. setCorner alone never emits.
 * cells_ holds the cells in the order of the local `order` array, and both setCorner and cell()
 * look a cell up by the corner's integer value.
 */
#include "CornerGrid.h"

#include "Theme.h"

#include <QGridLayout>
#include <QPainter>

namespace qev {

namespace {

class CornerCell : public QAbstractButton {
public:
    // Cells never take focus, so a click leaves the keyboard focus where it was.
    explicit CornerCell(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(30, 20);
        setFocusPolicy(Qt::NoFocus);
    }
    void setChosen(bool on) {
        // An unchanged state skips the repaint.
        if (on == chosen_) return;
        chosen_ = on;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        fadeWhenDisabled(painter, *this);
        painter.fillPath(continuousRoundedRect(rect(), 6), chosen_ ? Theme::accent() : Theme::white(0.08));
    }

private:
    bool chosen_ = false;
};

}  // namespace

CornerGrid::CornerGrid(Corner corner, QWidget* parent) : QWidget(parent), corner_(corner) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setSpacing(4);
    const Corner order[] = {Corner::topLeft, Corner::topRight, Corner::bottomLeft, Corner::bottomRight};
    for (int i = 0; i < 4; ++i) {
        auto* cell = new CornerCell(this);
        // i runs 0..3 and lands at (row i / 2, column i % 2): 0 → (0,0), 1 → (0,1), 2 → (1,0), 3 →
        // (1,1).
        grid->addWidget(cell, i / 2, i % 2);
        cells_.push_back(cell);
        const Corner c = order[i];
        // The corner is captured by value, so each cell keeps its own corner.
        connect(cell, &QAbstractButton::clicked, this, [this, c] {
            setCorner(c);
            emit cornerChanged(c);
        });
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCorner(corner);
}

void CornerGrid::setCorner(Corner corner) {
    corner_ = corner;
    // Exactly one cell, the one at index int(corner), is marked chosen; every other cell is
    // cleared.
    for (int i = 0; i < 4; ++i) static_cast<CornerCell*>(cells_[size_t(i)])->setChosen(int(corner) == i);
}

QAbstractButton* CornerGrid::cell(Corner corner) const { return cells_[size_t(int(corner))]; }

void CornerGrid::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(rect(), 10), Theme::black(0.35));
}

}  // namespace qev
