#include "ColorOps.h"
#include "RasterMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace qev::raster {

namespace {

void forRows(ImageView img, WorkerPool* pool, const std::function<void(uint8_t*)>& fn) {
    if (img.empty()) return;
    parallelFor(pool, img.height, [&](int b, int e) {
        for (int y = b; y < e; ++y) fn(img.row(y));
    }, 16);
}

// A mask value depends on nothing but its own byte: the row function run once over the 256
// values gives a table that stands for it exactly, at a fraction of the per-pixel cost.
template <typename F>
void throughTable(ImageView img, WorkerPool* pool, F&& rowFunction) {
    uint8_t table[256];
    for (int v = 0; v < 256; ++v) table[v] = uint8_t(v);
    rowFunction(table, 256);
    int w = img.width;
    forRows(img, pool, [&table, w](uint8_t* row) {
        for (int x = 0; x < w; ++x) row[x] = table[row[x]];
    });
}

// Runs a straight-colour float function over every pixel (r, g, b, a in 0..1; a is read only).
// Each row goes through float arrays so that the function's loop stays simple enough to vectorise.
template <typename F>
void straightColour(ImageView img, WorkerPool* pool, F f) {
    bool mask = img.isMask();
    static const auto reciprocal = [] {
        std::array<float, 256> t{};
        for (int a = 1; a < 256; ++a) t[size_t(a)] = 1.0f / float(a);
        return t;
    }();
    auto apply = [&](uint8_t* row, int w) {
        thread_local std::vector<float> buffer;
        buffer.resize(size_t(w) * 4);
        float* __restrict r = buffer.data();
        float* __restrict g = r + w;
        float* __restrict b = g + w;
        float* __restrict a = b + w;
        for (int x = 0; x < w; ++x) {
            if (mask) {
                r[x] = g[x] = b[x] = row[x] * (1.0f / 255.0f), a[x] = 1.0f;
                continue;
            }
            const uint8_t* p = row + size_t(x) * 4;
            float inv = reciprocal[p[3]];
            r[x] = p[2] * inv, g[x] = p[1] * inv, b[x] = p[0] * inv, a[x] = p[3] * (1.0f / 255.0f);
        }
        for (int x = 0; x < w; ++x) f(r[x], g[x], b[x], a[x]);
        for (int x = 0; x < w; ++x) {
            auto unit = [](float v) { return std::min(std::max(v, 0.0f), 1.0f); };
            if (mask) {
                row[x] = uint8_t(unit(g[x]) * 255.0f + 0.5f);
                continue;
            }
            uint8_t* p = row + size_t(x) * 4;
            float s = a[x] * 255.0f;
            p[2] = uint8_t(unit(r[x]) * s + 0.5f), p[1] = uint8_t(unit(g[x]) * s + 0.5f), p[0] = uint8_t(unit(b[x]) * s + 0.5f);
        }
    };
    if (mask) {
        throughTable(img, pool, apply);
        return;
    }
    int width = img.width;
    forRows(img, pool, [&, width](uint8_t* row) { apply(row, width); });
}

}  // namespace

void exposure(ImageView img, double ev, WorkerPool* pool) {
    double f = std::pow(2.0, ev);
    uint8_t table[256];
    for (int v = 0; v < 256; ++v) table[v] = uint8_t(std::min<long>(std::lround(v * f), 255));
    int w = img.width;
    bool mask = img.isMask();
    forRows(img, pool, [&, w](uint8_t* row) {
        if (mask) {
            for (int x = 0; x < w; ++x) row[x] = table[row[x]];
            return;
        }
        for (int x = 0; x < w; ++x) {
            uint8_t* p = row + size_t(x) * 4;
            uint8_t a = p[3];
            p[0] = std::min(table[p[0]], a), p[1] = std::min(table[p[1]], a), p[2] = std::min(table[p[2]], a);
        }
    });
}

void colorControls(ImageView img, double brightness, double contrast, double saturation, WorkerPool* pool) {
    float br = float(brightness), ct = float(contrast), sat = float(saturation);
    straightColour(img, pool, [=](float& r, float& g, float& b, float) {
        float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
        r = y + (r - y) * sat, g = y + (g - y) * sat, b = y + (b - y) * sat;
        r = (r + br - 0.5f) * ct + 0.5f;
        g = (g + br - 0.5f) * ct + 0.5f;
        b = (b + br - 0.5f) * ct + 0.5f;
    });
}

