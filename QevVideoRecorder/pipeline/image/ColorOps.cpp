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
    parallelFor(
        pool, img.height,
        [&](int b, int e) {
            for (int y = b; y < e; ++y) fn(img.row(y));
        },
        16);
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
            p[2] = uint8_t(unit(r[x]) * s + 0.5f), p[1] = uint8_t(unit(g[x]) * s + 0.5f),
            p[0] = uint8_t(unit(b[x]) * s + 0.5f);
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
    const Mat3 bradfordInv{0.9869929, -0.1470543, 0.1599627, 0.4323053, 0.5183603,
                           0.0492912, -0.0085287, 0.0400428, 0.9684867};
    const Mat3 toXYZ{0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522, 0.0721750, 0.0193339, 0.1191920, 0.9503041};
    const Mat3 fromXYZ{3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
                       0.0415560, 0.0556434,  -0.2040259, 1.0572252};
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
            float nr = row4(m.r, m.bias[0]), ng = row4(m.g, m.bias[1]), nb = row4(m.b, m.bias[2]),
                  na = row4(m.a, m.bias[3]);
            if (mask) {
                p[0] = uint8_t(roundHalfUp(ng * 255.0f));
                continue;
            }
            float s = na * 255.0f;
            p[3] = uint8_t(roundHalfUp(s));
            p[2] = uint8_t(roundHalfUp(nr * s)), p[1] = uint8_t(roundHalfUp(ng * s)),
            p[0] = uint8_t(roundHalfUp(nb * s));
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
    parallelFor(
        pool, h,
        [=](int b, int e) {
            for (int y = b; y < e; ++y) {
                uint8_t* __restrict d = img.row(y);
                const uint8_t* __restrict s = other.row(y);
                // Locals: byte stores could otherwise alias the closure's copies and keep this scalar.
                const size_t count = n;
                const uint16_t wk = k, wik = ik;
                for (size_t i = 0; i < count; ++i) d[i] = uint8_t(uint16_t(d[i] * wik + s[i] * wk + 128) >> 8);
            }
        },
        16);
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

// One step of the interpolation on 16-bit values: lo x (256 - w) + hi x w, rounded, in 1/256.
inline int32_t cubeLerp(int32_t lo, int32_t hi, int32_t w) { return (lo * (256 - w) + hi * w + 128) >> 8; }
}  // namespace

CubeTable::CubeTable(int dimension, const float* rgba, size_t floatCount) {
    size_t n = dimension >= 2 ? size_t(dimension) * size_t(dimension) * size_t(dimension) : 0;
    if (n == 0 || !rgba || floatCount < n * 4) return;
    dimension_ = dimension;
    auto value = [&](size_t i, size_t c) {  // c: 0 blue, 1 green, 2 red, 3 alpha (always 1)
        if (c == 3) return int16_t(kCubeOne);
        float v = std::clamp(rgba[i * 4 + (2 - c)], -8.0f, 8.0f);
        return int16_t(std::lround(v * kCubeOne));
    };
    // Each grid point with its red neighbour, channel by channel: the first step of the lookup
    // is then one 16-bit multiply-add. The last point's neighbour is never weighted.
    pairs_.assign(n * 8, 0);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 4; ++c) {
            pairs_[i * 8 + c * 2] = value(i, c);
            pairs_[i * 8 + c * 2 + 1] = i + 1 < n ? value(i + 1, c) : value(i, c);
        }
    for (int v = 0; v < 256; ++v) {
        // Fixed point with 16 fractional bits: position v x (N - 1) / 255 on the grid.
        int64_t pos = (int64_t(v) * (dimension - 1) * 65536 + 127) / 255;
        int32_t cell = int32_t(std::min<int64_t>(pos >> 16, dimension - 2));
        int32_t weight = int32_t((pos - (int64_t(cell) << 16) + 128) >> 8);  // 0..256
        weight_[size_t(v)] = weight;
        offsetR_[size_t(v)] = cell * 8;
        offsetG_[size_t(v)] = cell * dimension * 8;
        offsetB_[size_t(v)] = cell * dimension * dimension * 8;
        // The pair (256 - w, w) in two 16-bit halves, four times over: ready for a multiply-add.
        int32_t pair = int32_t((uint32_t(weight) << 16) | uint32_t(256 - weight));
        pair_[size_t(v)] = {pair, pair, pair, pair};
    }
}

