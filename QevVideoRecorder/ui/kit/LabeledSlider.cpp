/*
 * Builds a row with a title and a right-aligned readout above a ContinuousSlider, and ValueText
 * draws the readout. A drag runs through one connection that stores the value, reformats the
 * readout with the format function and re-emits the value as valueChanged. setValue writes the
 * slider, the stored value and the readout straight from the caller's number.
 */
#include "LabeledSlider.h"

#include "PlainLabel.h"
#include "TabularText.h"
#include "Theme.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>

#include <cmath>

namespace qev {

// One line of text with digits of equal width, right-aligned: a value that runs while a
// slider is dragged keeps its place.
class ValueText : public QWidget {
public:
    ValueText(const QString& text, const QFont& font, const QColor& color) : text_(text), color_(color) {
        setFont(font);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setText(const QString& text) {
        // Equal text returns early, so a value that repeats during a drag causes no relayout or
        // repaint.
        if (text == text_) return;
        text_ = text;
        // The size hint follows the text, so the layout must be told to ask for it again.
        updateGeometry();
        update();
    }
    const QString& text() const { return text_; }
    QSize sizeHint() const override {
        return {int(std::ceil(tabularTextWidth(font(), text_))), int(std::ceil(QFontMetricsF(font()).height()))};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(color_);
        const QFontMetricsF metrics(font());
        // Starts the text its own measured width from the right edge, which right-aligns it.
        const qreal x = width() - tabularTextWidth(font(), text_);
        // The baseline sits one ascent below the top of a line-high band centred vertically.
        drawTabularText(painter, QPointF(x, (height() - metrics.height()) / 2 + metrics.ascent()), font(), text_);
    }

private:
    QString text_;
    QColor color_;
};

LabeledSlider::LabeledSlider(const QString& title, double value, double minimum, double maximum, Format format,
                             QWidget* parent)
    : QWidget(parent), value_(value), format_(format ? std::move(format) : Format(formatPercent)) {
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(8);
    top->addWidget(plainLabel(title, uiFont(12, QFont::Medium), Theme::textPrimary()));
    top->addStretch(1);
    valueLabel_ = new ValueText(format_(value_), uiFont(11), Theme::textSecondary());
    top->addWidget(valueLabel_, 0, Qt::AlignVCenter);
    slider_ = new ContinuousSlider(minimum, maximum);
    slider_->setValue(value_);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addLayout(top);
    column->addWidget(slider_);
    connect(slider_, &ContinuousSlider::valueChanged, this, [this](double v) {
        value_ = v;
        valueLabel_->setText(format_(v));
        emit valueChanged(v);
    });
}

void LabeledSlider::setValue(double value) {
    // The readout is formatted from the argument, not read back from the slider.
    value_ = value;
    slider_->setValue(value);
    valueLabel_->setText(format_(value));
}

// Returns the last formatted string, whichever path set it.
QString LabeledSlider::valueText() const { return valueLabel_->text(); }

}  // namespace qev
