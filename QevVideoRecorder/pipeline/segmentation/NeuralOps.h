#pragma once

#include "pipeline/segmentation/TfliteModel.h"

#include <cstddef>
#include <vector>

namespace qev::nn {

// Float32 kernels on NHWC tensors. Each kernel writes its whole output and allocates
// nothing; callers own every buffer (weights packed once at load, a scratch buffer kept).

struct Shape4 {
    int n = 1, h = 1, w = 1, c = 1;
    size_t count() const { return size_t(n) * size_t(h) * size_t(w) * size_t(c); }
    bool operator==(const Shape4&) const = default;
};

// TensorFlow's padding: SAME gives ceil(in / stride) outputs and puts the odd padding pixel
// after the input, VALID uses only whole windows.
struct Window {
    int out = 0;
    int padBefore = 0;
};
// Throws FormatError when the window, the output or the padding would exceed kMaxDimension
// (a forged model), so the kernels' index arithmetic stays within int.
Window windowFor(Padding padding, int in, int filter, int stride, int dilation);

// Weights of an output-channel-major matrix [n][k] rearranged for gemm(): panels of eight
// output channels, each [k][8], the last panel padded with zeros.
std::vector<float> packWeights(const float* weights, int n, int k);

// out[m][n] = activation(in[m][k] . packed + bias[n]); `bias` may be null.
void gemm(const float* in, int m, int k, const float* packed, int n, const float* bias, Activation activation,
          float* out);

// CONV_2D: filter [cout][kh][kw][cin] packed with packWeights(n = cout, k = kh*kw*cin).
// `scratch` holds out.h*out.w*kh*kw*cin floats unless the filter is 1x1 with stride 1.
void conv2d(const float* in, Shape4 inShape, const float* packed, int kh, int kw, const float* bias, const OpDesc& op,
            float* out, Shape4 outShape, float* scratch);
size_t conv2dScratch(Shape4 outShape, int kh, int kw, int cin, int strideW, int strideH);

// DEPTHWISE_CONV_2D: filter [1][kh][kw][cin * depthMultiplier].
void depthwiseConv2d(const float* in, Shape4 inShape, const float* filter, int kh, int kw, const float* bias,
                     const OpDesc& op, float* out, Shape4 outShape);

// The custom transposed convolution with bias: filter [cout][kh][kw][cin] packed with
// packWeights(n = kh*kw*cout, k = cin) after reordering to [kh][kw][cout][cin] (see
// packTransposedWeights); `scratch` holds in.h*in.w*kh*kw*cout floats.
std::vector<float> packTransposedWeights(const float* filter, int cout, int kh, int kw, int cin);
void transposeConvBias(const float* in, Shape4 inShape, const float* packed, int kh, int kw, const float* bias,
                       const OpDesc& op, float* out, Shape4 outShape, float* scratch);
// The output size the custom operator gives for one dimension, and its leading padding; throws
// FormatError like windowFor().
Window transposedWindowFor(Padding padding, int in, int filter, int stride);

// ADD and MUL with broadcasting of size-1 dimensions on either side.
enum class Binary { Add, Mul };
void binary(Binary kind, const float* a, Shape4 aShape, const float* b, Shape4 bShape, Activation activation,
            float* out, Shape4 outShape);

enum class Unary { Relu, HardSwish, Logistic };
void unary(Unary kind, const float* in, size_t count, float* out);

// AVERAGE_POOL_2D: the mean of the window's pixels that lie inside the input.
void averagePool2d(const float* in, Shape4 inShape, const OpDesc& op, float* out, Shape4 outShape);

// MAX_POOL_2D: the largest of the window's pixels that lie inside the input (padding never wins).
void maxPool2d(const float* in, Shape4 inShape, const OpDesc& op, float* out, Shape4 outShape);

// PAD with zeros: `before` pixels ahead of the input in each of n, h, w, c, the rest after it up
// to outShape.
void pad(const float* in, Shape4 inShape, const int before[4], float* out, Shape4 outShape);

// CONCATENATION of `count` tensors laid out as [outer][inner_i]: each output row of `outer` holds
// the inputs' rows one after another.
void concatenate(const float* const* inputs, const size_t* inner, int count, size_t outer, float* out);

// MEAN over the dimensions flagged in `reduce` (n, h, w, c).
void mean(const float* in, Shape4 inShape, const bool reduce[4], float* out);

// RESIZE_BILINEAR to outShape's height and width.
void resizeBilinear(const float* in, Shape4 inShape, bool alignCorners, bool halfPixelCenters, float* out,
                    Shape4 outShape);

float halfToFloat(uint16_t half);

}  // namespace qev::nn
