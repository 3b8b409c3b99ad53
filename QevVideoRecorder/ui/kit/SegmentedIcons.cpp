#include "SegmentedIcons.h"

#include "Icons.h"
#include "Theme.h"

#include <QBoxLayout>
#include <QPainter>

namespace qev {

namespace {

class SegmentButton : public QAbstractButton {
public:
    SegmentButton(const QString& icon, QWidget* parent) : QAbstractButton(parent), icon_(icon) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(32);
        setFocusPolicy(Qt::NoFocus);
    }
    void setHighlighted(bool on) {
        if (on == highlighted_) return;
        highlighted_ = on;
        update();
    }
    bool highlighted() const { return highlighted_; }
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        fadeWhenDisabled(painter, *this);
        if (highlighted_) painter.fillPath(continuousRoundedRect(rect(), 8), Theme::white(0.12));
        const qreal side = Icons::sizeForFont(14);
        Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                     highlighted_ ? Theme::textPrimary() : Theme::textSecondary(), Icons::kMediumWeight);
    }

private:
    QString icon_;
    bool highlighted_ = false;
};

}  // namespace

SegmentedIcons::SegmentedIcons(std::vector<Item> items, const QVariant& selection, QWidget* parent)
    : CardFrame(parent), items_(std::move(items)), selection_(selection) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(4);
    for (size_t i = 0; i < items_.size(); ++i) {
        auto* button = new SegmentButton(items_[i].icon, this);
        button->setToolTip(items_[i].help);
        row->addWidget(button, 1);
        buttons_.push_back(button);
        connect(button, &QAbstractButton::clicked, this, [this, i] {
            setSelection(items_[i].value);
            emit selectionChanged(items_[i].value);
        });
    }
    setSelection(selection);
}

void SegmentedIcons::setSelection(const QVariant& selection) {
    selection_ = selection;
    for (size_t i = 0; i < buttons_.size(); ++i)
        static_cast<SegmentButton*>(buttons_[i])->setHighlighted(items_[i].value == selection_);
}

bool SegmentedIcons::isHighlighted(int index) const {
    return index >= 0 && size_t(index) < buttons_.size() && static_cast<SegmentButton*>(buttons_[index])->highlighted();
}

QAbstractButton* SegmentedIcons::button(int index) const {
    return index >= 0 && size_t(index) < buttons_.size() ? buttons_[index] : nullptr;
}

}  // namespace qev
