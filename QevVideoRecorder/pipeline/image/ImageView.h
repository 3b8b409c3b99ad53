#pragma once

#include "platform/PixelBuffer.h"

#include <QImage>
#include <QRect>

#include <cstdint>

namespace qev::raster {

// A window onto pixels owned elsewhere (a PixelBuffer, a QImage): BGRA premultiplied sRGB
// (4 bytes a pixel) or an 8-bit mask (1 byte a pixel). Coordinates are pixels with the
// origin at the top-left corner and y growing downwards, as the memory is laid out.
struct ImageView {
    uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;         // bytes from one row to the next
    int bytesPerPixel = 4;  // 4: BGRA, 1: mask

    static ImageView of(PixelBuffer& buffer);  // BGRA or Gray8 buffers
    static ImageView of(QImage& image);        // ARGB32_Premultiplied, Alpha8 or Grayscale8

    bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
    bool isMask() const { return bytesPerPixel == 1; }
    QRect bounds() const { return QRect(0, 0, width, height); }
    uint8_t* row(int y) const { return data + ptrdiff_t(y) * stride; }
    uint8_t* pixel(int x, int y) const { return row(y) + ptrdiff_t(x) * bytesPerPixel; }
    // The part inside `r` (clipped to the view); empty when they do not meet.
    ImageView sub(const QRect& r) const;
    // A QImage that paints straight into these pixels (no copy); valid while the pixels are.
    QImage qimage() const;
};

// Read-only form; an ImageView converts to it.
struct ConstImageView {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    int bytesPerPixel = 4;

    ConstImageView() = default;
    ConstImageView(const ImageView& v)  // NOLINT: a writable view is also a readable one
        : data(v.data), width(v.width), height(v.height), stride(v.stride), bytesPerPixel(v.bytesPerPixel) {}
    static ConstImageView of(const PixelBuffer& buffer);
    static ConstImageView of(const QImage& image);

    bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
    bool isMask() const { return bytesPerPixel == 1; }
    QRect bounds() const { return QRect(0, 0, width, height); }
    const uint8_t* row(int y) const { return data + ptrdiff_t(y) * stride; }
    const uint8_t* pixel(int x, int y) const { return row(y) + ptrdiff_t(x) * bytesPerPixel; }
    ConstImageView sub(const QRect& r) const;
};

// A colour with straight (not premultiplied) sRGB components from 0 to 1.
struct Color {
    float r = 0, g = 0, b = 0, a = 1;
};

// The four bytes B, G, R, A of `c` premultiplied and rounded.
uint32_t packPremultiplied(const Color& c);

// Converts between the layout's bottom-up drawing coordinates (origin at the bottom-left corner,
// y growing upwards) and the top-down pixel coordinates of a picture `height` rows high.
// The conversion is its own inverse.
QRectF flipRect(const QRectF& r, double height);

}  // namespace qev::raster