namespace {

using Mat3 = std::array<double, 9>;

Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[size_t(i * 3 + j)] += a[size_t(i * 3 + k)] * b[size_t(k * 3 + j)];
    return m;
}

std::array<double, 3> transform3(const Mat3& m, const std::array<double, 3>& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// XYZ (Y = 1) of the Planckian radiator at `kelvin` (Kim et al.'s approximation of the locus,
// held to 1667..25000 K).
std::array<double, 3> whiteOf(double kelvin) {
    double t = std::clamp(kelvin, 1667.0, 25000.0);
    double t1 = 1e3 / t, t2 = t1 * t1, t3 = t2 * t1;
    double x = t <= 4000 ? -0.2661239 * t3 - 0.2343589 * t2 + 0.8776956 * t1 + 0.179910
                         : -3.0258469 * t3 + 2.1070379 * t2 + 0.2226347 * t1 + 0.240390;
    double x2 = x * x, x3 = x2 * x;
    double y = t <= 2222   ? -1.1063814 * x3 - 1.34811020 * x2 + 2.18555832 * x - 0.20219683
               : t <= 4000 ? -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867
                           : 3.0817580 * x3 - 5.87338670 * x2 + 3.75112997 * x - 0.37001483;
    return {x / y, 1.0, (1 - x - y) / y};
}

float srgbToLinear(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }
float linearToSrgb(float v) { return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f; }

}  // namespace

void temperature(ImageView img, double neutralKelvin, double targetKelvin, WorkerPool* pool) {
    if (neutralKelvin == targetKelvin) return;
    const Mat3 bradford{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    const Mat3 bradfordInv{0.9869929, -0.1470543, 0.1599627, 0.4323053, 0.5183603, 0.0492912,
                           -0.0085287, 0.0400428, 0.9684867};
    const Mat3 toXYZ{0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522, 0.0721750, 0.0193339, 0.1191920, 0.9503041};
    const Mat3 fromXYZ{3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560,
                       0.0556434, -0.2040259, 1.0572252};
    auto src = transform3(bradford, whiteOf(targetKelvin));
    auto dst = transform3(bradford, whiteOf(neutralKelvin));
    Mat3 scale{dst[0] / src[0], 0, 0, 0, dst[1] / src[1], 0, 0, 0, dst[2] / src[2]};
    Mat3 m = mul(fromXYZ, mul(bradfordInv, mul(scale, mul(bradford, toXYZ))));
    float mf[9];
    for (int i = 0; i < 9; ++i) mf[i] = float(m[size_t(i)]);
    static const auto decode = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[size_t(i)] = srgbToLinear(i / 255.0f);
        return t;
    }();
    constexpr int kEncode = 4096;
    static const auto encode = [] {
        std::array<float, kEncode + 1> t{};
        for (int i = 0; i <= kEncode; ++i) t[size_t(i)] = linearToSrgb(float(i) / kEncode);
        return t;
    }();
    auto lin = [](float v) {  // straight sRGB 0..1 to linear through the byte table
        return decode[size_t(std::clamp(roundHalfUp(v * 255.0f), 0L, 255L))];
    };
    auto enc = [](float v) { return encode[size_t(roundHalfUp(std::clamp(v, 0.0f, 1.0f) * kEncode))]; };
    straightColour(img, pool, [&](float& r, float& g, float& b, float) {
        float lr = lin(r), lg = lin(g), lb = lin(b);
        r = enc(mf[0] * lr + mf[1] * lg + mf[2] * lb);
        g = enc(mf[3] * lr + mf[4] * lg + mf[5] * lb);
        b = enc(mf[6] * lr + mf[7] * lg + mf[8] * lb);
    });
}

