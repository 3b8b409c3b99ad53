#pragma once

// Small integer helpers shared by the pixel kernels (internal to the raster layer).

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Loops written for the vectoriser that gain much from AVX2 are built for it and for plain
// x86-64 both; the loader picks one per machine (GCC function multiversioning).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__AVX2__)
#define QEV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QEV_VECTOR_CLONES
#endif

namespace qev::raster {

// Rounds half up; for values that are not negative (per-pixel code: no library call).
inline long roundHalfUp(double v) { return long(v + 0.5); }
inline long roundHalfUp(float v) { return long(v + 0.5f); }

// x / 255 rounded to nearest, exact for 0 <= x <= 65535 + 255 * 128.
inline uint32_t div255(uint32_t x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}

// Premultiplied source-over of n BGRA pixels, the source first scaled by opacity o (0-255):
// d = s + d x (255 - alpha of s) / 255, exactly rounded. An opaque source pixel replaces, a clear
// one leaves the destination as it was.
inline void sourceOverRow(uint8_t* d, const uint8_t* s, int n, uint32_t o) {
    int x = 0;
#if defined(__SSE2__)
    // Four pixels a step in 16-bit lanes; x / 255 as ((x + 128) + ((x + 128) >> 8)) >> 8 stays
    // within 16 bits for every product of two bytes.
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128), full = _mm_set1_epi16(255);
    const __m128i opacity = _mm_set1_epi16(int16_t(o));
    auto div255v = [&](__m128i v) {
        v = _mm_add_epi16(v, half);
        return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);
    };
    auto over = [&](__m128i sv, __m128i dv) {
        if (o != 255) sv = div255v(_mm_mullo_epi16(sv, opacity));
        __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(sv, 0xff), 0xff);
        return _mm_add_epi16(sv, div255v(_mm_mullo_epi16(dv, _mm_sub_epi16(full, alpha))));
    };
    for (; x + 4 <= n; x += 4, d += 16, s += 16) {
        __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(sv, zero)) == 0xffff) continue;  // all four clear: nothing to draw
        if (o == 255 && (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_srli_epi32(sv, 24), _mm_set1_epi32(255))) == 0xffff)) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), sv);  // all four opaque
            continue;
        }
        __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        __m128i lo = over(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(dv, zero));
        __m128i hi = over(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(dv, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; x < n; ++x, d += 4, s += 4) {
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
