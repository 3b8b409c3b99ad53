/*
 * Float kernels for a convolutional network on NHWC tensors, where element (b, y, x, c) sits at
 * ((b * h + y) * w + x) * c. Dense and convolution work funnels into gemm, which multiplies
 * row-major inputs by weights that packWeights or packTransposedWeights must first lay out in
 * eight-column panels. conv2d copies input patches into a caller-sized scratch buffer (see
 * conv2dScratch) unless the filter is a stride-1 pointwise one. transposeConvBias runs gemm per
 * input pixel into scratch and scatter-adds the results. The window helpers give output sizes and
 * leading padding, throwing FormatError on out-of-range sizes.
 */
#include "pipeline/segmentation/NeuralOps.h"

#include "pipeline/segmentation/FlatBufferReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The hot loops are written on eight-float vectors and built twice: for AVX2 with FMA and
// for the baseline x86-64, picked once at load time by the CPU the program runs on.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QEV_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QEV_VECTOR_CLONES
#endif
// Forced inlining keeps each v8 helper inside the cloned kernel that calls it, so no vector
// crosses a call boundary.
#define QEV_INLINE inline __attribute__((always_inline))

namespace qev::nn {

namespace {

// v8 is eight floats with the natural 32-byte alignment, used for registers. v8u has the same size
// but only float alignment, so loads and stores through it may start at any float address.
typedef float v8 __attribute__((vector_size(32)));
typedef float v8u __attribute__((vector_size(32), aligned(4)));

// Vectors are never passed by value between functions (their calling convention differs
// between the two builds): loads, stores and activations work in place.
#define QEV_LOAD8(p) (*reinterpret_cast<const v8u*>(p))
#define QEV_STORE8(p) (*reinterpret_cast<v8u*>(p))

// Clamps each lane in place by vector compares. `v8{} + 0.f` broadcasts the scalar to all eight
// lanes. An activation not listed leaves v unchanged.
QEV_INLINE void activate(v8& v, Activation activation) {
    const v8 zero = v8{} + 0.f;
    switch (activation) {
    case Activation::None: break;
    case Activation::Relu: v = v < zero ? zero : v; break;
    case Activation::Relu6: {
        const v8 six = zero + 6.f;
        v = v < zero ? zero : v;
        v = v > six ? six : v;
        break;
    }
    case Activation::ReluN1To1: {
        const v8 one = zero + 1.f, minusOne = zero - 1.f;
        v = v < minusOne ? minusOne : v;
        v = v > one ? one : v;
        break;
    }
    }
}

// Scalar twin of the vector activate, used where columns or channels are handled one at a time. It
// applies the same clamps.
QEV_INLINE float activate(float v, Activation activation) {
    switch (activation) {
    case Activation::None: return v;
    case Activation::Relu: return std::max(v, 0.f);
    case Activation::Relu6: return std::clamp(v, 0.f, 6.f);
    case Activation::ReluN1To1: return std::clamp(v, -1.f, 1.f);
    }
    return v;
}

// Stores eight columns starting at `column`, or only those below `n`.
QEV_INLINE void storeColumns(float* row, int column, int n, v8& v, Activation activation) {
    activate(v, activation);
    // Full panels store all eight lanes. In the last panel, for example with n = 20 and column =
    // 16, only lanes 0..3 reach columns 16..19, and lanes computed from zero padding are dropped.
    if (column + 8 <= n) {
        QEV_STORE8(row + column) = v;
        return;
    }
    for (int j = 0; column + j < n; ++j) row[column + j] = v[j];
}

// One block of `Rows` rows times 8 * `Panels` columns of the product.
template <int Rows, int Panels>
QEV_INLINE void gemmBlock(const float* in, int k, const float* panel, v8 const* biasV, int column, int n,
                          Activation activation, float* out) {
    // Rows × Panels accumulators form a register tile. At most 4 × 2 = 8 vectors are used, each
    // seeded with its panel's bias.
    v8 acc[Rows][Panels];
    for (int r = 0; r < Rows; ++r)
        for (int p = 0; p < Panels; ++p) acc[r][p] = biasV[p];
    const size_t panelStride = size_t(k) * 8;
    for (int i = 0; i < k; ++i) {
        v8 w[Panels];
        for (int p = 0; p < Panels; ++p) w[p] = QEV_LOAD8(panel + p * panelStride + size_t(i) * 8);
        for (int r = 0; r < Rows; ++r) {
            // Broadcasts one input value across eight lanes, so each k step adds that value times
            // eight packed weights per panel.
            const v8 a = v8{} + in[size_t(r) * k + i];
            for (int p = 0; p < Panels; ++p) acc[r][p] += a * w[p];
        }
    }
    for (int r = 0; r < Rows; ++r)
        for (int p = 0; p < Panels; ++p) storeColumns(out + size_t(r) * n, column + 8 * p, n, acc[r][p], activation);
}

template <int Panels>
QEV_INLINE void gemmPanels(const float* in, int m, int k, const float* panel, const float* bias, int column, int n,
                           Activation activation, float* out) {
    // Builds one bias vector per panel, zero for columns at or past n and zero throughout when
    // bias is null.
    v8 biasV[Panels];
    for (int p = 0; p < Panels; ++p) {
        float b[8] = {};
        for (int j = 0; j < 8; ++j) {
            const int c = column + 8 * p + j;
            if (bias && c < n) b[j] = bias[c];
        }
        biasV[p] = QEV_LOAD8(b);
    }
    int row = 0;
    // Rows go in blocks of four, then singly. With m = 10, rows 0-3 and 4-7 use the 4-row tile and
    // rows 8 and 9 use the 1-row tile.
    for (; row + 4 <= m; row += 4)
        gemmBlock<4, Panels>(in + size_t(row) * k, k, panel, biasV, column, n, activation, out + size_t(row) * n);
    for (; row < m; ++row)
        gemmBlock<1, Panels>(in + size_t(row) * k, k, panel, biasV, column, n, activation, out + size_t(row) * n);
}

}  // namespace

namespace {
// Sizes are worked out in 64 bits, where forged operands can't overflow, and must come back
// within the limit to be used as int.
Window checkedWindow(int64_t out, int64_t padBefore) {
    if (out < 0 || out > kMaxDimension || padBefore < 0 || padBefore > kMaxDimension)
        throw FormatError("window sizes out of range");
    return {int(out), int(padBefore)};
}
}  // namespace

Window windowFor(Padding padding, int in, int filter, int stride, int dilation) {
    if (in < 1 || filter < 1 || stride < 1 || dilation < 1) throw FormatError("window sizes out of range");
    // Span covered by a dilated filter. For example, filter 3 with dilation 2 spans 5 input
    // pixels.
    const int64_t effective = (int64_t(filter) - 1) * dilation + 1;
    if (effective > kMaxDimension) throw FormatError("window sizes out of range");
    // Same padding gives out = ceil(in / stride), and padding is split with the smaller half
    // before. For in = 7, filter 3, stride 2, out = 4, total = 3 * 2 + 3 - 7 = 2, and padBefore =
    // 1.
    if (padding == Padding::Same) {
        const int64_t out = (int64_t(in) + stride - 1) / stride;
        const int64_t total = std::max<int64_t>((out - 1) * stride + effective - in, 0);
        return checkedWindow(out, total / 2);
    }
    // Valid padding uses no padding. For in = 7, effective 3, stride 2, out is 4 / 2 + 1 = 3. An
    // input shorter than the filter span gives 0 outputs.
    return checkedWindow(in >= effective ? (in - effective) / stride + 1 : 0, 0);
}

Window transposedWindowFor(Padding padding, int in, int filter, int stride) {
    if (in < 1 || filter < 1 || stride < 1) throw FormatError("window sizes out of range");
    int64_t total = 0;
    // For in = 4, filter 3, stride 2, Same padding gives total = 3 - 3 % 2 - 1 = 1, out = 2 * 3 +
    // 3 - 1 = 8 and padBefore = 0. Valid gives total 0 and out = 9.
    if (padding == Padding::Same) total = std::max<int64_t>(0, int64_t(filter) - (in - 1) % stride - 1);
    return checkedWindow(int64_t(stride) * (in - 1) + filter - total, total / 2);
}

// Expects weights as n rows of k values, one row per output column. Panel col / 8 holds k groups
// of eight, and lane col % 8 of group i holds weight i of that column. Lanes past n stay zero.
std::vector<float> packWeights(const float* weights, int n, int k) {
    const int panels = (n + 7) / 8;
    std::vector<float> packed(size_t(panels) * size_t(k) * 8, 0.f);
    for (int col = 0; col < n; ++col)
        for (int i = 0; i < k; ++i) packed[(size_t(col / 8) * k + i) * 8 + col % 8] = weights[size_t(col) * k + i];
    return packed;
}

QEV_VECTOR_CLONES
void gemm(const float* in, int m, int k, const float* packed, int n, const float* bias, Activation activation,
          float* out) {
    // Computes out (m × n) = in (m × k) times the packed weights, plus bias, then activation.
    // Panels go two at a time, with an odd one left for last. With n = 40, that is five panels:
    // pairs 0-1 and 2-3, then panel 4 alone.
    const int panels = (n + 7) / 8;
    int p = 0;
    for (; p + 2 <= panels; p += 2)
        gemmPanels<2>(in, m, k, packed + size_t(p) * k * 8, bias, p * 8, n, activation, out);
    if (p < panels) gemmPanels<1>(in, m, k, packed + size_t(p) * k * 8, bias, p * 8, n, activation, out);
}

size_t conv2dScratch(Shape4 outShape, int kh, int kw, int cin, int strideW, int strideH) {
    // A 1×1 stride-1 filter reads each pixel's channels directly as one gemm row, so it needs no
    // scratch. Otherwise scratch holds one image's patches: outH × outW rows of kh × kw × cin
    // floats.
    if (kh == 1 && kw == 1 && strideW == 1 && strideH == 1) return 0;
    return size_t(outShape.h) * size_t(outShape.w) * size_t(kh) * size_t(kw) * size_t(cin);
}

void conv2d(const float* in, Shape4 inShape, const float* packed, int kh, int kw, const float* bias, const OpDesc& op,
            float* out, Shape4 outShape, float* scratch) {
    const int cin = inShape.c;
    const size_t inImage = size_t(inShape.h) * inShape.w * cin;
    const size_t outImage = size_t(outShape.h) * outShape.w * outShape.c;
    const int pixels = outShape.h * outShape.w;
    // This path also relies on 1×1 stride-1 windows leaving h and w unchanged under both paddings,
    // so input pixels map one to one onto output pixels.
    if (conv2dScratch(outShape, kh, kw, cin, op.strideW, op.strideH) == 0) {
        for (int b = 0; b < inShape.n; ++b)
            gemm(in + b * inImage, pixels, cin, packed, outShape.c, bias, op.activation, out + b * outImage);
        return;
    }
    const int padTop = windowFor(op.padding, inShape.h, kh, op.strideH, op.dilationH).padBefore;
    const int padLeft = windowFor(op.padding, inShape.w, kw, op.strideW, op.dilationW).padBefore;
    // Each scratch row is ordered (ky, kx, ci). The packed weights must therefore come from
    // packWeights over cout rows whose kh × kw × cin values follow that same order.
    const int depth = kh * kw * cin;
    for (int b = 0; b < inShape.n; ++b) {
        const float* image = in + b * inImage;
        float* column = scratch;
        for (int oy = 0; oy < outShape.h; ++oy) {
            for (int ox = 0; ox < outShape.w; ++ox) {
                for (int ky = 0; ky < kh; ++ky) {
                    const int iy = oy * op.strideH - padTop + ky * op.dilationH;
                    for (int kx = 0; kx < kw; ++kx) {
                        const int ix = ox * op.strideW - padLeft + kx * op.dilationW;
                        // Taps landing in the padding contribute zeros, which gives zero padding.
                        if (iy < 0 || iy >= inShape.h || ix < 0 || ix >= inShape.w)
                            std::memset(column, 0, sizeof(float) * cin);
                        else
                            std::memcpy(column, image + (size_t(iy) * inShape.w + ix) * cin, sizeof(float) * cin);
                        column += cin;
                    }
                }
            }
        }
        // The scratch buffer is refilled for each image in the batch, so it only needs room for
        // one image.
        gemm(scratch, pixels, depth, packed, outShape.c, bias, op.activation, out + b * outImage);
    }
}

namespace {

// The filter taps [first, last) whose input pixel origin + tap * dilation lies in [0, size).
void tapRange(int origin, int dilation, int size, int taps, int& first, int& last) {
    // first rounds up -origin / dilation, and last rounds up (size - origin) / dilation, capped at
    // taps. For origin -3, dilation 2, size 5, taps 3, this gives [2, 3): tap 2 reads pixel 1,
    // while tap 1 would read -1.
    first = origin >= 0 ? 0 : (-origin + dilation - 1) / dilation;
    last = size - origin <= 0 ? 0 : std::min(taps, (size - origin + dilation - 1) / dilation);
    // Keeps an empty range from running backwards, so the tap loops simply do nothing.
    if (last < first) last = first;
}

}  // namespace

QEV_VECTOR_CLONES
void depthwiseConv2d(const float* in, Shape4 inShape, const float* filter, int kh, int kw, const float* bias,
                     const OpDesc& op, float* out, Shape4 outShape) {
    const int cin = inShape.c;
    const int mult = op.depthMultiplier;
    const int cout = outShape.c;
    const int padTop = windowFor(op.padding, inShape.h, kh, op.strideH, op.dilationH).padBefore;
    const int padLeft = windowFor(op.padding, inShape.w, kw, op.strideW, op.dilationW).padBefore;
    // With a multiplier of 1 and channels in multiples of eight, each output channel reads the
    // input channel at its own index, so eight channels are handled per vector step.
    const bool vector = mult == 1 && cin % 8 == 0;
    for (int b = 0; b < inShape.n; ++b) {
        const float* image = in + size_t(b) * inShape.h * inShape.w * cin;
        for (int oy = 0; oy < outShape.h; ++oy) {
            for (int ox = 0; ox < outShape.w; ++ox) {
                float* o = out + ((size_t(b) * outShape.h + oy) * outShape.w + ox) * cout;
                const int iy0 = oy * op.strideH - padTop;
                const int ix0 = ox * op.strideW - padLeft;
                int ky0, ky1, kx0, kx1;
                // Restricting taps to those inside the image replaces padding with skipped terms,
                // so the inner loops need no bounds checks.
                tapRange(iy0, op.dilationH, inShape.h, kh, ky0, ky1);
                tapRange(ix0, op.dilationW, inShape.w, kw, kx0, kx1);
                auto at = [&](int ky, int kx) {
                    return (size_t(iy0 + ky * op.dilationH) * inShape.w + (ix0 + kx * op.dilationW)) * cin;
                };
                if (vector) {
                    for (int c = 0; c < cout; c += 8) {
                        v8 acc = v8{};
                        if (bias) acc = QEV_LOAD8(bias + c);
                        for (int ky = ky0; ky < ky1; ++ky)
                            for (int kx = kx0; kx < kx1; ++kx)
                                acc += QEV_LOAD8(image + at(ky, kx) + c) *
                                       QEV_LOAD8(filter + size_t(ky * kw + kx) * cout + c);
                        activate(acc, op.activation);
                        QEV_STORE8(o + c) = acc;
                    }
                    continue;
                }
                for (int oc = 0; oc < cout; ++oc) {
                    float acc = bias ? bias[oc] : 0.f;
                    for (int ky = ky0; ky < ky1; ++ky)
                        for (int kx = kx0; kx < kx1; ++kx)
                            acc += image[at(ky, kx) + oc / mult] * filter[size_t(ky * kw + kx) * cout + oc];
                    o[oc] = activate(acc, op.activation);
                }
            }
        }
    }
}

std::vector<float> packTransposedWeights(const float* filter, int cout, int kh, int kw, int cin) {
    // Rows of the product are input pixels; its columns are (ky, kx, output channel).
    std::vector<float> matrix(size_t(kh) * kw * cout * cin);
    // The filter arrives as [cout][kh][kw][cin]. It is regrouped so that each (ky, kx, co) row
    // holds its cin weights.
    for (int co = 0; co < cout; ++co)
        for (int ky = 0; ky < kh; ++ky)
            for (int kx = 0; kx < kw; ++kx)
                for (int ci = 0; ci < cin; ++ci)
                    matrix[(size_t(ky * kw + kx) * cout + co) * cin + ci] =
                        filter[((size_t(co) * kh + ky) * kw + kx) * cin + ci];
    // Packed as kh × kw × cout gemm columns over cin inputs. One input pixel's gemm row then holds
    // everything that pixel adds to the output.
    return packWeights(matrix.data(), kh * kw * cout, cin);
}

void transposeConvBias(const float* in, Shape4 inShape, const float* packed, int kh, int kw, const float* bias,
                       const OpDesc& op, float* out, Shape4 outShape, float* scratch) {
    const int cout = outShape.c;
    const int padTop = transposedWindowFor(op.padding, inShape.h, kh, op.strideH).padBefore;
    const int padLeft = transposedWindowFor(op.padding, inShape.w, kw, op.strideW).padBefore;
    const int columns = kh * kw * cout;
    for (int b = 0; b < inShape.n; ++b) {
        const float* image = in + size_t(b) * inShape.h * inShape.w * inShape.c;
        float* o = out + size_t(b) * outShape.h * outShape.w * cout;
        // scratch must hold inH × inW × kh × kw × cout floats: one contribution row per input
        // pixel.
        gemm(image, inShape.h * inShape.w, inShape.c, packed, columns, nullptr, Activation::None, scratch);
        // The output starts at the bias, or at zero without one, before contributions are added.
        for (size_t p = 0; p < size_t(outShape.h) * outShape.w; ++p)
            for (int c = 0; c < cout; ++c) o[p * cout + c] = bias ? bias[c] : 0.f;
        for (int iy = 0; iy < inShape.h; ++iy) {
            for (int ix = 0; ix < inShape.w; ++ix) {
                const float* contribution = scratch + (size_t(iy) * inShape.w + ix) * columns;
                for (int ky = 0; ky < kh; ++ky) {
                    // Input pixel iy reaches output rows iy * stride - padTop + ky. Where the
                    // filter is larger than the stride, neighbouring pixels overlap and their
                    // contributions sum. Rows and columns that land outside the output are
                    // skipped.
                    const int oy = iy * op.strideH - padTop + ky;
                    if (oy < 0 || oy >= outShape.h) continue;
                    for (int kx = 0; kx < kw; ++kx) {
                        const int ox = ix * op.strideW - padLeft + kx;
                        if (ox < 0 || ox >= outShape.w) continue;
                        float* target = o + (size_t(oy) * outShape.w + ox) * cout;
                        const float* source = contribution + size_t(ky * kw + kx) * cout;
                        for (int c = 0; c < cout; ++c) target[c] += source[c];
                    }
                }
            }
        }
    }
}

QEV_VECTOR_CLONES
void binary(Binary kind, const float* a, Shape4 aShape, const float* b, Shape4 bShape, Activation activation,
            float* out, Shape4 outShape) {
    const bool add = kind == Binary::Add;
    auto apply = [add, activation](float x, float y) { return activate(add ? x + y : x * y, activation); };
    // Equal shapes need no index mapping, so the tensors are combined as flat arrays.
    if (aShape == bShape) {
        const size_t count = outShape.count();
        for (size_t i = 0; i < count; ++i) out[i] = apply(a[i], b[i]);
        return;
    }
    // Broadcasting: a dimension of size 1 repeats; its stride is 0.
    auto strides = [](Shape4 s) {
        struct {
            size_t n, h, w, c;
        } st;
        // For a of shape (1, 4, 4, 8) and b of shape (1, 1, 1, 8), b's h and w strides are 0, so
        // every pixel reads the same eight b values. Each dimension of a and b is expected to
        // match the output's or be 1.
        st.c = s.c == 1 ? 0 : 1;
        st.w = s.w == 1 ? 0 : size_t(s.c);
        st.h = s.h == 1 ? 0 : size_t(s.c) * s.w;
        st.n = s.n == 1 ? 0 : size_t(s.c) * s.w * s.h;
        return st;
    };
    const auto sa = strides(aShape);
    const auto sb = strides(bShape);
    float* o = out;
    for (int n = 0; n < outShape.n; ++n)
        for (int y = 0; y < outShape.h; ++y)
            for (int x = 0; x < outShape.w; ++x) {
                const float* pa = a + n * sa.n + y * sa.h + x * sa.w;
                const float* pb = b + n * sb.n + y * sb.h + x * sb.w;
                // When both inputs vary along channels, they are read contiguously. Otherwise a 0
                // channel stride repeats one value across all channels.
                if (sa.c == 1 && sb.c == 1) {
                    for (int c = 0; c < outShape.c; ++c) o[c] = apply(pa[c], pb[c]);
                } else {
                    for (int c = 0; c < outShape.c; ++c) o[c] = apply(pa[c * sa.c], pb[c * sb.c]);
                }
                o += outShape.c;
            }
}

QEV_VECTOR_CLONES
void unary(Unary kind, const float* in, size_t count, float* out) {
    switch (kind) {
    case Unary::Relu:
        for (size_t i = 0; i < count; ++i) out[i] = std::max(in[i], 0.f);
        break;
    case Unary::HardSwish:
        for (size_t i = 0; i < count; ++i) {
            const float x = in[i];
            // x × clamp(x + 3, 0, 6) / 6. For example, 1 gives 4/6, -4 gives 0, and 4 gives 4. A
            // kind not listed leaves out untouched.
            out[i] = x * std::clamp(x + 3.f, 0.f, 6.f) * (1.f / 6.f);
        }
        break;
    case Unary::Logistic:
        // For very negative inputs, exp overflows to infinity and the result becomes 0 instead of
        // NaN.
        for (size_t i = 0; i < count; ++i) out[i] = 1.f / (1.f + std::exp(-in[i]));
        break;
    }
}

void averagePool2d(const float* in, Shape4 inShape, const OpDesc& op, float* out, Shape4 outShape) {
    const int padTop = windowFor(op.padding, inShape.h, op.filterH, op.strideH, 1).padBefore;
    const int padLeft = windowFor(op.padding, inShape.w, op.filterW, op.strideW, 1).padBefore;
    const int channels = inShape.c;
    for (int b = 0; b < inShape.n; ++b) {
        const float* image = in + size_t(b) * inShape.h * inShape.w * channels;
        for (int oy = 0; oy < outShape.h; ++oy) {
            for (int ox = 0; ox < outShape.w; ++ox) {
                float* o = out + ((size_t(b) * outShape.h + oy) * outShape.w + ox) * channels;
                std::fill(o, o + channels, 0.f);
                // The window is clipped to the image, so padding is never read.
                const int y0 = std::max(oy * op.strideH - padTop, 0);
                const int y1 = std::min(oy * op.strideH - padTop + op.filterH, inShape.h);
                const int x0 = std::max(ox * op.strideW - padLeft, 0);
                const int x1 = std::min(ox * op.strideW - padLeft + op.filterW, inShape.w);
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x) {
                        const float* p = image + (size_t(y) * inShape.w + x) * channels;
                        for (int c = 0; c < channels; ++c) o[c] += p[c];
                    }
                // The divisor counts only in-image pixels. A 3×3 window at a corner with padding 1
                // covers 2×2 pixels and divides by 4. The floor of 1 turns an empty window into 0
                // instead of dividing by zero.
                const int count = std::max((y1 - y0) * (x1 - x0), 1);
                for (int c = 0; c < channels; ++c) o[c] = activate(o[c] / float(count), op.activation);
            }
        }
    }
}