void colorMatrix(ImageView img, const ColorMatrix& m, WorkerPool* pool) {
    if (img.empty()) return;
    bool mask = img.isMask();
    auto apply = [&](uint8_t* row, int w) {
        for (int x = 0; x < w; ++x) {
            float r, g, b, a;
            uint8_t* p = mask ? row + x : row + size_t(x) * 4;
            if (mask) {
                r = g = b = p[0] / 255.0f, a = 1.0f;
            } else if (p[3] == 0) {
                r = g = b = a = 0.0f;
            } else {
                float inv = 1.0f / p[3];
                r = p[2] * inv, g = p[1] * inv, b = p[0] * inv, a = p[3] / 255.0f;
            }
            auto row4 = [&](const std::array<float, 4>& k, float bias) {
                return std::clamp(k[0] * r + k[1] * g + k[2] * b + k[3] * a + bias, 0.0f, 1.0f);
            };
            float nr = row4(m.r, m.bias[0]), ng = row4(m.g, m.bias[1]), nb = row4(m.b, m.bias[2]), na = row4(m.a, m.bias[3]);
            if (mask) {
                p[0] = uint8_t(roundHalfUp(ng * 255.0f));
                continue;
            }
            float s = na * 255.0f;
            p[3] = uint8_t(roundHalfUp(s));
            p[2] = uint8_t(roundHalfUp(nr * s)), p[1] = uint8_t(roundHalfUp(ng * s)), p[0] = uint8_t(roundHalfUp(nb * s));
        }
    };
    if (mask) {
        throughTable(img, pool, apply);
        return;
    }
    int w = img.width;
    forRows(img, pool, [&](uint8_t* row) { apply(row, w); });
}

void multiplyAlpha(ImageView img, double opacity, WorkerPool* pool) {
    uint32_t o = uint32_t(std::lround(std::clamp(opacity, 0.0, 1.0) * 255.0));
    if (o == 255 || img.empty()) return;
    size_t n = size_t(img.width) * size_t(img.bytesPerPixel);
    forRows(img, pool, [n, o](uint8_t* row) {
        for (size_t i = 0; i < n; ++i) row[i] = uint8_t(div255(row[i] * o));
    });
}

void dissolve(ImageView img, ConstImageView other, double t, WorkerPool* pool) {
    if (img.empty() || other.empty() || img.bytesPerPixel != other.bytesPerPixel) return;
    // Weights in 1/256: 16-bit arithmetic that vectorises well.
    uint16_t k = uint16_t(std::lround(std::clamp(t, 0.0, 1.0) * 256.0)), ik = uint16_t(256 - k);
    int h = std::min(img.height, other.height);
    size_t n = size_t(std::min(img.width, other.width)) * size_t(img.bytesPerPixel);
    parallelFor(pool, h, [=](int b, int e) {
        for (int y = b; y < e; ++y) {
            uint8_t* __restrict d = img.row(y);
            const uint8_t* __restrict s = other.row(y);
            // Locals: byte stores could otherwise alias the closure's copies and keep this scalar.
            const size_t count = n;
            const uint16_t wk = k, wik = ik;
            for (size_t i = 0; i < count; ++i) d[i] = uint8_t(uint16_t(d[i] * wik + s[i] * wk + 128) >> 8);
        }
    }, 16);
}

void invert(ImageView img, WorkerPool* pool) {
    int w = img.width;
    bool mask = img.isMask();
    forRows(img, pool, [w, mask](uint8_t* row) {
        if (mask) {
            for (int x = 0; x < w; ++x) row[x] = uint8_t(255 - row[x]);
            return;
        }
        for (int x = 0; x < w; ++x) {
            uint8_t* p = row + size_t(x) * 4;
            p[0] = uint8_t(p[3] - p[0]), p[1] = uint8_t(p[3] - p[1]), p[2] = uint8_t(p[3] - p[2]);
        }
    });
}

// ---- colour cube ----

namespace {
constexpr int kCubeOne = 4080;  // 1.0 in the table: 255 x 16, so a result >> 4 is a byte
}

CubeTable::CubeTable(int dimension, const float* rgba, size_t floatCount) {
    size_t n = dimension >= 2 ? size_t(dimension) * size_t(dimension) * size_t(dimension) : 0;
    if (n == 0 || !rgba || floatCount < n * 4) return;
    dimension_ = dimension;
    // One spare entry so the paired load of the last grid point stays inside the table.
    entries_.assign((n + 1) * 4, 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 3; ++c) {
            float v = std::clamp(rgba[i * 4 + c], -8.0f, 8.0f);
            entries_[i * 4 + c] = int16_t(std::lround(v * kCubeOne));
        }
    for (int v = 0; v < 256; ++v) {
        // Fixed point with 16 fractional bits: position v x (N - 1) / 255 on the grid.
        int64_t pos = (int64_t(v) * (dimension - 1) * 65536 + 127) / 255;
        int32_t cell = int32_t(std::min<int64_t>(pos >> 16, dimension - 2));
        index_[size_t(v)] = cell;
        weight_[size_t(v)] = int32_t((pos - (int64_t(cell) << 16) + 128) >> 8);  // 0..256
        offsetR_[size_t(v)] = cell * 4;
        offsetG_[size_t(v)] = cell * dimension * 4;
        offsetB_[size_t(v)] = cell * dimension * dimension * 4;
        pair_[size_t(v)] = int32_t((uint32_t(weight_[size_t(v)]) << 16) | uint32_t(256 - weight_[size_t(v)]));
    }
}

