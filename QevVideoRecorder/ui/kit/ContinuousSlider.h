#pragma once

#include <QRectF>
#include <QWidget>

namespace qev {

// A slider without steps over a range of doubles, tinted with the accent colour.
class ContinuousSlider : public QWidget {
    Q_OBJECT
public:
    ContinuousSlider(double minimum, double maximum, QWidget* parent = nullptr);
    void setValue(double value);  // no signal
    double value() const { return value_; }
    QSize sizeHint() const override;

signals:
    void valueChanged(double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QRectF track() const;
    void setFromPosition(qreal x);

    double min_, max_, value_;
};

}  // namespace qev
