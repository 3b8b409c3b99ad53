#include "MaskRefinement.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qev {

namespace {

constexpr int kMaxWidth = 960;
// Regularisation of the guided filter, in luma units of 0 to 1 squared: edges of the picture
// weaker than about 0.01 in brightness (sensor noise) do not steer the mask.
constexpr float kEpsilon = 1e-4f;

// Mean over the (2r+1)^2 window around each pixel, the window cut at the picture's edges.
void boxMean(const std::vector<float>& in, std::vector<float>& out, int w, int h, int r) {
    std::vector<float> rows(in.size());
    std::vector<double> prefix(size_t(std::max(w, h)) + 1);
    for (int y = 0; y < h; ++y) {
        const float* src = in.data() + size_t(y) * size_t(w);
        prefix[0] = 0;
        for (int x = 0; x < w; ++x) prefix[size_t(x) + 1] = prefix[size_t(x)] + src[x];
        for (int x = 0; x < w; ++x) {
            const int a = std::max(0, x - r), b = std::min(w, x + r + 1);
            rows[size_t(y) * size_t(w) + size_t(x)] = float((prefix[size_t(b)] - prefix[size_t(a)]) / (b - a));
        }
    }
    out.resize(in.size());
    for (int x = 0; x < w; ++x) {
        prefix[0] = 0;
        for (int y = 0; y < h; ++y) prefix[size_t(y) + 1] = prefix[size_t(y)] + rows[size_t(y) * size_t(w) + size_t(x)];
        for (int y = 0; y < h; ++y) {
            const int a = std::max(0, y - r), b = std::min(h, y + r + 1);
            out[size_t(y) * size_t(w) + size_t(x)] = float((prefix[size_t(b)] - prefix[size_t(a)]) / (b - a));
        }
    }
}

// The guided filter: within every window the output is a linear function of the guide that
// best fits the input; each pixel takes the mean of the fits of the windows around it.
std::vector<float> guidedFilter(const std::vector<float>& guide, const std::vector<float>& input, int w, int h, int r) {
    const size_t n = input.size();
    std::vector<float> product(n), meanGuide, meanInput, meanGuideSquared, meanProduct;
    for (size_t i = 0; i < n; ++i) product[i] = guide[i] * guide[i];
    boxMean(guide, meanGuide, w, h, r);
    boxMean(input, meanInput, w, h, r);
    boxMean(product, meanGuideSquared, w, h, r);
    for (size_t i = 0; i < n; ++i) product[i] = guide[i] * input[i];
    boxMean(product, meanProduct, w, h, r);
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        const float variance = std::max(0.0f, meanGuideSquared[i] - meanGuide[i] * meanGuide[i]);
        const float covariance = meanProduct[i] - meanGuide[i] * meanInput[i];
        a[i] = covariance / (variance + kEpsilon);
        b[i] = meanInput[i] - a[i] * meanGuide[i];
    }
    std::vector<float> meanA, meanB;
    boxMean(a, meanA, w, h, r);
    boxMean(b, meanB, w, h, r);
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = std::clamp(meanA[i] * guide[i] + meanB[i], 0.0f, 1.0f);
    return out;
}

}  // namespace

PixelBufferRef refinePersonMask(const PixelBuffer& mask, const PixelBuffer& frame) {
    if (mask.format() != PixelFormat::Gray8 || frame.format() != PixelFormat::BGRA) return nullptr;
    const int mw = mask.width(), mh = mask.height();
    if (mw < 1 || mh < 1 || frame.width() < 2 || frame.height() < 2) return nullptr;
    int factor = 1;
    while (frame.width() / factor > kMaxWidth) factor *= 2;
    const int w = std::max(1, frame.width() / factor), h = std::max(1, frame.height() / factor);
    const size_t n = size_t(w) * size_t(h);

    // The guide: the frame's luma (BT.601), each pixel the mean of its factor x factor block.
    std::vector<float> guide(n), coarse(n);
    const float scale = 1.0f / (255.0f * float(factor * factor));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float sum = 0;
            for (int dy = 0; dy < factor; ++dy) {
                const uint8_t* row = frame.data() + size_t(y * factor + dy) * size_t(frame.bytesPerRow());
                for (int dx = 0; dx < factor; ++dx) {
                    const uint8_t* p = row + size_t(x * factor + dx) * 4;
                    sum += 0.114f * p[0] + 0.587f * p[1] + 0.299f * p[2];
                }
            }
            guide[size_t(y) * size_t(w) + size_t(x)] = sum * scale;
        }
    // The model's mask stretched over the frame (bilinear, pixel centres aligned).
    for (int y = 0; y < h; ++y) {
        const float my = std::clamp((float(y) + 0.5f) * float(mh) / float(h) - 0.5f, 0.0f, float(mh - 1));
        const int y0 = int(my), y1 = std::min(y0 + 1, mh - 1);
        const float fy = my - float(y0);
        for (int x = 0; x < w; ++x) {
            const float mx = std::clamp((float(x) + 0.5f) * float(mw) / float(w) - 0.5f, 0.0f, float(mw - 1));
            const int x0 = int(mx), x1 = std::min(x0 + 1, mw - 1);
            const float fx = mx - float(x0);
            auto at = [&](int xx, int yy) {
                return float(mask.data()[size_t(yy) * size_t(mask.bytesPerRow()) + size_t(xx)]);
            };
            const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
            const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
            coarse[size_t(y) * size_t(w) + size_t(x)] = (top + (bottom - top) * fy) / 255.0f;
        }
    }

    // The window spans two of the model's pixels each way: wide enough to reach across the
    // model's soft edge to the picture's real one.
    coarse = guidedFilter(guide, coarse, w, h, std::max(2, int(std::ceil(2.0 * double(w) / double(mw)))));

    auto out = PixelBuffer::create(PixelFormat::Gray8, w, h);
    if (!out) return nullptr;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = out->data() + size_t(y) * size_t(out->bytesPerRow());
        for (int x = 0; x < w; ++x) {
            const float q = coarse[size_t(y) * size_t(w) + size_t(x)];
            row[x] = uint8_t(std::lround(std::clamp(q, 0.0f, 1.0f) * 255.0f));
        }
    }
    return out;
}

}  // namespace qev
