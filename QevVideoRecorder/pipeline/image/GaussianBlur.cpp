#include "GaussianBlur.h"
#include "Raster.h"
#include "RasterMath.h"
#include "Resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qev::raster {

namespace {

constexpr double kBoxFrom = 3.0;     // sigmas from here use the box passes
constexpr double kReduceFrom = 6.0;  // sigmas from here blur a reduced copy

// Box widths (odd) of three passes whose combined variance is closest to sigma^2.
std::vector<int> boxWidths(double sigma, int passes = 3) {
    double ideal = std::sqrt(12.0 * sigma * sigma / passes + 1.0);
    int wl = int(std::floor(ideal));
    if (wl % 2 == 0) --wl;
    int wu = wl + 2;
    double m = (12.0 * sigma * sigma - passes * wl * wl - 4.0 * passes * wl - 3.0 * passes) / (-4.0 * wl - 4.0);
    int mi = int(std::lround(m));
    std::vector<int> w;
    for (int i = 0; i < passes; ++i) w.push_back(i < mi ? wl : wu);
    return w;
}

// One horizontal box pass over a row of n pixels of bpp bytes: out[x] = mean of in[x-r..x+r]
// with the edge pixels repeated. `pad` is scratch of (n + 2r) pixels.
void boxRow(uint8_t* out, const uint8_t* in, int n, int bpp, int r, std::vector<uint8_t>& pad) {
    size_t px = size_t(bpp);
    pad.resize(size_t(n + 2 * r) * px);
    for (int i = 0; i < r; ++i) std::memcpy(&pad[size_t(i) * px], in, px);
    std::memcpy(&pad[size_t(r) * px], in, size_t(n) * px);
    for (int i = 0; i < r; ++i) std::memcpy(&pad[size_t(r + n + i) * px], in + size_t(n - 1) * px, px);
    uint32_t width = uint32_t(2 * r + 1);
    uint32_t mult = uint32_t((uint64_t(1) << 24) / width);
    for (int c = 0; c < bpp; ++c) {
        uint32_t sum = 0;
        for (int i = 0; i < int(width); ++i) sum += pad[size_t(i) * px + size_t(c)];
        const uint8_t* lead = &pad[size_t(width) * px + size_t(c)];
        const uint8_t* tail = &pad[size_t(c)];
        uint8_t* o = out + c;
        for (int x = 0; x < n; ++x) {
            o[size_t(x) * px] = uint8_t(std::min<uint64_t>((uint64_t(sum) * mult + (1u << 23)) >> 24, 255));
            if (x + 1 < n) sum += lead[size_t(x) * px] - tail[size_t(x) * px];
        }
    }
}

// One vertical box pass over the byte columns [c0, c1) of all rows.
void boxColumns(ImageView out, ConstImageView in, int c0, int c1, int r) {
    int h = in.height, n = c1 - c0;
    uint32_t width = uint32_t(2 * r + 1);
    uint32_t mult = uint32_t((uint64_t(1) << 24) / width);
    std::vector<uint32_t> sum(size_t(n), 0);
    auto rowAt = [&](int y) { return in.row(std::clamp(y, 0, h - 1)) + c0; };
    for (int y = -r; y <= r; ++y) {
        const uint8_t* s = rowAt(y);
        for (int i = 0; i < n; ++i) sum[size_t(i)] += s[i];
    }
    for (int y = 0; y < h; ++y) {
        uint8_t* o = out.row(y) + c0;
        for (int i = 0; i < n; ++i)
            o[i] = uint8_t(std::min<uint64_t>((uint64_t(sum[size_t(i)]) * mult + (1u << 23)) >> 24, 255));
        const uint8_t* add = rowAt(y + r + 1);
        const uint8_t* sub = rowAt(y - r);
        for (int i = 0; i < n; ++i) sum[size_t(i)] += uint32_t(add[i]) - uint32_t(sub[i]);
    }
}

std::vector<int32_t> gaussianTaps(double sigma, int& radius) {
    radius = std::max(1, int(std::ceil(3.0 * sigma)));
    std::vector<double> w(size_t(2 * radius + 1));
    double total = 0;
    for (int i = -radius; i <= radius; ++i) total += w[size_t(i + radius)] = std::exp(-0.5 * i * i / (sigma * sigma));
    std::vector<int32_t> taps(w.size());
    int32_t sum = 0;
    for (size_t i = 0; i < w.size(); ++i) sum += taps[i] = int32_t(std::lround(w[i] / total * 4096));
    taps[size_t(radius)] += 4096 - sum;  // exact unit gain
    return taps;
}

// The taps fit in 16 bits and the sums in 32: widening 16-bit multiplies the compiler
// vectorises. The taps are symmetric, so the values at equal distances are added first and
// each pair takes one multiply.
// Built twice, for AVX2 and for any x86-64 (chosen when the program loads): without SSE4.1 the
// 32-bit multiplies of these loops take several instructions each.
QEV_VECTOR_CLONES void convolveRow(uint8_t* out, const uint8_t* in, int n, int bpp, const std::vector<int32_t>& taps,
                                   int r) {
    thread_local std::vector<int16_t> pad;
    thread_local std::vector<int32_t> acc;
    size_t px = size_t(bpp), count = size_t(n) * px;
    pad.resize(size_t(n + 2 * r) * px);
    acc.resize(count);
    int16_t* __restrict p = pad.data();
    for (int i = 0; i < r; ++i)
        for (size_t c = 0; c < px; ++c)
            p[size_t(i) * px + c] = in[c], p[size_t(r + n + i) * px + c] = in[count - px + c];
    for (size_t i = 0; i < count; ++i) p[size_t(r) * px + i] = in[i];
    int32_t* __restrict a = acc.data();
    const int16_t* __restrict centre = p + size_t(r) * px;
    const int16_t middle = int16_t(taps[size_t(r)]);
    for (size_t i = 0; i < count; ++i) a[i] = 2048 + int32_t(middle) * centre[i];
    for (int k = 0; k < r; ++k) {
        const int16_t t = int16_t(taps[size_t(k)]);
        const int16_t* __restrict lo = p + size_t(k) * px;
        const int16_t* __restrict hi = p + size_t(2 * r - k) * px;
        for (size_t i = 0; i < count; ++i) a[i] += int32_t(t) * int16_t(lo[i] + hi[i]);
    }
    for (size_t i = 0; i < count; ++i) out[i] = uint8_t(std::clamp(a[i] >> 12, 0, 255));
}

QEV_VECTOR_CLONES void convolveColumns(ImageView out, ConstImageView in, int c0, int c1,
                                       const std::vector<int32_t>& taps, int r) {
    int h = in.height;
    const size_t n = size_t(c1 - c0);
    thread_local std::vector<int32_t> acc;
    acc.resize(n);
    int32_t* __restrict a = acc.data();
    const int16_t middle = int16_t(taps[size_t(r)]);
    for (int y = 0; y < h; ++y) {
        const uint8_t* __restrict centre = in.row(y) + c0;
        for (size_t i = 0; i < n; ++i) a[i] = 2048 + int32_t(middle) * int16_t(centre[i]);
        for (int k = 1; k <= r; ++k) {
            const uint8_t* __restrict above = in.row(std::max(y - k, 0)) + c0;
            const uint8_t* __restrict below = in.row(std::min(y + k, h - 1)) + c0;
            const int16_t t = int16_t(taps[size_t(r - k)]);
            for (size_t i = 0; i < n; ++i) a[i] += int32_t(t) * int16_t(above[i] + below[i]);
        }
        uint8_t* __restrict o = out.row(y) + c0;
        for (size_t i = 0; i < n; ++i) o[i] = uint8_t(std::clamp(a[i] >> 12, 0, 255));
    }
}

// Splits the byte columns of a row into bands for the vertical passes.
void columnBands(WorkerPool* pool, int rowBytes, const std::function<void(int, int)>& fn) {
    constexpr int kChunk = 256;  // long enough loops, short enough to keep the sums in the L1 cache
    int chunks = (rowBytes + kChunk - 1) / kChunk;
    parallelFor(
        pool, chunks, [&](int b, int e) { fn(b * kChunk, std::min(e * kChunk, rowBytes)); }, 2);
}

}  // namespace

