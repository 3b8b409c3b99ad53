#pragma once

// Small integer helpers shared by the pixel kernels (internal to the raster layer).

#include <cstdint>

namespace qev::raster {

// Rounds half up; for values that are not negative (per-pixel code: no library call).
inline long roundHalfUp(double v) { return long(v + 0.5); }
inline long roundHalfUp(float v) { return long(v + 0.5f); }

// x / 255 rounded to nearest, exact for 0 <= x <= 65535 + 255 * 128.
inline uint32_t div255(uint32_t x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}

// Premultiplied source-over of n BGRA pixels, the source first scaled by opacity o (0-255).
inline void sourceOverRow(uint8_t* d, const uint8_t* s, int n, uint32_t o) {
    for (int x = 0; x < n; ++x, d += 4, s += 4) {
        uint32_t b = s[0], g = s[1], r = s[2], a = s[3];
        if (o != 255) b = div255(b * o), g = div255(g * o), r = div255(r * o), a = div255(a * o);
        if (a == 255) {
            d[0] = uint8_t(b), d[1] = uint8_t(g), d[2] = uint8_t(r), d[3] = 255;
        } else if (a | b | g | r) {
            uint32_t ia = 255 - a;
            d[0] = uint8_t(b + div255(d[0] * ia));
            d[1] = uint8_t(g + div255(d[1] * ia));
            d[2] = uint8_t(r + div255(d[2] * ia));
            d[3] = uint8_t(a + div255(d[3] * ia));
        }
    }
}

}  // namespace qev::raster
