#include "Resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace qev::raster {

namespace {

constexpr int kWeightBits = 14;
constexpr int kOne = 1 << kWeightBits;

// For each output pixel, the source pixels it draws from and their weights (summing to kOne).
struct Taps {
    std::vector<int> first;      // first source index of each output pixel
    std::vector<int> count;
    std::vector<int32_t> weight;  // `stride` weights per output pixel
    int stride = 0;
};

Taps makeTaps(int outFirst, int outCount, int srcSize, double placeStart, double placeSize) {
    Taps t;
    double scale = placeSize / srcSize;  // output pixels per source pixel
    double support = scale >= 1 ? 2.0 : 1.0 / scale + 2.0;
    t.stride = int(std::ceil(support)) + 1;
    t.first.resize(size_t(outCount));
    t.count.resize(size_t(outCount));
    t.weight.assign(size_t(outCount) * size_t(t.stride), 0);
    std::vector<double> w(size_t(t.stride));
    for (int i = 0; i < outCount; ++i) {
        double c = (outFirst + i + 0.5 - placeStart) / scale;  // centre in source pixels
        int first = 0, n = 0;
        std::fill(w.begin(), w.end(), 0.0);
        if (scale >= 1) {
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
                for (int k = 0; k < n; ++k) w[size_t(k)] = std::min(first + k + 1.0, b) - std::max(double(first + k), a);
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
    return t;
}

template <int Bpp>
void resampleBand(ImageView dst, const QRect& region, ConstImageView src, const Taps& tx, const Taps& ty, int rb, int re) {
    // Source rows this band needs.
    int r0 = ty.first[size_t(rb)], r1 = r0;
    for (int i = rb; i < re; ++i) r1 = std::max(r1, ty.first[size_t(i)] + ty.count[size_t(i)]);
    int rows = r1 - r0, w = region.width();
    // Horizontal pass: weights of kOne leave values x kOne; keep 8 fractional bits in 16.
    std::vector<uint16_t> mid(size_t(rows) * size_t(w) * Bpp);
    for (int r = 0; r < rows; ++r) {
        const uint8_t* s = src.row(r0 + r);
        uint16_t* m = &mid[size_t(r) * size_t(w) * Bpp];
        for (int x = 0; x < w; ++x) {
            const int32_t* wt = &tx.weight[size_t(x) * size_t(tx.stride)];
            const uint8_t* p = s + size_t(tx.first[size_t(x)]) * Bpp;
            int n = tx.count[size_t(x)];
            int32_t acc[Bpp] = {};
            for (int k = 0; k < n; ++k)
                for (int c = 0; c < Bpp; ++c) acc[c] += wt[k] * p[k * Bpp + c];
            for (int c = 0; c < Bpp; ++c) m[x * Bpp + c] = uint16_t((acc[c] + (1 << 5)) >> 6);
        }
    }
    // Vertical pass.
    std::vector<uint32_t> acc(size_t(w) * Bpp);
    for (int i = rb; i < re; ++i) {
        std::fill(acc.begin(), acc.end(), 0u);
        const int32_t* wt = &ty.weight[size_t(i) * size_t(ty.stride)];
        for (int k = 0; k < ty.count[size_t(i)]; ++k) {
            const uint16_t* m = &mid[size_t(ty.first[size_t(i)] + k - r0) * size_t(w) * Bpp];
            uint32_t f = uint32_t(wt[k]);
            for (size_t j = 0; j < size_t(w) * Bpp; ++j) acc[j] += f * m[j];
        }
        uint8_t* d = dst.pixel(region.left(), region.top() + i);
        for (size_t j = 0; j < size_t(w) * Bpp; ++j) d[j] = uint8_t(std::min<uint32_t>((acc[j] + (1u << 21)) >> 22, 255));
        if constexpr (Bpp == 4) {  // keep premultiplied colour within alpha after rounding
            for (int x = 0; x < w; ++x) {
                uint8_t a = d[x * 4 + 3];
                d[x * 4] = std::min(d[x * 4], a), d[x * 4 + 1] = std::min(d[x * 4 + 1], a), d[x * 4 + 2] = std::min(d[x * 4 + 2], a);
            }
        }
    }
}

}  // namespace

void resampleInto(ImageView dst, const QRect& region, ConstImageView src, const QRectF& placement, WorkerPool* pool) {
    if (dst.empty() || src.empty() || region.isEmpty() || dst.bytesPerPixel != src.bytesPerPixel) return;
    if (!(placement.width() > 0 && placement.height() > 0)) return;
    // Same size at a whole-pixel offset: a plain copy.
    if (placement.width() == src.width && placement.height() == src.height && placement.x() == std::floor(placement.x()) &&
        placement.y() == std::floor(placement.y())) {
        int ox = int(placement.x()), oy = int(placement.y());
        QRect s = region.translated(-ox, -oy).intersected(QRect(0, 0, src.width, src.height));
        parallelFor(pool, s.height(), [&](int b, int e) {
            for (int y = s.top() + b; y < s.top() + e; ++y)
                std::memcpy(dst.pixel(s.left() + ox, y + oy), src.pixel(s.left(), y), size_t(s.width()) * size_t(src.bytesPerPixel));
        }, 32);
        if (s == region.translated(-ox, -oy)) return;
    }
    Taps tx = makeTaps(region.left(), region.width(), src.width, placement.x(), placement.width());
    Taps ty = makeTaps(region.top(), region.height(), src.height, placement.y(), placement.height());
    parallelFor(pool, region.height(), [&](int b, int e) {
        if (src.bytesPerPixel == 4) {
            resampleBand<4>(dst, region, src, tx, ty, b, e);
        } else {
            resampleBand<1>(dst, region, src, tx, ty, b, e);
        }
    }, 32);
}

}  // namespace qev::raster