// The lookup over rows of pixels; the table's steps are read once per row.
struct CubeLookup {
    const CubeTable& cube;
    const int16_t* table = cube.entries_.data();
    const ptrdiff_t stepG = ptrdiff_t(cube.dimension_) * 4, stepB = ptrdiff_t(cube.dimension_) * cube.dimension_ * 4;

    const int16_t* cell(uint32_t R, uint32_t G, uint32_t B) const {
        return table + cube.offsetR_[R] + cube.offsetG_[G] + cube.offsetB_[B];
    }

    void pixel(uint8_t* d, const uint8_t* s) const {
        uint32_t a = s[3];
        uint32_t R = s[2], G = s[1], B = s[0];
        if (a == 0) {
            d[0] = d[1] = d[2] = d[3] = 0;
            return;
        }
        if (a != 255) {  // straight colour for the lookup
            R = std::min<uint32_t>((R * 255 + a / 2) / a, 255);
            G = std::min<uint32_t>((G * 255 + a / 2) / a, 255);
            B = std::min<uint32_t>((B * 255 + a / 2) / a, 255);
        }
        const int16_t* base = cell(R, G, B);
        int32_t out[4];
#if defined(__SSE2__)
        const __m128i wr = _mm_set1_epi32(cube.pair_[R]);
        const __m128i wg = _mm_set1_epi32(cube.pair_[G]);
        const __m128i wb = _mm_set1_epi32(cube.pair_[B]);
        const __m128i half = _mm_set1_epi32(128);
        // Along red: each load holds the grid point and its red neighbour.
        auto alongRed = [&](const int16_t* p) {
            __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i pair = _mm_unpacklo_epi16(l, _mm_srli_si128(l, 8));
            return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pair, wr), half), 8);
        };
        auto lerp = [&](__m128i lo, __m128i hi, __m128i wt) {
            __m128i packed = _mm_packs_epi32(lo, hi);
            __m128i pair = _mm_unpacklo_epi16(packed, _mm_srli_si128(packed, 8));
            return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pair, wt), half), 8);
        };
        __m128i g0 = lerp(alongRed(base), alongRed(base + stepG), wg);
        __m128i g1 = lerp(alongRed(base + stepB), alongRed(base + stepB + stepG), wg);
        __m128i v = _mm_srai_epi32(_mm_add_epi32(lerp(g0, g1, wb), _mm_set1_epi32(8)), 4);
        v = _mm_packs_epi32(v, v);
        v = _mm_packus_epi16(v, v);  // clamped bytes R, G, B, 0
        uint32_t packed = uint32_t(_mm_cvtsi128_si32(v));
        if (a == 255) {
            uint32_t bgra = ((packed & 0xff) << 16) | (packed & 0xff00) | ((packed >> 16) & 0xff) | 0xff000000u;
            std::memcpy(d, &bgra, 4);
            return;
        }
        out[0] = int32_t(packed & 0xff) << 4, out[1] = int32_t((packed >> 8) & 0xff) << 4,
        out[2] = int32_t((packed >> 16) & 0xff) << 4;
#else
        const int32_t* weight = cube.weight_.data();
        int32_t fr = weight[R], fg = weight[G], fb = weight[B];
        auto at = [&](ptrdiff_t off, int c) { return int32_t(base[off + c]); };
        for (int c = 0; c < 3; ++c) {
            auto red = [&](ptrdiff_t off) { return (at(off, c) * (256 - fr) + at(off + 4, c) * fr + 128) >> 8; };
            int32_t g0 = (red(0) * (256 - fg) + red(stepG) * fg + 128) >> 8;
            int32_t g1 = (red(stepB) * (256 - fg) + red(stepB + stepG) * fg + 128) >> 8;
            out[c] = (g0 * (256 - fb) + g1 * fb + 128) >> 8;
        }
