/*
 * Small helpers for image tests build BGRA or Gray8 PixelBuffers filled with one value, then read
 * and write single pixels through bytesPerRow. They also wrap buffers as raster ImageViews and
 * compare two pixels by their largest channel difference. EXPECT_PX_NEAR uses that comparison and
 * prints the actual pixel when it fails.
 */
#pragma once

#include "pipeline/image/ImageView.h"
#include "platform/PixelBuffer.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qev::test {

// BGRA bytes of one pixel.
using Px = std::array<int, 4>;

// Each row starts at y times bytesPerRow, so any row padding past w times 4 bytes is left as
// created; channels are written in B, G, R, A order.
inline PixelBufferRef bgra(int w, int h, Px fill = {0, 0, 0, 0}) {
    auto b = PixelBuffer::create(PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) b->data()[y * b->bytesPerRow() + x * 4 + c] = uint8_t(fill[size_t(c)]);
    return b;
}

inline PixelBufferRef gray(int w, int h, int fill = 0) {
    auto b = PixelBuffer::create(PixelFormat::Gray8, w, h);
    // Only the first w bytes of each row are filled; the fill value is cut to its low byte.
    for (int y = 0; y < h; ++y) std::memset(b->data() + y * b->bytesPerRow(), fill, size_t(w));
    return b;
}

// Assumes 4 bytes per pixel, so it fits BGRA buffers; Gray8 buffers use g8 and setG8.
inline Px at(const PixelBuffer& b, int x, int y) {
    const uint8_t* p = b.data() + y * b.bytesPerRow() + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

inline void set(PixelBuffer& b, int x, int y, Px v) {
    uint8_t* p = b.data() + y * b.bytesPerRow() + x * 4;
    for (int c = 0; c < 4; ++c) p[c] = uint8_t(v[size_t(c)]);
}

inline int g8(const PixelBuffer& b, int x, int y) { return b.data()[y * b.bytesPerRow() + x]; }
inline void setG8(PixelBuffer& b, int x, int y, int v) { b.data()[y * b.bytesPerRow() + x] = uint8_t(v); }

inline raster::ImageView view(const PixelBufferRef& b) { return raster::ImageView::of(*b); }

// Max channel difference between two pixels.
inline int diff(Px a, Px b) {
    int d = 0;
    // For {0,0,255,255} against {0,0,250,255} this gives 5, which a tolerance of 5 accepts.
    for (size_t c = 0; c < 4; ++c) d = std::max(d, std::abs(a[c] - b[c]));
    return d;
}

}  // namespace qev::test

#define EXPECT_PX_NEAR(actual, expected, tol)                 \
    EXPECT_LE(::qev::test::diff((actual), (expected)), (tol)) \
        << "got " << (actual)[0] << "," << (actual)[1] << "," << (actual)[2] << "," << (actual)[3]
