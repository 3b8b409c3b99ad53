#include "SegmentedText.h"

#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QPainter>

namespace qev {

namespace {

class TextSegment : public QAbstractButton {
public:
    TextSegment(const QString& title, QWidget* parent) : QAbstractButton(parent) {
        setText(title);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(26);
        setFocusPolicy(Qt::NoFocus);
    }
    void setHighlighted(bool on) {
        if (on == highlighted_) return;
        highlighted_ = on;
        update();
    }
    bool highlighted() const { return highlighted_; }
    QSize sizeHint() const override {
        return {QFontMetrics(uiFont(12, QFont::Medium)).horizontalAdvance(text()) + 12, 26};
    }
    QSize minimumSizeHint() const override { return {24, 26}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        fadeWhenDisabled(painter, *this);
        if (highlighted_) painter.fillPath(continuousRoundedRect(rect(), 6), Theme::white(0.12));
        painter.setFont(uiFont(12, QFont::Medium));
        painter.setPen(highlighted_ ? Theme::textPrimary() : Theme::textSecondary());
        const QString shown = painter.fontMetrics().elidedText(text(), Qt::ElideRight, width() - 4);
        painter.drawText(rect(), Qt::AlignCenter, shown);
    }

private:
    bool highlighted_ = false;
};

}  // namespace

SegmentedText::SegmentedText(const QStringList& titles, int selection, QWidget* parent) : CardFrame(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(2);
    for (int i = 0; i < titles.size(); ++i) {
        auto* segment = new TextSegment(titles[i], this);
        row->addWidget(segment, 1);
        buttons_.push_back(segment);
        connect(segment, &QAbstractButton::clicked, this, [this, i] {
            setSelection(i);
            emit selectionChanged(i);
        });
    }
    setSelection(selection);
}

void SegmentedText::setSelection(int index) {
    selection_ = index;
    for (size_t i = 0; i < buttons_.size(); ++i)
        static_cast<TextSegment*>(buttons_[i])->setHighlighted(int(i) == index);
}

QAbstractButton* SegmentedText::button(int index) const {
    return index >= 0 && size_t(index) < buttons_.size() ? buttons_[size_t(index)] : nullptr;
}

bool SegmentedText::isHighlighted(int index) const {
    return index >= 0 && size_t(index) < buttons_.size() &&
           static_cast<TextSegment*>(buttons_[size_t(index)])->highlighted();
}

}  // namespace qev