void gaussianBlur(ImageView dst, ConstImageView src, double sigma, WorkerPool* pool) {
    if (dst.empty() || src.empty() || dst.width != src.width || dst.height != src.height ||
        dst.bytesPerPixel != src.bytesPerPixel)
        return;
    int w = src.width, bpp = src.bytesPerPixel, rowBytes = w * bpp;
    if (!(sigma > 0.01)) {
        if (dst.data != src.data) drawAt(dst, src, QPoint(0, 0));
        return;
    }
    if (sigma >= kReduceFrom) {
        // A wide Gaussian has no fine detail: blur a copy reduced by f (area average) and
        // enlarge it again (bilinear). Reducing and enlarging add a variance of about f^2 / 4
        // full-size pixels, which the blur of the copy leaves out.
        int f = std::clamp(int(sigma / 3.0), 2, 8);
        int sw = (w + f - 1) / f, sh = (src.height + f - 1) / f;
        double reduced = std::sqrt(std::max(sigma * sigma / (f * f) - 0.25, 0.01));
        ImageView small = scratch(3, sw, sh, src.isMask());
        if (small.empty()) return;
        // Exactly f to one in both directions; the last reduced row and column reach past the
        // picture and repeat its edge.
        resampleInto(small, small.bounds(), src, QRectF(0, 0, double(w) / f, double(src.height) / f), pool);
        gaussianBlur(small, small, reduced, pool);
        resampleInto(dst, dst.bounds(), small, QRectF(0, 0, double(sw) * f, double(sh) * f), pool);
        return;
    }
    ImageView tmp = scratch(5, w, src.height, src.isMask());
    if (tmp.empty()) return;
    if (sigma < kBoxFrom) {
        int r = 0;
        auto taps = gaussianTaps(sigma, r);
        parallelFor(
            pool, src.height,
            [&](int b, int e) {
                for (int y = b; y < e; ++y) convolveRow(tmp.row(y), src.row(y), w, bpp, taps, r);
            },
            16);
        columnBands(pool, rowBytes, [&](int c0, int c1) { convolveColumns(dst, tmp, c0, c1, taps, r); });
        return;
    }
    auto widths = boxWidths(sigma);
    parallelFor(
        pool, src.height,
        [&](int b, int e) {
            std::vector<uint8_t> pad, a(static_cast<size_t>(rowBytes)), c(static_cast<size_t>(rowBytes));
            for (int y = b; y < e; ++y) {
                boxRow(a.data(), src.row(y), w, bpp, (widths[0] - 1) / 2, pad);
                boxRow(c.data(), a.data(), w, bpp, (widths[1] - 1) / 2, pad);
                boxRow(tmp.row(y), c.data(), w, bpp, (widths[2] - 1) / 2, pad);
            }
        },
        16);
    columnBands(pool, rowBytes, [&](int c0, int c1) {
        boxColumns(dst, tmp, c0, c1, (widths[0] - 1) / 2);
        boxColumns(tmp, dst, c0, c1, (widths[1] - 1) / 2);
        boxColumns(dst, tmp, c0, c1, (widths[2] - 1) / 2);
    });
}

