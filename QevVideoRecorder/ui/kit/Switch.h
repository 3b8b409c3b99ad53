#pragma once

#include <QAbstractButton>
#include <QEasingCurve>

class QVariantAnimation;

namespace qev {

// An on/off switch tinted with the accent colour.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

    // A click slides the knob over `milliseconds` along `curve`; by default it jumps. A
    // change made in code always jumps.
    void setClickAnimation(int milliseconds, const QEasingCurve& curve);
    int clickAnimationDuration() const { return clickMilliseconds_; }
    QEasingCurve clickAnimationCurve() const { return clickCurve_; }
    // Where the knob is drawn: 0 at the off end, 1 at the on end.
    qreal knobPosition() const { return knob_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    int clickMilliseconds_ = 0;
    QEasingCurve clickCurve_;
    qreal knob_ = 0;
    bool clicked_ = false;
    QVariantAnimation* slide_ = nullptr;
};

}  // namespace qev