void maxPool2d(const float* in, Shape4 inShape, const OpDesc& op, float* out, Shape4 outShape) {
    const int padTop = windowFor(op.padding, inShape.h, op.filterH, op.strideH, 1).padBefore;
    const int padLeft = windowFor(op.padding, inShape.w, op.filterW, op.strideW, 1).padBefore;
    const int channels = inShape.c;
    for (int b = 0; b < inShape.n; ++b) {
        const float* image = in + size_t(b) * inShape.h * inShape.w * channels;
        for (int oy = 0; oy < outShape.h; ++oy) {
            for (int ox = 0; ox < outShape.w; ++ox) {
                float* o = out + ((size_t(b) * outShape.h + oy) * outShape.w + ox) * channels;
                const int y0 = std::max(oy * op.strideH - padTop, 0);
                const int y1 = std::min(oy * op.strideH - padTop + op.filterH, inShape.h);
                const int x0 = std::max(ox * op.strideW - padLeft, 0);
                const int x1 = std::min(ox * op.strideW - padLeft + op.filterW, inShape.w);
                // A window wholly in the padding (only a forged model has one) gives zero.
                if (y0 >= y1 || x0 >= x1) {
                    for (int c = 0; c < channels; ++c) o[c] = activate(0.f, op.activation);
                    continue;
                }
                // Seeding with the window's first pixel avoids needing a lowest-float start value.
                std::copy_n(image + (size_t(y0) * inShape.w + x0) * channels, channels, o);
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x) {
                        const float* p = image + (size_t(y) * inShape.w + x) * channels;
                        for (int c = 0; c < channels; ++c) o[c] = std::max(o[c], p[c]);
                    }
                for (int c = 0; c < channels; ++c) o[c] = activate(o[c], op.activation);
            }
        }
    }
}