void weightedBlur(ImageView dst, ConstImageView src, ConstImageView weight, double sigma, WorkerPool* pool) {
    // v x 255 / d rounded and held to a byte, for every weight d and value v: no division per pixel.
    static const std::vector<uint8_t> quotients = [] {
        std::vector<uint8_t> t(256 * 256, 0);
        for (uint32_t d = 1; d < 256; ++d)
            for (uint32_t v = 0; v < 256; ++v) t[d * 256 + v] = uint8_t(std::min<uint32_t>((v * 255 + d / 2) / d, 255));
        return t;
    }();
    if (dst.empty() || src.empty() || weight.empty() || src.isMask() || !weight.isMask() || dst.width != src.width ||
        dst.height != src.height || weight.width != src.width || weight.height != src.height)
        return;
    int w = src.width, h = src.height;
    ImageView weighted = scratch(4, w, h, false);
    ImageView blurredWeight = scratch(4, w, h, true);
    if (weighted.empty() || blurredWeight.empty()) return;
    parallelFor(
        pool, h,
        [&](int b, int e) {
            for (int y = b; y < e; ++y) {
                const uint8_t* s = src.row(y);
                const uint8_t* k = weight.row(y);
                uint8_t* o = weighted.row(y);
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c) o[x * 4 + c] = uint8_t(div255(s[x * 4 + c] * k[x]));
            }
        },
        16);
    gaussianBlur(weighted, weighted, sigma, pool);
    gaussianBlur(blurredWeight, weight, sigma, pool);
    parallelFor(
        pool, h,
        [&](int b, int e) {
            for (int y = b; y < e; ++y) {
                const uint8_t* s = weighted.row(y);
                const uint8_t* k = blurredWeight.row(y);
                uint8_t* o = dst.row(y);
                for (int x = 0; x < w; ++x) {
                    uint32_t d = k[x];
                    if (d == 0) {
                        std::memset(o + x * 4, 0, 4);
                        continue;
                    }
                    const uint8_t* q = &quotients[size_t(d) * 256];
                    uint8_t a = q[s[x * 4 + 3]];
                    o[x * 4 + 3] = a;
                    for (int c = 0; c < 3; ++c) o[x * 4 + c] = std::min(q[s[x * 4 + c]], a);
                }
            }
        },
        16);
}

}  // namespace qev::raster

