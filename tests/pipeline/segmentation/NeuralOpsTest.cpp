#include "pipeline/segmentation/NeuralOps.h"

#include "pipeline/segmentation/FlatBufferReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace qev::nn {
namespace {

using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;

std::vector<float> iota(size_t count, float start = 1.f) {
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), start);
    return v;
}

OpDesc convOp(Padding padding, int stride, Activation activation = Activation::None) {
    OpDesc op;
    op.padding = padding;
    op.strideW = op.strideH = stride;
    op.activation = activation;
    return op;
}

TEST(NeuralOps, WindowsFollowTensorFlowPadding) {
    struct Case {
        Padding padding;
        int in, filter, stride, dilation, out, padBefore;
    } cases[] = {
        {Padding::Same, 5, 3, 2, 1, 3, 1},  // even total padding: split
        {Padding::Same, 4, 3, 2, 1, 2, 0},  // odd total: the extra pixel goes after the input
        {Padding::Same, 6, 5, 1, 1, 6, 2},    {Padding::Same, 7, 3, 1, 2, 7, 2},  // dilation widens the filter to 5
        {Padding::Valid, 5, 3, 2, 1, 2, 0},   {Padding::Valid, 2, 3, 1, 1, 0, 0},
        {Padding::Same, 64, 64, 64, 1, 1, 0},  // a global pool
    };
    for (const Case& c : cases) {
        const Window w = windowFor(c.padding, c.in, c.filter, c.stride, c.dilation);
        EXPECT_EQ(w.out, c.out) << c.in << "/" << c.filter << "/" << c.stride;
        EXPECT_EQ(w.padBefore, c.padBefore) << c.in << "/" << c.filter << "/" << c.stride;
    }
    // A forged file may give any filter, stride and dilation up to 65536: sizes that do not
    // fit are refused instead of overflowing.
    struct Forged {
        Padding padding;
        int in, filter, stride, dilation;
    } forged[] = {
        {Padding::Same, 8, 65536, 1, 65536},
        {Padding::Valid, 65536, 65536, 1, 65536},
        {Padding::Same, 65536, 40000, 1, 40000},
        {Padding::Same, 65536, 3, 1, 65536},
    };
    for (const Forged& f : forged)
        EXPECT_THROW(windowFor(f.padding, f.in, f.filter, f.stride, f.dilation), FormatError)
            << f.in << "/" << f.filter << "/" << f.stride << "/" << f.dilation;
    EXPECT_THROW(transposedWindowFor(Padding::Valid, 65536, 65536, 65536), FormatError);
    EXPECT_THROW(transposedWindowFor(Padding::Same, 40000, 3, 60000), FormatError);
    EXPECT_EQ(transposedWindowFor(Padding::Same, 128, 4, 2).out, 256);
}

TEST(NeuralOps, ConvolutionWithStrideAndAsymmetricPadding) {
    // 4x4 picture 1..16, 3x3 filter of ones, stride 2, SAME: the padding pixel is on the
    // right and bottom only.
    const std::vector<float> in = iota(16);
    const std::vector<float> filter(9, 1.f);
    const float bias = 1.f;
    const OpDesc op = convOp(Padding::Same, 2);
    const Shape4 outShape{1, 2, 2, 1};
    std::vector<float> packed = packWeights(filter.data(), 1, 9);
    std::vector<float> scratch(conv2dScratch(outShape, 3, 3, 1, 2, 2));
    std::vector<float> out(4);
    conv2d(in.data(), {1, 4, 4, 1}, packed.data(), 3, 3, &bias, op, out.data(), outShape, scratch.data());
    EXPECT_THAT(out, ElementsAreArray({55.f, 46.f, 73.f, 55.f}));
}

