#include "Resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace qev::raster {

namespace {

constexpr int kWeightBits = 14;
constexpr int kOne = 1 << kWeightBits;

// For each output pixel, the source pixels it draws from and their weights (summing to kOne).
struct Taps {
    std::vector<int> first;  // first source index of each output pixel
    std::vector<int> count;
    std::vector<int32_t> weight;  // `stride` weights per output pixel
    int stride = 0;
    // The same weights two by two in the halves of one word, ready for a 16-bit multiply-add:
    // `pairStride` = (stride + 1) / 2 words per output pixel, the odd one out paired with 0.
    std::vector<int32_t> pairs;
    int pairStride = 0;
};

// Bilinear weights of an enlargement followed by a Gaussian of `blur` output pixels (edges
// extended at the output's size): the weights of the source pixels each output pixel draws from
// through both, so that both take one pass and one rounding.
void blurredEnlargement(std::vector<double>& w, int& first, int& n, double outPos, int srcSize, double placeStart,
                        double placeSize, double scale, double blur) {
    const int radius = std::max(1, int(std::ceil(3.0 * blur)));
    const int lo = int(std::ceil(placeStart - 1e-9)), hi = int(std::floor(placeStart + placeSize + 1e-9)) - 1;
    auto bilinear = [&](int u, int& i0, double& f) {
        double c = (u + 0.5 - placeStart) / scale;
        double p = std::clamp(c - 0.5, 0.0, double(srcSize - 1));
        i0 = std::min(int(std::floor(p)), std::max(srcSize - 2, 0));
        f = srcSize > 1 ? p - i0 : 0.0;
    };
    double f = 0;
    bilinear(std::clamp(int(outPos) - radius, lo, hi), first, f);
    int last = first;
    double total = 0;
    for (int d = -radius; d <= radius; ++d) {
        double g = std::exp(-0.5 * d * d / (blur * blur));
        int i0 = 0;
        bilinear(std::clamp(int(outPos) + d, lo, hi), i0, f);
        size_t k = size_t(i0 - first);
        if (k + 1 >= w.size()) w.resize(k + 2, 0.0);
        w[k] += g * (1 - f);
        w[k + 1] += g * f;
        last = std::max(last, i0 + (srcSize > 1 ? 1 : 0));
        total += g;
    }
    n = last - first + 1;
    for (int k = 0; k < n; ++k) w[size_t(k)] /= total;
}

Taps makeTaps(int outFirst, int outCount, int srcSize, double placeStart, double placeSize, double blur = 0) {
    Taps t;
    double scale = placeSize / srcSize;  // output pixels per source pixel
    double support = scale >= 1 ? 2.0 : 1.0 / scale + 2.0;
    if (blur > 0) support += 2 * std::ceil(3.0 * blur) / scale + 1;
    t.stride = int(std::ceil(support)) + 1;
    t.first.resize(size_t(outCount));
    t.count.resize(size_t(outCount));
    t.weight.assign(size_t(outCount) * size_t(t.stride), 0);
    std::vector<double> w(size_t(t.stride));
    for (int i = 0; i < outCount; ++i) {
        double c = (outFirst + i + 0.5 - placeStart) / scale;  // centre in source pixels
        int first = 0, n = 0;
        std::fill(w.begin(), w.end(), 0.0);
        if (blur > 0) {
            blurredEnlargement(w, first, n, outFirst + i, srcSize, placeStart, placeSize, scale, blur);
            n = std::min(n, t.stride);
        } else if (scale >= 1) {
            double p = std::clamp(c - 0.5, 0.0, double(srcSize - 1));
            int i0 = std::min(int(std::floor(p)), std::max(srcSize - 2, 0));
            double f = p - i0;
            first = i0;
            n = srcSize > 1 ? 2 : 1;
            w[0] = 1 - f;
            if (n == 2) w[1] = f;
        } else {
            double half = 0.5 / scale;
            double a = std::max(c - half, 0.0), b = std::min(c + half, double(srcSize));
            if (b <= a) {  // centre beyond the picture: the nearest edge pixel
                first = std::clamp(int(std::floor(c)), 0, srcSize - 1);
                n = 1;
                w[0] = 1;
            } else {
                first = int(std::floor(a));
                int last = std::min(int(std::ceil(b)) - 1, srcSize - 1);
                n = std::min(last - first + 1, t.stride);
                for (int k = 0; k < n; ++k)
                    w[size_t(k)] = std::min(first + k + 1.0, b) - std::max(double(first + k), a);
            }
        }
        double total = 0;
        for (int k = 0; k < n; ++k) total += w[size_t(k)];
        int32_t sum = 0, big = 0;
        int32_t* out = &t.weight[size_t(i) * size_t(t.stride)];
        for (int k = 0; k < n; ++k) {
            out[k] = int32_t(std::lround(w[size_t(k)] / total * kOne));
            sum += out[k];
            if (out[k] > out[big]) big = k;
        }
        out[big] += kOne - sum;  // exact unit gain: flat areas stay exactly flat
        t.first[size_t(i)] = first;
        t.count[size_t(i)] = n;
    }
    t.pairStride = (t.stride + 1) / 2;
    t.pairs.assign(size_t(outCount) * size_t(t.pairStride), 0);
    for (int i = 0; i < outCount; ++i)
        for (int k = 0; k < t.stride; ++k) {
            uint32_t v = uint32_t(t.weight[size_t(i) * size_t(t.stride) + size_t(k)]) & 0xffff;
            t.pairs[size_t(i) * size_t(t.pairStride) + size_t(k / 2)] |= int32_t(k % 2 ? v << 16 : v);
        }
    return t;
}

#if defined(__SSE2__)
// One BGRA pixel of the horizontal pass: n source pixels from p, weights in pairs.
inline void horizontalPixel(uint16_t* m, const uint8_t* p, const int32_t* wp, int n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_set1_epi32(1 << 6);
    int k = 0;
    for (; k + 1 < n; k += 2) {  // two pixels a step: channel pairs times weight pairs
        __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4)), zero);
        __m128i pairs = _mm_unpacklo_epi16(px, _mm_srli_si128(px, 8));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi32(wp[k / 2])));
    }
    if (k < n) {  // the odd one: its weight is the low half, the high half is 0
        int32_t last;
        std::memcpy(&last, p + k * 4, 4);
        __m128i px = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(last), zero), zero);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_set1_epi32(wp[k / 2])));
    }
    acc = _mm_srai_epi32(acc, 7);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(m), _mm_packs_epi32(acc, acc));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// Two BGRA output pixels at once, one in each half of the 256-bit registers, by the very steps