uint32_t CubeTable::lookup(uint8_t r, uint8_t g, uint8_t b) const {
    if (empty()) return 0xff000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
    const int16_t* base = pairs_.data() + offsetR_[r] + offsetG_[g] + offsetB_[b];
    const ptrdiff_t stepG = ptrdiff_t(dimension_) * 8, stepB = stepG * dimension_;
    int32_t wr = weight_[r], wg = weight_[g], wb = weight_[b];
    uint32_t packed = 0;
    for (int c = 0; c < 4; ++c) {
        auto red = [&](ptrdiff_t at) { return cubeLerp(base[at + c * 2], base[at + c * 2 + 1], wr); };
        int32_t g0 = cubeLerp(red(0), red(stepG), wg);
        int32_t g1 = cubeLerp(red(stepB), red(stepB + stepG), wg);
        // The last step and the way down to a byte (>> 8, then + 8 >> 4) in one.
        int32_t v = (g0 * (256 - wb) + g1 * wb + 128 + 2048) >> 12;
        packed |= uint32_t(std::clamp(v, 0, 255)) << (8 * c);
    }
    return packed;
}

namespace {

// The lookup over rows of pixels. Opaque pixels take the vector paths; the others are looked up
// by their straight colour and premultiplied again. Every path computes the very steps of
// CubeTable::lookup, so they agree to the bit.
struct CubeLookup {
    const CubeTable& cube;
    const int16_t* table = cube.pairs();
    const ptrdiff_t stepG = ptrdiff_t(cube.dimension()) * 8, stepB = stepG * cube.dimension();

    const int16_t* cell(uint32_t R, uint32_t G, uint32_t B) const {
        return table + cube.offsetR(R) + cube.offsetG(G) + cube.offsetB(B);
    }

    void pixel(uint8_t* d, const uint8_t* s) const {
        uint32_t a = s[3];
        uint32_t R = s[2], G = s[1], B = s[0];
        if (a == 0) {
            std::memset(d, 0, 4);
            return;
        }
        if (a != 255) {  // straight colour for the lookup
            R = std::min<uint32_t>((R * 255 + a / 2) / a, 255);
            G = std::min<uint32_t>((G * 255 + a / 2) / a, 255);
            B = std::min<uint32_t>((B * 255 + a / 2) / a, 255);
        }
#if defined(__SSE2__)
        uint32_t packed = pixelSse2(R, G, B);
#else
        uint32_t packed = cube.lookup(uint8_t(R), uint8_t(G), uint8_t(B));
#endif
        if (a != 255) {
            uint32_t b8 = div255((packed & 0xff) * a), g8 = div255(((packed >> 8) & 0xff) * a);
            uint32_t r8 = div255(((packed >> 16) & 0xff) * a);
            packed = b8 | (g8 << 8) | (r8 << 16) | (a << 24);
        }
        std::memcpy(d, &packed, 4);
    }

#if defined(__SSE2__)
    // One pixel in 128-bit registers: the four channels side by side.
    uint32_t pixelSse2(uint32_t R, uint32_t G, uint32_t B) const {
        const int16_t* base = cell(R, G, B);
        const __m128i wr = _mm_load_si128(reinterpret_cast<const __m128i*>(cube.pair(R)));
        const __m128i wg = _mm_load_si128(reinterpret_cast<const __m128i*>(cube.pair(G)));
        const __m128i wb = _mm_load_si128(reinterpret_cast<const __m128i*>(cube.pair(B)));
        const __m128i half = _mm_set1_epi32(128), low = _mm_set1_epi32(0xffff);
        auto step = [&](__m128i pairs, __m128i w) {
            return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, w), half), 8);
        };
        auto load = [&](ptrdiff_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at)); };
        // Two results side by side as 16-bit pairs for the next multiply-add.
        auto pairUp = [&](__m128i lo, __m128i hi) {
            return _mm_or_si128(_mm_and_si128(lo, low), _mm_slli_epi32(hi, 16));
        };
        __m128i g0 = step(pairUp(step(load(0), wr), step(load(stepG), wr)), wg);
        __m128i g1 = step(pairUp(step(load(stepB), wr), step(load(stepB + stepG), wr)), wg);
        __m128i v = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairUp(g0, g1), wb), _mm_set1_epi32(128 + 2048)), 12);
        v = _mm_packs_epi32(v, v);
        v = _mm_packus_epi16(v, v);  // clamped bytes B, G, R, A
        return uint32_t(_mm_cvtsi128_si32(v));
    }
#endif

    void row(uint8_t* d, const uint8_t* s, int w) const {
#if defined(__x86_64__) && defined(__GNUC__)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) {
            int done = rowAvx2(d, s, w);
            d += size_t(done) * 4, s += size_t(done) * 4, w -= done;
        }
#endif
        for (int x = 0; x < w; ++x) pixel(d + size_t(x) * 4, s + size_t(x) * 4);
    }