namespace qev::raster {

namespace {

// Sampled Gaussian taps of `sigma`, normalised, from -radius to radius.
std::vector<float> floatTaps(double sigma, int& radius) {
    radius = std::max(1, int(std::ceil(3.0 * sigma)));
    std::vector<float> taps(size_t(2 * radius + 1));
    double total = 0;
    for (int i = -radius; i <= radius; ++i) total += std::exp(-0.5 * i * i / (sigma * sigma));
    for (int i = -radius; i <= radius; ++i)
        taps[size_t(i + radius)] = float(std::exp(-0.5 * i * i / (sigma * sigma)) / total);
    return taps;
}

// Block sums of one band of block rows: for each block, the weighted channels B, G, R, A and the
// weight, each divided by the block's pixel count (blocks at the right and bottom edges may be
// smaller). `weights` maps a mask byte to its weight (0 to 255) four times over, in 16-bit lanes.
void blockSums(float* out, ConstImageView src, ConstImageView mask, int block, int by0, int by1, int sw,
               const uint64_t* weights) {
    const int w = src.width, h = src.height;
    thread_local std::vector<uint32_t> kept;
    std::vector<uint32_t>& acc = kept;
    acc.resize(size_t(sw) * 5);
    for (int by = by0; by < by1; ++by) {
        std::fill(acc.begin(), acc.end(), 0u);
        const int y0 = by * block, y1 = std::min(y0 + block, h);
        for (int y = y0; y < y1; ++y) {
            const uint8_t* s = src.row(y);
            const uint8_t* m = mask.row(y);
            for (int bx = 0; bx < sw; ++bx) {
                const int x0 = bx * block, x1 = std::min(x0 + block, w);
                uint32_t* a = &acc[size_t(bx) * 5];
                int x = x0;
                uint32_t weightSum = 0;
#if defined(__SSE2__)
                // Two pixels a step: channels times their pixel's weight, summed in 32 bits.
                const __m128i zero = _mm_setzero_si128();
                __m128i sum = zero;
                for (; x + 2 <= x1; x += 2) {
                    const uint64_t w0 = weights[m[x]], w1 = weights[m[x + 1]];
                    weightSum += uint32_t(w0 & 0xffff) + uint32_t(w1 & 0xffff);
                    __m128i px =
                        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + size_t(x) * 4)), zero);
                    __m128i wt = _mm_unpacklo_epi64(_mm_cvtsi64_si128(int64_t(w0)), _mm_cvtsi64_si128(int64_t(w1)));
                    __m128i p = _mm_mullo_epi16(px, wt);  // at most 255 x 255: exact as unsigned 16 bits
                    sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_unpacklo_epi16(p, zero), _mm_unpackhi_epi16(p, zero)));
                }
                alignas(16) uint32_t part[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(part), sum);
                for (int c = 0; c < 4; ++c) a[c] += part[c];
#endif
                for (; x < x1; ++x) {
                    const uint32_t k = uint32_t(weights[m[x]] & 0xffff);
                    for (int c = 0; c < 4; ++c) a[c] += s[size_t(x) * 4 + size_t(c)] * k;
                    weightSum += k;
                }
                a[4] += weightSum;
            }
        }
        float* o = out + size_t(by) * size_t(sw) * 5;
        for (int bx = 0; bx < sw; ++bx) {
            const int count = (std::min(bx * block + block, w) - bx * block) * (y1 - y0);
            const float scale = 1.0f / float(count);
            for (int c = 0; c < 5; ++c) o[bx * 5 + c] = float(acc[size_t(bx) * 5 + size_t(c)]) * scale;
        }
    }
}