#endif
        uint32_t r8 = uint32_t(std::clamp((out[0] + 8) >> 4, 0, 255));
        uint32_t g8 = uint32_t(std::clamp((out[1] + 8) >> 4, 0, 255));
        uint32_t b8 = uint32_t(std::clamp((out[2] + 8) >> 4, 0, 255));
        if (a != 255) r8 = div255(r8 * a), g8 = div255(g8 * a), b8 = div255(b8 * a);
        d[0] = uint8_t(b8), d[1] = uint8_t(g8), d[2] = uint8_t(r8), d[3] = uint8_t(a);
    }

    void row(uint8_t* d, const uint8_t* s, int w) const {
#if defined(__x86_64__) && defined(__GNUC__)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) {
            rowAvx2(d, s, w);
            return;
        }
#endif
        for (int x = 0; x < w; ++x) pixel(d + size_t(x) * 4, s + size_t(x) * 4);
    }

#if defined(__x86_64__) && defined(__GNUC__)
    // Two opaque pixels at once, one in each half of the 256-bit registers: the very steps of
    // the 128-bit lookup, lane by lane, so the results are the same to the bit.
    __attribute__((target("avx2"))) void rowAvx2(uint8_t* d, const uint8_t* s, int w) const {
        // Macros, not lambdas: a lambda would not take on this function's instruction set.
#define QEV_BOTH(p0, p1)                                                                                   \
    _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))), \
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1)
#define QEV_WEIGHTS(w0, w1) _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(w0)), _mm_set1_epi32(w1), 1)
#define QEV_LERP(packed, wt)                                                                                 \
    _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(packed, _mm256_srli_si256(packed, 8)), \
                                                         wt),                                              \
                                       half),                                                              \
                      8)
        const __m256i half = _mm256_set1_epi32(128), eight = _mm256_set1_epi32(8);
        int x = 0;
        for (; x + 2 <= w; x += 2, s += 8, d += 8) {
            if ((s[3] & s[7]) != 255) {
                pixel(d, s), pixel(d + 4, s + 4);
                continue;
            }
            const int16_t* b0 = cell(s[2], s[1], s[0]);
            const int16_t* b1 = cell(s[6], s[5], s[4]);
            const __m256i wr = QEV_WEIGHTS(cube.pair_[s[2]], cube.pair_[s[6]]);
            const __m256i wg = QEV_WEIGHTS(cube.pair_[s[1]], cube.pair_[s[5]]);
            const __m256i wb = QEV_WEIGHTS(cube.pair_[s[0]], cube.pair_[s[4]]);
            // Along red: each load holds the grid point and its red neighbour.
            __m256i r00 = QEV_BOTH(b0, b1), r01 = QEV_BOTH(b0 + stepG, b1 + stepG);
            __m256i r10 = QEV_BOTH(b0 + stepB, b1 + stepB), r11 = QEV_BOTH(b0 + stepB + stepG, b1 + stepB + stepG);
            r00 = QEV_LERP(r00, wr), r01 = QEV_LERP(r01, wr), r10 = QEV_LERP(r10, wr), r11 = QEV_LERP(r11, wr);
            __m256i g0 = _mm256_packs_epi32(r00, r01), g1 = _mm256_packs_epi32(r10, r11);
            g0 = QEV_LERP(g0, wg), g1 = QEV_LERP(g1, wg);
            __m256i v = _mm256_packs_epi32(g0, g1);
            v = _mm256_srai_epi32(_mm256_add_epi32(QEV_LERP(v, wb), eight), 4);
            v = _mm256_packs_epi32(v, v);
            v = _mm256_packus_epi16(v, v);  // clamped bytes R, G, B, 0 in each half
            uint32_t p0 = uint32_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(v)));
            uint32_t p1 = uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(v, 1)));
            uint32_t out[2] = {((p0 & 0xff) << 16) | (p0 & 0xff00) | ((p0 >> 16) & 0xff) | 0xff000000u,
                               ((p1 & 0xff) << 16) | (p1 & 0xff00) | ((p1 >> 16) & 0xff) | 0xff000000u};
            std::memcpy(d, out, 8);
        }
        if (x < w) pixel(d, s);
#undef QEV_BOTH
#undef QEV_WEIGHTS
#undef QEV_LERP
    }
#endif
};

void applyColorCube(ImageView dst, ConstImageView src, const CubeTable& cube, WorkerPool* pool) {
    if (cube.empty() || dst.empty() || src.empty() || dst.isMask() || src.isMask()) return;
    int w = std::min(dst.width, src.width), h = std::min(dst.height, src.height);
    const CubeLookup lookup{cube};
    parallelFor(pool, h, [&, w](int rb, int re) {
        for (int y = rb; y < re; ++y) lookup.row(dst.row(y), src.row(y), w);
    }, 16);
}

}  // namespace qev::raster