TEST(NeuralOps, PointwiseConvolutionCoversRowAndChannelTails) {
    // Five pixels (a block of four and one left over) of two channels (p, 1); ten output
    // channels (one full panel of eight and a partial one) with weights w[o] = (o, o - 1):
    // out[p][o] = o * p + o - 1, and with ReLU the negative -1 of channel 0 becomes 0.
    const int pixels = 5, cin = 2, cout = 10;
    std::vector<float> in;
    for (int p = 0; p < pixels; ++p) in.insert(in.end(), {float(p), 1.f});
    std::vector<float> weights;
    for (int o = 0; o < cout; ++o) weights.insert(weights.end(), {float(o), float(o - 1)});
    const std::vector<float> packed = packWeights(weights.data(), cout, cin);
    for (Activation activation : {Activation::None, Activation::Relu}) {
        std::vector<float> out(pixels * cout, -99.f);
        conv2d(in.data(), {1, 1, pixels, cin}, packed.data(), 1, 1, nullptr, convOp(Padding::Valid, 1, activation),
               out.data(), {1, 1, pixels, cout}, nullptr);
        for (int p = 0; p < pixels; ++p)
            for (int o = 0; o < cout; ++o) {
                float expected = float(o * p + o - 1);
                if (activation == Activation::Relu) expected = std::max(expected, 0.f);
                EXPECT_EQ(out[p * cout + o], expected) << "pixel " << p << " channel " << o;
            }
    }
}

TEST(NeuralOps, DepthwiseConvolutionPerChannel) {
    // 3x3 picture whose every channel holds y * 3 + x + 1; channel c's 3x3 filter is all
    // (c + 1) and its bias c. Two channels take the scalar path, eight the vector one.
    for (int channels : {2, 8}) {
        std::vector<float> in;
        for (int i = 0; i < 9; ++i)
            for (int c = 0; c < channels; ++c) in.push_back(float(i + 1));
        std::vector<float> filter, bias;
        for (int k = 0; k < 9; ++k)
            for (int c = 0; c < channels; ++c) filter.push_back(float(c + 1));
        for (int c = 0; c < channels; ++c) bias.push_back(float(c));
        std::vector<float> out(9 * channels);
        depthwiseConv2d(in.data(), {1, 3, 3, channels}, filter.data(), 3, 3, bias.data(), convOp(Padding::Same, 1),
                        out.data(), {1, 3, 3, channels});
        for (int c = 0; c < channels; ++c) {
            EXPECT_EQ(out[0 * channels + c], 12.f * (c + 1) + c) << "corner, channel " << c;  // 1+2+4+5
            EXPECT_EQ(out[4 * channels + c], 45.f * (c + 1) + c) << "centre, channel " << c;
            EXPECT_EQ(out[8 * channels + c], 28.f * (c + 1) + c) << "far corner, channel " << c;  // 5+6+8+9
        }
    }
}

TEST(NeuralOps, TransposedConvolution) {
    struct Case {
        const char* name;
        Padding padding;
        int stride, inH, inW, kh, kw;
        std::vector<float> in, filter;
        float bias;
        int outH, outW;
        std::vector<float> expected;
    } cases[] = {
        // Stride 2 with a 2x2 filter: each input pixel becomes a 2x2 block scaled by the filter.
        {"upsampling",
         Padding::Same,
         2,
         2,
         2,
         2,
         2,
         {1, 2, 3, 4},
         {1, 10, 100, 1000},
         0.5f,
         4,
         4,
         {1.5f, 10.5f, 2.5f, 20.5f, 100.5f, 1000.5f, 200.5f, 2000.5f, 3.5f, 30.5f, 4.5f, 40.5f, 300.5f, 3000.5f, 400.5f,
          4000.5f}},
        // Stride 1, VALID: overlapping contributions add up.
        {"overlap", Padding::Valid, 1, 1, 2, 1, 2, {1, 2}, {1, 10}, 0.f, 1, 3, {1, 12, 20}},
        // Stride 1, SAME, 3-wide filter: the output keeps the input's size, one pixel cut each side.
        {"same", Padding::Same, 1, 1, 3, 1, 3, {1, 2, 3}, {1, 10, 100}, 0.f, 1, 3, {12, 123, 230}},
    };
    for (const Case& c : cases) {
        const Window wy = transposedWindowFor(c.padding, c.inH, c.kh, c.stride);
        const Window wx = transposedWindowFor(c.padding, c.inW, c.kw, c.stride);
        ASSERT_EQ(wy.out, c.outH) << c.name;
        ASSERT_EQ(wx.out, c.outW) << c.name;
        const std::vector<float> packed = packTransposedWeights(c.filter.data(), 1, c.kh, c.kw, 1);
        std::vector<float> scratch(size_t(c.inH) * c.inW * c.kh * c.kw);
        std::vector<float> out(size_t(c.outH) * c.outW);
        transposeConvBias(c.in.data(), {1, c.inH, c.inW, 1}, packed.data(), c.kh, c.kw, &c.bias,
                          convOp(c.padding, c.stride), out.data(), {1, c.outH, c.outW, 1}, scratch.data());
        EXPECT_THAT(out, ElementsAreArray(c.expected)) << c.name;
    }
}

