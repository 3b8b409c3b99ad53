#pragma once

#include <QImage>
#include <QMargins>
#include <QRect>

class QPainter;

namespace qev {

// Blurs one 8-bit channel with three box blurs of `radius` in a row, close to a Gaussian.
void boxBlur(QImage& image, int radius);

// The soft shadow of a rounded shape: black at `opacity` times the shape's own fill,
// blurred with `radius` (a Gaussian of that standard deviation) and moved `offset` down.
// The blurred picture is kept until the shape's size or fill changes, so a view that
// repaints every frame only draws it.
class SoftShadow {
public:
    SoftShadow(qreal radius, qreal offset, qreal opacity, qreal cornerRadius);
    // The room the shadow takes around the shape: three deviations on every side, moved by
    // the offset.
    QMargins margins() const;
    // Draws the shadow of `shape` (in the painter's coordinates), whose fill has opacity `fill`.
    void paint(QPainter& painter, const QRect& shape, qreal fill = 1.0);

private:
    int reach() const;

    qreal radius_, offset_, opacity_, cornerRadius_;
    QImage image_;
    QSize madeFor_;
    qreal madeFill_ = -1;
};

}  // namespace qev
