#pragma once

#include "ContinuousSlider.h"
#include "ValueFormat.h"

#include <QString>
#include <QWidget>

#include <functional>

namespace qev {

class ValueText;

// A title, the formatted value at the right edge, and a slider below them.
class LabeledSlider : public QWidget {
    Q_OBJECT
public:
    using Format = std::function<QString(double)>;
    LabeledSlider(const QString& title, double value, double minimum, double maximum, Format format = formatPercent,
                  QWidget* parent = nullptr);

    void setValue(double value);  // no signal; the text follows even outside the range
    double value() const { return value_; }
    QString valueText() const;
    ContinuousSlider* slider() const { return slider_; }

signals:
    void valueChanged(double value);

private:
    double value_;
    Format format_;
    ValueText* valueLabel_;
    ContinuousSlider* slider_;
};

}  // namespace qev