TEST(NeuralOps, TransposedConvolutionWithSeveralChannels) {
    // One input pixel of two channels (1, 2) into two output channels through a 1x2 filter:
    // out[x][o] = sum over i of in[i] * f[o][x][i] + bias[o].
    const std::vector<float> in{1, 2};
    const std::vector<float> filter{1,  0,  0,   1,   // output channel 0: x=0 takes in0, x=1 takes in1
                                    10, 10, 100, 0};  // output channel 1
    const std::vector<float> bias{0.25f, 0.5f};
    const std::vector<float> packed = packTransposedWeights(filter.data(), 2, 1, 2, 2);
    std::vector<float> scratch(4), out(4);
    transposeConvBias(in.data(), {1, 1, 1, 2}, packed.data(), 1, 2, bias.data(), convOp(Padding::Valid, 1), out.data(),
                      {1, 1, 2, 2}, scratch.data());
    EXPECT_THAT(out, ElementsAreArray({1.25f, 30.5f, 2.25f, 100.5f}));
}

TEST(NeuralOps, BroadcastingEitherWay) {
    const std::vector<float> a = iota(6);      // 1x1x2x3
    const std::vector<float> row{10, 20, 30};  // 1x1x1x3
    const std::vector<float> column{2, 3};     // 1x1x2x1
    const Shape4 full{1, 1, 2, 3};
    std::vector<float> out(6);
    binary(Binary::Add, a.data(), full, row.data(), {1, 1, 1, 3}, Activation::None, out.data(), full);
    EXPECT_THAT(out, ElementsAreArray({11.f, 22.f, 33.f, 14.f, 25.f, 36.f}));
    binary(Binary::Mul, row.data(), {1, 1, 1, 3}, a.data(), full, Activation::None, out.data(), full);
    EXPECT_THAT(out, ElementsAreArray({10.f, 40.f, 90.f, 40.f, 100.f, 180.f}));
    // Both sides broadcast: 2x1 by 1x3.
    binary(Binary::Mul, column.data(), {1, 1, 2, 1}, row.data(), {1, 1, 1, 3}, Activation::None, out.data(), full);
    EXPECT_THAT(out, ElementsAreArray({20.f, 40.f, 60.f, 30.f, 60.f, 90.f}));
    // Same shapes, with a fused ReLU.
    const std::vector<float> negative{-1, 2, -3, 4, -5, 6};
    binary(Binary::Add, a.data(), full, negative.data(), full, Activation::Relu, out.data(), full);
    EXPECT_THAT(out, ElementsAreArray({0.f, 4.f, 0.f, 8.f, 0.f, 12.f}));
}