// The enlargement (bilinear, from the centres of the blocks) of the reduced picture `ratio`
// (four floats a block: B, G, R, A) with `src` blended over it through the mask, straight into
// dst, row by row: where the mask is white the enlargement is not even made.
void enlargeBehind(ImageView dst, ConstImageView src, ConstImageView mask, const float* ratio, int sw, int sh,
                   int block, WorkerPool* pool) {
    const int w = dst.width, h = dst.height;
    // Per column: the left block and the weight pair (256 - f, f) of it and its right neighbour,
    // four times over for a 16-bit multiply-add.
    std::vector<int32_t> first(static_cast<size_t>(w));
    std::vector<int32_t> pairs(size_t(w) * 4);
    for (int x = 0; x < w; ++x) {
        double p = std::clamp((x + 0.5) / block - 0.5, 0.0, double(sw - 1));
        int i = std::min(int(p), sw - 1);
        int f = int(std::lround((p - i) * 256));
        first[size_t(x)] = i;
        for (int k = 0; k < 4; ++k) pairs[size_t(x) * 4 + size_t(k)] = int32_t((uint32_t(f) << 16) | uint32_t(256 - f));
    }
    uint64_t spread[256];  // a mask byte four times over in 16-bit lanes
    for (int m = 0; m < 256; ++m) spread[m] = uint64_t(m) * 0x0001000100010001ull;
    parallelFor(
        pool, h,
        [&](int b, int e) {
            // One row between two block rows, x 16, each block beside its right neighbour channel
            // by channel (B, B', G, G', R, R', A, A'); the last block beside itself.
            thread_local std::vector<int16_t> kept;
            std::vector<int16_t>& between = kept;
            between.resize(size_t(sw) * 8);
            for (int y = b; y < e; ++y) {
                double p = std::clamp((y + 0.5) / block - 0.5, 0.0, double(sh - 1));
                int j = std::min(int(p), sh - 1), j1 = std::min(j + 1, sh - 1);
                float fy = float(p - j);
                const float* r0 = ratio + size_t(j) * size_t(sw) * 4;
                const float* r1 = ratio + size_t(j1) * size_t(sw) * 4;
                for (int i = 0; i < sw; ++i) {
                    int n = std::min(i + 1, sw - 1);
                    for (int c = 0; c < 4; ++c) {
                        float v0 = r0[i * 4 + c] + (r1[i * 4 + c] - r0[i * 4 + c]) * fy;
                        float v1 = r0[n * 4 + c] + (r1[n * 4 + c] - r0[n * 4 + c]) * fy;
                        between[size_t(i) * 8 + size_t(c) * 2] = int16_t(v0 * 16 + 0.5f);
                        between[size_t(i) * 8 + size_t(c) * 2 + 1] = int16_t(v1 * 16 + 0.5f);
                    }
                }
                // Locals: the stores below may alias anything, and would make every field be read again.
                const uint8_t* m = mask.row(y);
                const uint8_t* s = src.row(y);
                uint8_t* d = dst.row(y);
                const int32_t* firsts = first.data();
                const int32_t* weights = pairs.data();
                const int16_t* row = between.data();
                int x = 0;
#if defined(__SSE2__)
                const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(2048);
                const __m128i half = _mm_set1_epi16(128), full = _mm_set1_epi16(255);
                for (; x + 2 <= w; x += 2) {
                    const uint32_t k0 = m[x], k1 = m[x + 1];
                    if ((k0 & k1) == 255) {  // the person: the picture as it is
                        std::memcpy(d + size_t(x) * 4, s + size_t(x) * 4, 8);
                        continue;
                    }
                    auto backdrop = [&](int at) {
                        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + size_t(firsts[at]) * 8));
                        __m128i wt = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + size_t(at) * 4));
                        return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(v, wt), round), 12);
                    };
                    __m128i bg = _mm_packs_epi32(backdrop(x), backdrop(x + 1));  // two pixels, 16 bits a channel
                    if ((k0 | k1) != 0) {
                        __m128i px = _mm_unpacklo_epi8(
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + size_t(x) * 4)), zero);
                        __m128i k = _mm_unpacklo_epi64(_mm_cvtsi64_si128(int64_t(spread[k0])),
                                                       _mm_cvtsi64_si128(int64_t(spread[k1])));
                        __m128i v = _mm_add_epi16(_mm_mullo_epi16(px, k), _mm_mullo_epi16(bg, _mm_sub_epi16(full, k)));
                        v = _mm_add_epi16(v, half);
                        bg = _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);  // / 255, rounded
                    }
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + size_t(x) * 4), _mm_packus_epi16(bg, bg));
                }