void pad(const float* in, Shape4 inShape, const int before[4], float* out, Shape4 outShape) {
    // The zero fill provides the padding. before[] is in n, h, w, c order. With before = {0, 1, 1,
    // 0}, input pixel (0, 0) lands at (1, 1). Each output dimension must be at least the input's
    // plus its before offset.
    std::fill(out, out + outShape.count(), 0.f);
    for (int b = 0; b < inShape.n; ++b)
        for (int y = 0; y < inShape.h; ++y)
            for (int x = 0; x < inShape.w; ++x) {
                const float* source = in + ((size_t(b) * inShape.h + y) * inShape.w + x) * inShape.c;
                float* target = out +
                                ((size_t(b + before[0]) * outShape.h + size_t(y + before[1])) * outShape.w +
                                 size_t(x + before[2])) *
                                    outShape.c +
                                size_t(before[3]);
                std::copy_n(source, inShape.c, target);
            }
}

void concatenate(const float* const* inputs, const size_t* inner, int count, size_t outer, float* out) {
    for (size_t row = 0; row < outer; ++row)
        for (int i = 0; i < count; ++i) {
            // Each input is treated as outer rows of inner[i] floats, and each output row lays
            // those rows back to back. Joining NHWC tensors of 3 and 5 channels uses outer = n × h
            // × w and inner {3, 5}, giving 8 channels per pixel.
            std::copy_n(inputs[i] + row * inner[i], inner[i], out);
            out += inner[i];
        }
}

