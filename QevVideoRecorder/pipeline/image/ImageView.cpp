/*
 * Builds views onto the pixel memory of PixelBuffers and QImages without copying, taking the bytes
 * per pixel from the format and leaving the view empty for formats it cannot address. sub narrows
 * a view by moving its data pointer while keeping its stride. Also packs straight colours into
 * premultiplied pixel words and flips rectangles between bottom-up and top-down coordinates.
 */
#include "ImageView.h"

#include <algorithm>
#include <cmath>

namespace qev::raster {

ImageView ImageView::of(PixelBuffer& buffer) {
    ImageView v;
    // NV12 is planar and has no single pixel stride, so it gets an empty view. Every other buffer
    // format is given 1 byte a pixel unless it is BGRA.
    if (buffer.format() == PixelFormat::NV12) return v;
    v.data = buffer.data();
    v.width = buffer.width();
    v.height = buffer.height();
    v.stride = buffer.bytesPerRow();
    v.bytesPerPixel = buffer.format() == PixelFormat::BGRA ? 4 : 1;
    return v;
}

namespace {
// Bytes a pixel of the QImage formats a view can stand on; 0 for any other format.
int bytesPerPixelOf(QImage::Format format) {
    switch (format) {
    case QImage::Format_ARGB32_Premultiplied: return 4;
    case QImage::Format_Alpha8:
    case QImage::Format_Grayscale8: return 1;
    default: return 0;
    }
}
}  // namespace

ImageView ImageView::of(QImage& image) {
    ImageView v;
    int bpp = bytesPerPixelOf(image.format());
    if (bpp == 0) return v;
    v.data = image.bits();
    v.width = image.width();
    v.height = image.height();
    v.stride = int(image.bytesPerLine());
    v.bytesPerPixel = bpp;
    return v;
}

// The const_cast only shares the code. The result is a read-only view, so nothing writes through
// it.
ConstImageView ConstImageView::of(const PixelBuffer& buffer) { return ImageView::of(const_cast<PixelBuffer&>(buffer)); }

ConstImageView ConstImageView::of(const QImage& image) {
    ConstImageView v;
    int bpp = bytesPerPixelOf(image.format());
    if (bpp == 0) return v;
    v.data = image.constBits();  // no detach
    v.width = image.width();
    v.height = image.height();
    v.stride = int(image.bytesPerLine());
    v.bytesPerPixel = bpp;
    return v;
}

template <typename View>
static View subOf(const View& v, const QRect& r) {
    // Clipping keeps the moved pointer inside the pixels. A result with no area gets null data, so
    // empty() reports it.
    QRect c = r.intersected(QRect(0, 0, v.width, v.height));
    View out = v;
    if (c.isEmpty()) {
        out.data = nullptr;
        out.width = out.height = 0;
        return out;
    }
    // The offset is computed in ptrdiff_t so that large pictures do not overflow int.
    out.data = v.data + ptrdiff_t(c.y()) * v.stride + ptrdiff_t(c.x()) * v.bytesPerPixel;
    out.width = c.width();
    out.height = c.height();
    return out;
}

ImageView ImageView::sub(const QRect& r) const { return subOf(*this, r); }
ConstImageView ConstImageView::sub(const QRect& r) const { return subOf(*this, r); }

QImage ImageView::qimage() const {
    if (empty()) return QImage();
    // Every 1-byte view becomes Alpha8, even one made from a Grayscale8 image.
    return QImage(data, width, height, stride,
                  bytesPerPixel == 4 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_Alpha8);
}

uint32_t packPremultiplied(const Color& c) {
    auto q = [](float v) { return uint32_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    float a = std::clamp(c.a, 0.0f, 1.0f);
    uint32_t A = q(a);
    // Each colour channel is capped at alpha after rounding, keeping the premultiplied rule that
    // no channel exceeds alpha. Example: r = 1, a = 0.5 gives A = lround(127.5) = 128 and R = 128.
    uint32_t R = std::min(q(c.r * a), A), G = std::min(q(c.g * a), A), B = std::min(q(c.b * a), A);
    // Stored as a word on a little-endian machine, the bytes lie in memory as B, G, R, A.
    return B | (G << 8) | (R << 16) | (A << 24);
}

QRectF flipRect(const QRectF& r, double height) {
    // Example: y = 10 and height 20 in a picture 100 rows high gives y = 70; applying the flip
    // again gives 10.
    return QRectF(r.x(), height - r.y() - r.height(), r.width(), r.height());
}

}  // namespace qev::raster