TEST(NeuralOps, Activations) {
    const std::vector<float> in{-4, -1, 0, 1, 2, 4};
    std::vector<float> out(in.size());
    unary(Unary::Relu, in.data(), in.size(), out.data());
    EXPECT_THAT(out, ElementsAreArray({0.f, 0.f, 0.f, 1.f, 2.f, 4.f}));
    unary(Unary::HardSwish, in.data(), in.size(), out.data());  // x * relu6(x + 3) / 6
    EXPECT_THAT(out, Pointwise(FloatNear(1e-6f), std::vector<float>{0.f, -1.f / 3, 0.f, 2.f / 3, 5.f / 3, 4.f}));
    unary(Unary::Logistic, in.data(), in.size(), out.data());
    EXPECT_NEAR(out[2], 0.5f, 1e-6f);
    EXPECT_NEAR(out[4], 0.880797f, 1e-5f);
    EXPECT_NEAR(out[0], 0.0179862f, 1e-6f);
}

TEST(NeuralOps, AveragePoolCountsOnlyPixelsInside) {
    // 3x3 picture 1..9, 2x2 windows, stride 2, SAME: the right and bottom windows hang over.
    const std::vector<float> in = iota(9);
    OpDesc op = convOp(Padding::Same, 2);
    op.filterW = op.filterH = 2;
    std::vector<float> out(4);
    averagePool2d(in.data(), {1, 3, 3, 1}, op, out.data(), {1, 2, 2, 1});
    EXPECT_THAT(out, ElementsAreArray({3.f, 4.5f, 7.5f, 9.f}));
}

TEST(NeuralOps, MaxPoolIgnoresPadding) {
    // 3x3 picture, 2x2 windows, stride 2, SAME: the padded pixels of the right and bottom
    // windows must not win even though every value is negative.
    const std::vector<float> in = {-9, -1, -5, -3, -7, -2, -6, -8, -4};
    OpDesc op = convOp(Padding::Same, 2);
    op.filterW = op.filterH = 2;
    std::vector<float> out(4);
    maxPool2d(in.data(), {1, 3, 3, 1}, op, out.data(), {1, 2, 2, 1});
    EXPECT_THAT(out, ElementsAreArray({-1.f, -2.f, -6.f, -4.f}));

    // Two channels pooled separately, VALID 2x2 stride 2 on 2x4, with a fused ReLU.
    const std::vector<float> two = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8};
    OpDesc valid = convOp(Padding::Valid, 2, Activation::Relu);
    valid.filterW = valid.filterH = 2;
    std::vector<float> pooled(4);
    maxPool2d(two.data(), {1, 2, 4, 2}, valid, pooled.data(), {1, 1, 2, 2});
    EXPECT_THAT(pooled, ElementsAreArray({6.f, 0.f, 8.f, 0.f}));
}