// of horizontalPixel (so the same to the bit). Two pixels with different counts both take the
// larger, the extra weights being 0, unless that would read past the end of the row.
__attribute__((target("avx2"))) void horizontalRowAvx2(uint16_t* m, const uint8_t* s, const int* firsts,
                                                       const int* counts, const int32_t* pairs, size_t pairStride,
                                                       int w, int srcWidth) {
    const __m256i round = _mm256_set1_epi32(1 << 6);
    int x = 0;
    for (; x + 2 <= w; x += 2) {
        const int n = std::max(counts[x], counts[x + 1]);
        const uint8_t* p0 = s + size_t(firsts[x]) * 4;
        const uint8_t* p1 = s + size_t(firsts[x + 1]) * 4;
        const int32_t* w0 = pairs + size_t(x) * pairStride;
        const int32_t* w1 = w0 + pairStride;
        if (std::max(firsts[x], firsts[x + 1]) + n > srcWidth) {
            horizontalPixel(m + x * 4, p0, w0, counts[x]);
            horizontalPixel(m + x * 4 + 4, p1, w1, counts[x + 1]);
            continue;
        }
        __m256i acc = round;
        int k = 0;
        for (; k + 1 < n; k += 2) {
            __m128i both = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + k * 4)),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + k * 4)));
            __m256i px = _mm256_cvtepu8_epi16(both);
            __m256i wv = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(w0[k / 2])),
                                                 _mm_set1_epi32(w1[k / 2]), 1);
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpacklo_epi16(px, _mm256_srli_si256(px, 8)), wv));
        }
        if (k < n) {
            int32_t a, b;
            std::memcpy(&a, p0 + k * 4, 4);
            std::memcpy(&b, p1 + k * 4, 4);
            __m256i px = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)));
            __m256i wv = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(w0[k / 2])),
                                                 _mm_set1_epi32(w1[k / 2]), 1);
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpacklo_epi16(px, _mm256_srli_si256(px, 8)), wv));
        }
        acc = _mm256_srai_epi32(acc, 7);
        __m256i v = _mm256_permute4x64_epi64(_mm256_packs_epi32(acc, acc), 0x08);  // both results in the low half
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m + x * 4), _mm256_castsi256_si128(v));
    }
    if (x < w) horizontalPixel(m + x * 4, s + size_t(firsts[x]) * 4, pairs + size_t(x) * pairStride, counts[x]);
}
#endif