void mean(const float* in, Shape4 inShape, const bool reduce[4], float* out) {
    const Shape4 outShape{reduce[0] ? 1 : inShape.n, reduce[1] ? 1 : inShape.h, reduce[2] ? 1 : inShape.w,
                          reduce[3] ? 1 : inShape.c};
    std::fill(out, out + outShape.count(), 0.f);
    size_t reduced = 1;
    if (reduce[0]) reduced *= inShape.n;
    if (reduce[1]) reduced *= inShape.h;
    if (reduce[2]) reduced *= inShape.w;
    if (reduce[3]) reduced *= inShape.c;
    const float* p = in;
    for (int n = 0; n < inShape.n; ++n)
        for (int y = 0; y < inShape.h; ++y)
            for (int x = 0; x < inShape.w; ++x) {
                // Reduced axes index 0, so every input element adds into the output slot it
                // collapses onto.
                const size_t base = ((size_t(reduce[0] ? 0 : n) * outShape.h + (reduce[1] ? 0 : y)) * outShape.w +
                                     (reduce[2] ? 0 : x)) *
                                    outShape.c;
                for (int c = 0; c < inShape.c; ++c) out[base + (reduce[3] ? 0 : c)] += *p++;
            }
    // Sums become means by dividing by the number of elements per slot. Reducing h and w of (1, 4,
    // 4, 8) gives shape (1, 1, 1, 8) and divides by 16.
    const float scale = 1.f / float(reduced);
    for (size_t i = 0; i < outShape.count(); ++i) out[i] *= scale;
}

