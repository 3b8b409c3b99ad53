/*
 * Draws a soft shadow under a rounded shape. The mask is rendered at half size with a margin of
 * three radii, blurred by three horizontal and vertical box-blur rounds, and scaled back up. The
 * result is cached until the shape's size or fill changes. margins reports how far the shadow
 * reaches past the shape: less above and more below, by the vertical offset.
 */
#include "SoftShadow.h"

#include "Theme.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qev {

void boxBlur(QImage& image, int radius) {
    if (radius <= 0) return;
    const int w = image.width(), h = image.height();
    // Each pass writes back into the image in place, so the original row or column is first copied
    // into this buffer.
    std::vector<int> line(size_t(std::max(w, h)));
    auto pass = [&](bool horizontal) {
        const int n = horizontal ? w : h, count = horizontal ? h : w;
        for (int k = 0; k < count; ++k) {
            auto at = [&](int i) -> uchar& { return horizontal ? image.scanLine(k)[i] : image.scanLine(i)[k]; };
            for (int i = 0; i < n; ++i) line[size_t(i)] = at(i);
            int sum = 0;
            const int window = 2 * radius + 1;
            // Pixels outside the image count as zero, and the sum is always divided by the full
            // window, so the edges fade towards transparent.
            for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < n) ? line[size_t(i)] : 0;
            for (int i = 0; i < n; ++i) {
                at(i) = uchar(sum / window);
                // The window slides one pixel at a time: the value leaving on the left is
                // subtracted and the value entering on the right is added.
                const int out = i - radius, in = i + radius + 1;
                if (out >= 0) sum -= line[size_t(out)];
                if (in < n) sum += line[size_t(in)];
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
}

SoftShadow::SoftShadow(qreal radius, qreal offset, qreal opacity, qreal cornerRadius)
    : radius_(radius), offset_(offset), opacity_(opacity), cornerRadius_(cornerRadius) {}

// Three radii hold nearly all of a Gaussian with that spread.
int SoftShadow::reach() const { return int(std::ceil(radius_ * 3)); }

QMargins SoftShadow::margins() const {
    const int pad = reach(), down = int(std::lround(offset_));
    // Example: radius 4 and offset 2 give a reach of 12 and margins of 12 left, 10 top, 12 right
    // and 14 bottom.
    return {pad, std::max(0, pad - down), pad, pad + down};
}

void SoftShadow::paint(QPainter& painter, const QRect& shape, qreal fill) {
    if (shape.isEmpty() || fill <= 0) return;
    // Blurred at half size, then kept at full size.
    const int pad = reach();
    const qreal scale = 0.5;
    // The cache depends only on size and fill, so moving the shape reuses the image.
    if (madeFor_ != shape.size() || madeFill_ != fill) {
        const QSize sizeAtScale(int(std::ceil((shape.width() + 2 * pad) * scale)),
                                int(std::ceil((shape.height() + 2 * pad) * scale)));
        QImage alpha(sizeAtScale, QImage::Format_Alpha8);
        alpha.fill(0);
        {
            QPainter p(&alpha);
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(scale, scale);
            p.fillPath(continuousRoundedRect(QRectF(pad, pad, shape.width(), shape.height()), cornerRadius_),
                       Theme::black(std::clamp(opacity_ * fill, 0.0, 1.0)));
        }
        // Three box blurs of width w make a Gaussian of variance (w² − 1) / 4.
        const qreal sigma = radius_ * scale;
        // Solving (w² − 1) / 4 = σ² with w = 2r + 1 gives r = (√(4σ² + 1) − 1) / 2; radius 8 gives
        // σ 4 and r = (√65 − 1) / 2 ≈ 3.53, rounded to 4.
        boxBlur(alpha, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
        image_ = alpha.scaled(shape.width() + 2 * pad, shape.height() + 2 * pad, Qt::IgnoreAspectRatio,
                              Qt::SmoothTransformation);
        madeFor_ = shape.size();
        madeFill_ = fill;
    }
    // The image starts a reach up and left of the shape and is moved down by the rounded offset.
    painter.drawImage(QPoint(shape.left() - pad, shape.top() - pad + int(std::lround(offset_))), image_);
}

}  // namespace qev