// One row of the horizontal pass: values x 2^7 (the weights' 14 bits less 7), so they fit in
// 16 signed bits for the vertical pass.
template <int Bpp>
void horizontalRow(uint16_t* m, const uint8_t* s, const Taps& tx, int w, [[maybe_unused]] int srcWidth) {
    // Locals: the vector stores may alias anything, and would make every field be read again.
    const int* firsts = tx.first.data();
    const int* counts = tx.count.data();
    const int32_t* weights = tx.weight.data();
    const size_t stride = size_t(tx.stride);
#if defined(__SSE2__)
    if constexpr (Bpp == 4) {
        const int32_t* pairs = tx.pairs.data();
        const size_t pairStride = size_t(tx.pairStride);
#if defined(__x86_64__) && defined(__GNUC__)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) {
            horizontalRowAvx2(m, s, firsts, counts, pairs, pairStride, w, srcWidth);
            return;
        }
#endif
        for (int x = 0; x < w; ++x)
            horizontalPixel(m + x * 4, s + size_t(firsts[x]) * 4, pairs + size_t(x) * pairStride, counts[x]);
        return;
    }
#endif
    for (int x = 0; x < w; ++x) {
        const int32_t* wt = weights + size_t(x) * stride;
        const uint8_t* p = s + size_t(firsts[x]) * Bpp;
        const int n = counts[x];
        int32_t acc[Bpp] = {};
        for (int k = 0; k < n; ++k)
            for (int c = 0; c < Bpp; ++c) acc[c] += wt[k] * p[k * Bpp + c];
        for (int c = 0; c < Bpp; ++c) m[x * Bpp + c] = uint16_t((acc[c] + (1 << 6)) >> 7);
    }
}

// One output row of the vertical pass: sum of n rows of the horizontal
// pass (values x 2^7) times their 14-bit weights, back to bytes. The sums stay below 2^31, so
// two rows at a time go through one signed 16-bit multiply-add.
template <int Bpp>
void verticalRow(uint8_t* __restrict d, const uint16_t* m0, size_t rowValues, const int32_t* wt, int n) {
    const size_t count = rowValues;
    size_t j = 0;
#if defined(__SSE2__)
    const __m128i round = _mm_set1_epi32(1 << 20);
    for (; j + 16 <= count; j += 16) {
        __m128i a0 = round, a1 = round, a2 = round, a3 = round;
        for (int k = 0; k < n; k += 2) {
            const uint16_t* r0 = m0 + size_t(k) * rowValues + j;
            bool pair = k + 1 < n;
            __m128i wv = _mm_set1_epi32(int32_t((uint32_t(pair ? wt[k + 1] : 0) << 16) | (uint32_t(wt[k]) & 0xffff)));
            __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
            __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 8));
            __m128i y0 = _mm_setzero_si128(), y1 = y0;
            if (pair) {
                y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + rowValues));
                y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + rowValues + 8));
            }
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(x0, y0), wv));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(x0, y0), wv));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(x1, y1), wv));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(x1, y1), wv));
        }
        __m128i lo = _mm_packs_epi32(_mm_srai_epi32(a0, 21), _mm_srai_epi32(a1, 21));
        __m128i hi = _mm_packs_epi32(_mm_srai_epi32(a2, 21), _mm_srai_epi32(a3, 21));
        __m128i v = _mm_packus_epi16(lo, hi);
        if constexpr (Bpp == 4) {  // keep premultiplied colour within alpha after rounding
            __m128i a = _mm_and_si128(v, _mm_set1_epi32(int32_t(0xff000000u)));
            a = _mm_or_si128(a, _mm_srli_epi32(a, 8));
            a = _mm_or_si128(a, _mm_srli_epi32(a, 16));
            v = _mm_min_epu8(v, a);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + j), v);
    }