QEV_VECTOR_CLONES
void resizeBilinear(const float* in, Shape4 inShape, bool alignCorners, bool halfPixelCenters, float* out,
                    Shape4 outShape) {
    auto scaleOf = [alignCorners](int from, int to) {
        // With alignCorners, the first and last pixels map onto each other, so 4 to 7 pixels uses
        // scale 3 / 6 = 0.5. Without it, the scale is 4 / 7.
        if (alignCorners && to > 1) return float(from - 1) / float(to - 1);
        return float(from) / float(to);
    };
    const float scaleY = scaleOf(inShape.h, outShape.h);
    const float scaleX = scaleOf(inShape.w, outShape.w);
    // Source position of an output pixel; positions before the first or past the last
    // pixel take that edge pixel.
    auto source = [halfPixelCenters](int i, float scale, int size, int& lo, int& hi, float& t) {
        // With half-pixel centres, going from 2 to 4 pixels gives scale 0.5, and output 1 maps to
        // 0.25, mixing pixels 0 and 1 with t = 0.25. Output 0 maps to -0.25, where lo and hi are
        // both 0.
        const float f = halfPixelCenters ? (float(i) + 0.5f) * scale - 0.5f : float(i) * scale;
        lo = std::max(int(std::floor(f)), 0);
        hi = std::min(int(std::ceil(f)), size - 1);
        t = f - float(lo);
    };
    const int channels = inShape.c;
    for (int b = 0; b < inShape.n; ++b) {
        const float* image = in + size_t(b) * inShape.h * inShape.w * channels;
        for (int y = 0; y < outShape.h; ++y) {
            int y0, y1;
            float ty;
            source(y, scaleY, inShape.h, y0, y1, ty);
            for (int x = 0; x < outShape.w; ++x) {
                int x0, x1;
                float tx;
                source(x, scaleX, inShape.w, x0, x1, tx);
                const float* p00 = image + (size_t(y0) * inShape.w + x0) * channels;
                const float* p01 = image + (size_t(y0) * inShape.w + x1) * channels;
                const float* p10 = image + (size_t(y1) * inShape.w + x0) * channels;
                const float* p11 = image + (size_t(y1) * inShape.w + x1) * channels;
                float* o = out + ((size_t(b) * outShape.h + y) * outShape.w + x) * channels;
                // These weights always sum to 1. Where lo equals hi, including clamped edges with
                // t outside [0, 1], they all fall on the same pixel and reproduce it exactly.
                const float w00 = (1 - ty) * (1 - tx), w01 = (1 - ty) * tx, w10 = ty * (1 - tx), w11 = ty * tx;
                for (int c = 0; c < channels; ++c) o[c] = p00[c] * w00 + p01[c] * w01 + p10[c] * w10 + p11[c] * w11;
            }
        }
    }
}

float halfToFloat(uint16_t half) {
    // Widens an IEEE half to a float. Normal exponents are rebiased from 15 to 127, and the 10
    // mantissa bits move to the top of the 23.
    const uint32_t sign = uint32_t(half & 0x8000) << 16;
    const uint32_t exponent = (half >> 10) & 0x1f;
    uint32_t mantissa = half & 0x3ff;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            int e = -1;
            // Shifts the mantissa left until bit 10 is set, and e counts the extra shifts.
            // Mantissa 1 takes ten shifts with e = 9, giving exponent 103, which is 2^-24.
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400) == 0);
            bits = sign | uint32_t(127 - 15 - e) << 23 | (mantissa & 0x3ff) << 13;
        }
    } else if (exponent == 31) {
        // An all-ones exponent is infinity or NaN, and it keeps its mantissa bits.
        bits = sign | 0x7f800000u | mantissa << 13;
    } else {
        bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
    }
    float value;
    // memcpy reinterprets the assembled bits as a float without breaking aliasing rules.
    std::memcpy(&value, &bits, 4);
    return value;
}

}  // namespace qev::nn