#if defined(__x86_64__) && defined(__GNUC__)
    // Eight pixels a step, two at a time in the halves of the 256-bit registers. Every load is
    // a whole 16 bytes straight from the tables and no step shuffles across lanes until the
    // eight results are packed: the lookup is bound by arithmetic, not by the shuffle unit.
    // Returns how many pixels it did (a whole number of steps).
    __attribute__((target("avx2"))) int rowAvx2(uint8_t* d, const uint8_t* s, int w) const {
        // Macros, not lambdas: a lambda would not take on this function's instruction set.
#define QEV_BOTH(p0, p1)                                                                                   \
    _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))), \
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1)
#define QEV_STEP(pairs, wt) _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, wt), half), 8)
#define QEV_PAIR(lo, hi) _mm256_or_si256(_mm256_and_si256(lo, low), _mm256_slli_epi32(hi, 16))
        const __m256i half = _mm256_set1_epi32(128), last = _mm256_set1_epi32(128 + 2048);
        const __m256i low = _mm256_set1_epi32(0xffff), opaque = _mm256_set1_epi32(int32_t(0xff000000u));
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        int x = 0;
        for (; x + 8 <= w; x += 8, s += 32, d += 32) {
            __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
            if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(in, opaque), opaque)) != -1) {
                for (int i = 0; i < 8; ++i) pixel(d + i * 4, s + i * 4);
                continue;
            }
            __m256i v[4];
            for (int p = 0; p < 4; ++p) {
                const uint8_t* q = s + p * 8;
                const int16_t* b0 = cell(q[2], q[1], q[0]);
                const int16_t* b1 = cell(q[6], q[5], q[4]);
                const __m256i wr = QEV_BOTH(cube.pair(q[2]), cube.pair(q[6]));
                const __m256i wg = QEV_BOTH(cube.pair(q[1]), cube.pair(q[5]));
                const __m256i wb = QEV_BOTH(cube.pair(q[0]), cube.pair(q[4]));
                __m256i r00 = QEV_STEP(QEV_BOTH(b0, b1), wr);
                __m256i r01 = QEV_STEP(QEV_BOTH(b0 + stepG, b1 + stepG), wr);
                __m256i r10 = QEV_STEP(QEV_BOTH(b0 + stepB, b1 + stepB), wr);
                __m256i r11 = QEV_STEP(QEV_BOTH(b0 + stepB + stepG, b1 + stepB + stepG), wr);
                __m256i g0 = QEV_STEP(QEV_PAIR(r00, r01), wg), g1 = QEV_STEP(QEV_PAIR(r10, r11), wg);
                v[p] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(QEV_PAIR(g0, g1), wb), last), 12);
            }
            // Lanes hold pixels 0 2 4 6 and 1 3 5 7 after packing; the permutation restores the order.
            __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permutevar8x32_epi32(bytes, order));
        }
#undef QEV_BOTH
#undef QEV_STEP
#undef QEV_PAIR
        return x;
    }
#endif
};

}  // namespace

namespace {

// d = (s x (256 - k) + l x k + 128) >> 8, byte by byte; d may be s.
QEV_VECTOR_CLONES void mixRow(uint8_t* d, const uint8_t* s, const uint8_t* __restrict l, size_t count, uint16_t k) {
    const uint16_t ik = uint16_t(256 - k);
    for (size_t i = 0; i < count; ++i) d[i] = uint8_t(uint16_t(s[i] * ik + l[i] * k + 128) >> 8);
}

}  // namespace

void applyColorCube(ImageView dst, ConstImageView src, const CubeTable& cube, WorkerPool* pool, double amount) {
    if (cube.empty() || dst.empty() || src.empty() || dst.isMask() || src.isMask()) return;
    int w = std::min(dst.width, src.width), h = std::min(dst.height, src.height);
    const CubeLookup lookup{cube};
    // The mix in 1/256, as dissolve() makes it.
    const uint16_t k = uint16_t(std::lround(std::clamp(amount, 0.0, 1.0) * 256.0));
    parallelFor(
        pool, h,
        [&, w](int rb, int re) {
            thread_local std::vector<uint8_t> looked;
            if (k != 256) looked.resize(size_t(w) * 4);
            for (int y = rb; y < re; ++y) {
                if (k == 256) {
                    lookup.row(dst.row(y), src.row(y), w);
                    continue;
                }
                // The looked row while it is still in the cache, then mixed with the source.
                uint8_t* __restrict l = looked.data();
                lookup.row(l, src.row(y), w);
                mixRow(dst.row(y), src.row(y), l, size_t(w) * 4, k);
            }
        },
        16);
}

}  // namespace qev::raster