#endif
    for (; j < count; j += Bpp) {
        for (int c = 0; c < Bpp; ++c) {
            uint32_t total = 1u << 20;
            for (int k = 0; k < n; ++k) total += uint32_t(wt[k]) * m0[size_t(k) * rowValues + j + size_t(c)];
            d[j + size_t(c)] = uint8_t(std::min<uint32_t>(total >> 21, 255));
        }
        if constexpr (Bpp == 4)
            d[j] = std::min(d[j], d[j + 3]), d[j + 1] = std::min(d[j + 1], d[j + 3]),
            d[j + 2] = std::min(d[j + 2], d[j + 3]);
    }
}

template <int Bpp>
void resampleBand(ImageView dst, const QRect& region, ConstImageView src, const Taps& tx, const Taps& ty, int rb,
                  int re) {
    // Source rows this band needs.
    int r0 = ty.first[size_t(rb)], r1 = r0;
    for (int i = rb; i < re; ++i) r1 = std::max(r1, ty.first[size_t(i)] + ty.count[size_t(i)]);
    int rows = r1 - r0, w = region.width();
    size_t rowValues = size_t(w) * Bpp;
    thread_local std::vector<uint16_t> mid;
    if (mid.size() < size_t(rows) * rowValues) mid.resize(size_t(rows) * rowValues);
    for (int r = 0; r < rows; ++r) horizontalRow<Bpp>(&mid[size_t(r) * rowValues], src.row(r0 + r), tx, w, src.width);
    for (int i = rb; i < re; ++i) {
        const int32_t* wt = &ty.weight[size_t(i) * size_t(ty.stride)];
        const uint16_t* m0 = &mid[size_t(ty.first[size_t(i)] - r0) * rowValues];
        verticalRow<Bpp>(dst.pixel(region.left(), region.top() + i), m0, rowValues, wt, ty.count[size_t(i)]);
    }
}

}  // namespace

void resampleInto(ImageView dst, const QRect& region, ConstImageView src, const QRectF& placement, WorkerPool* pool,
                  double blur) {
    if (dst.empty() || src.empty() || region.isEmpty() || dst.bytesPerPixel != src.bytesPerPixel) return;
    if (!(placement.width() > 0 && placement.height() > 0)) return;
    // Same size at a whole-pixel offset: a plain copy.
    if (blur <= 0 && placement.width() == src.width && placement.height() == src.height &&
        placement.x() == std::floor(placement.x()) && placement.y() == std::floor(placement.y())) {
        int ox = int(placement.x()), oy = int(placement.y());
        QRect s = region.translated(-ox, -oy).intersected(QRect(0, 0, src.width, src.height));
        parallelFor(
            pool, s.height(),
            [&](int b, int e) {
                for (int y = s.top() + b; y < s.top() + e; ++y)
                    std::memcpy(dst.pixel(s.left() + ox, y + oy), src.pixel(s.left(), y),
                                size_t(s.width()) * size_t(src.bytesPerPixel));
            },
            32);
        if (s == region.translated(-ox, -oy)) return;
    }
    Taps tx = makeTaps(region.left(), region.width(), src.width, placement.x(), placement.width(), blur);
    Taps ty = makeTaps(region.top(), region.height(), src.height, placement.y(), placement.height(), blur);
    parallelFor(
        pool, region.height(),
        [&](int b, int e) {
            if (src.bytesPerPixel == 4) {
                resampleBand<4>(dst, region, src, tx, ty, b, e);
            } else {
                resampleBand<1>(dst, region, src, tx, ty, b, e);
            }
        },
        32);
}

}  // namespace qev::raster