TEST(NeuralOps, PadPlacesTheInputAmongZeros) {
    struct Case {
        const char* name;
        Shape4 in;
        int before[4];
        Shape4 out;
        std::vector<float> expected;
    } cases[] = {
        // Channel padding after the input, as a network widening its feature maps does.
        {"channels", {1, 1, 2, 2}, {0, 0, 0, 0}, {1, 1, 2, 4}, {1, 2, 0, 0, 3, 4, 0, 0}},
        // Spatial padding on every side of a 2x2 single-channel picture.
        {"spatial", {1, 2, 2, 1}, {0, 1, 1, 0}, {1, 3, 4, 1}, {0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0}},
        // Channels ahead of the input.
        {"leading channels", {1, 1, 2, 1}, {0, 0, 0, 2}, {1, 1, 2, 3}, {0, 0, 1, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        const std::vector<float> in = iota(c.in.count());
        std::vector<float> out(c.out.count(), -1.f);
        pad(in.data(), c.in, c.before, out.data(), c.out);
        EXPECT_THAT(out, ElementsAreArray(c.expected)) << c.name;
    }
}

TEST(NeuralOps, ConcatenationInterleavesRows) {
    struct Case {
        const char* name;
        std::vector<float> a, b;
        size_t innerA, innerB, outer;
        std::vector<float> expected;
    } cases[] = {
        // Along the first non-trivial axis: one after the other.
        {"whole", {1, 2, 3}, {4, 5}, 3, 2, 1, {1, 2, 3, 4, 5}},
        // Along the last axis of two rows: the rows' pieces alternate.
        {"rows", {1, 2, 3, 4}, {5, 6}, 2, 1, 2, {1, 2, 5, 3, 4, 6}},
    };
    for (const Case& c : cases) {
        const float* inputs[2] = {c.a.data(), c.b.data()};
        const size_t inner[2] = {c.innerA, c.innerB};
        std::vector<float> out(c.expected.size(), -1.f);
        concatenate(inputs, inner, 2, c.outer, out.data());
        EXPECT_THAT(out, ElementsAreArray(c.expected)) << c.name;
    }
}

TEST(NeuralOps, MeanOverChosenDimensions) {
    const std::vector<float> in = iota(8);  // 1x2x2x2: channel 0 holds 1,3,5,7; channel 1 holds 2,4,6,8
    std::vector<float> out(2);
    const bool spatial[4] = {false, true, true, false};
    mean(in.data(), {1, 2, 2, 2}, spatial, out.data());
    EXPECT_THAT(out, ElementsAreArray({4.f, 5.f}));
    const bool channels[4] = {false, false, false, true};
    std::vector<float> perPixel(4);
    mean(in.data(), {1, 2, 2, 2}, channels, perPixel.data());
    EXPECT_THAT(perPixel, ElementsAreArray({1.5f, 3.5f, 5.5f, 7.5f}));
}

TEST(NeuralOps, BilinearResize) {
    const std::vector<float> in{0, 1};
    struct Case {
        bool alignCorners, halfPixel;
        std::vector<float> expected;
    } cases[] = {
        {false, true, {0.f, 0.25f, 0.75f, 1.f}},  // pixel centres; the edges take the edge pixel
        {false, false, {0.f, 0.5f, 1.f, 1.f}},
        {true, false, {0.f, 1.f / 3, 2.f / 3, 1.f}},
    };
    for (const Case& c : cases) {
        std::vector<float> out(4);
        resizeBilinear(in.data(), {1, 1, 2, 1}, c.alignCorners, c.halfPixel, out.data(), {1, 1, 4, 1});
        EXPECT_THAT(out, Pointwise(FloatNear(1e-6f), c.expected)) << c.alignCorners << c.halfPixel;
    }
    // In two dimensions with two channels, half-pixel centres: a 2x2 picture doubled.
    const std::vector<float> square{0, 10, 1, 11, 2, 12, 3, 13};  // 2x2x2
    std::vector<float> big(32);
    resizeBilinear(square.data(), {1, 2, 2, 2}, false, true, big.data(), {1, 4, 4, 2});
    // Output pixel (1, 1) sits at source (0.25, 0.25).
    const float expected = 0.5625f * 0 + 0.1875f * 1 + 0.1875f * 2 + 0.0625f * 3;
    EXPECT_NEAR(big[(1 * 4 + 1) * 2], expected, 1e-6f);
    EXPECT_NEAR(big[(1 * 4 + 1) * 2 + 1], expected + 10, 1e-5f);
}

TEST(NeuralOps, HalfPrecisionConversion) {
    struct Case {
        uint16_t half;
        float value;
    } cases[] = {
        {0x3c00, 1.f},
        {0xc000, -2.f},
        {0x3555, 0.333251953125f},
        {0x7bff, 65504.f},
        {0x0001, std::ldexp(1.f, -24)},
        {0x0200, std::ldexp(1.f, -15)},
        {0x8000, -0.f},
    };
    for (const Case& c : cases) EXPECT_EQ(halfToFloat(c.half), c.value) << std::hex << c.half;
    EXPECT_TRUE(std::isinf(halfToFloat(0x7c00)));
    EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
}

}  // namespace
}  // namespace qev::nn