#endif
                for (; x < w; ++x) {
                    const uint32_t k = m[x];
                    const int16_t* v = row + size_t(firsts[x]) * 8;
                    const int32_t f = weights[size_t(x) * 4] >> 16;
                    for (int c = 0; c < 4; ++c) {
                        int32_t bg = std::clamp((v[c * 2] * (256 - f) + v[c * 2 + 1] * f + 2048) >> 12, 0, 255);
                        d[size_t(x) * 4 + size_t(c)] =
                            uint8_t(div255(s[size_t(x) * 4 + size_t(c)] * k + uint32_t(bg) * (255 - k)));
                    }
                }
            }
        },
        16);
}

}  // namespace

void blurBehindMask(ImageView dst, ConstImageView src, ConstImageView mask, double sigma, double maskedWeight,
                    WorkerPool* pool) {
    if (dst.empty() || src.empty() || mask.empty() || dst.isMask() || src.isMask() || !mask.isMask() ||
        dst.width != src.width || dst.height != src.height || mask.width < src.width || mask.height < src.height ||
        dst.data == src.data)
        return;
    const int w = src.width, h = src.height;
    // The blur of half the picture with half the sigma, and the further reduction a blur of that
    // width takes (see gaussianBlur): one block of `block` pixels stands for all of it.
    double halfSigma = std::max(sigma / 2, 0.01), smallSigma = halfSigma;
    int block = 2;
    if (halfSigma >= kReduceFrom) {
        int f = std::clamp(int(halfSigma / 3.0), 2, 8);
        block = 2 * f;
        smallSigma = std::sqrt(std::max(halfSigma * halfSigma / (f * f) - 0.25, 0.01));
    }
    const int sw = (w + block - 1) / block, sh = (h + block - 1) / block;
    uint64_t weights[256];
    const double kept = std::clamp(maskedWeight, 0.0, 1.0);
    for (int m = 0; m < 256; ++m)
        weights[m] = uint64_t(std::lround(255.0 * (1.0 - (1.0 - kept) * m / 255.0))) * 0x0001000100010001ull;

    // Weighted block sums: B, G, R, A and the weight per block.
    // Kept from frame to frame: fresh buffers of this size would be mapped and zeroed each time.
    // (References: the workers must reach this thread's buffers, not their own.)
    thread_local std::vector<float> sumsKept, passKept;
    std::vector<float>& sums = sumsKept;
    std::vector<float>& pass = passKept;
    sums.resize(size_t(sw) * size_t(sh) * 5), pass.resize(sums.size());
    parallelFor(
        pool, sh, [&](int b, int e) { blockSums(sums.data(), src, mask, block, b, e, sw, weights); }, 4);

    // The Gaussian at the reduced size, edges extended: along rows, then along columns.
    int radius = 0;
    const std::vector<float> taps = floatTaps(smallSigma, radius);
    const size_t rowValues = size_t(sw) * 5;
    parallelFor(
        pool, sh,
        [&](int b, int e) {
            thread_local std::vector<float> pad;
            pad.resize(size_t(sw + 2 * radius) * 5);
            for (int y = b; y < e; ++y) {
                const float* in = &sums[size_t(y) * rowValues];
                for (int x = -radius; x < sw + radius; ++x)
                    std::memcpy(&pad[size_t(x + radius) * 5], in + size_t(std::clamp(x, 0, sw - 1)) * 5,
                                5 * sizeof(float));
                float* __restrict o = &pass[size_t(y) * rowValues];
                std::fill(o, o + rowValues, 0.0f);
                for (int k = 0; k <= 2 * radius; ++k) {
                    const float t = taps[size_t(k)];
                    const float* __restrict p = &pad[size_t(k) * 5];
                    for (size_t i = 0; i < rowValues; ++i) o[i] += t * p[i];
                }
            }
        },
        4);
    // The weighted mean at the reduced size (sums over weights, colour held within alpha), in the
    // buffer of the sums, which are no longer needed: four values a block.
    float* ratio = sums.data();
    parallelFor(
        pool, sh,
        [&](int b, int e) {
            thread_local std::vector<float> column;
            column.resize(rowValues);
            for (int y = b; y < e; ++y) {
                float* __restrict o = column.data();
                std::fill(o, o + rowValues, 0.0f);
                for (int k = -radius; k <= radius; ++k) {
                    const float t = taps[size_t(k + radius)];
                    const float* __restrict p = &pass[size_t(std::clamp(y + k, 0, sh - 1)) * rowValues];
                    for (size_t i = 0; i < rowValues; ++i) o[i] += t * p[i];
                }
                float* r = ratio + size_t(y) * size_t(sw) * 4;
                for (int x = 0; x < sw; ++x) {
                    const float* v = &o[size_t(x) * 5];
                    const float inv = v[4] > 0 ? 1.0f / v[4] : 0.0f;
                    const float a = std::clamp(v[3] * inv, 0.0f, 255.0f);
                    for (int c = 0; c < 3; ++c) r[x * 4 + c] = std::clamp(v[c] * inv, 0.0f, a);
                    r[x * 4 + 3] = a;
                }
            }
        },
        4);
    enlargeBehind(dst, src, mask, ratio, sw, sh, block, pool);
}

}  // namespace qev::raster
