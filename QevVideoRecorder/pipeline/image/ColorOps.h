#pragma once

#include "ImageView.h"
#include "WorkerPool.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qev::raster {

// Per-pixel colour operations, in place on BGRA premultiplied pictures (and, where it makes
// sense, on 8-bit masks, whose value stands for red, green and blue alike with alpha 1).
// Operations that need straight colour un-premultiply, work, clamp to 0..1 and premultiply.

// colour x 2^ev (alpha unchanged).
void exposure(ImageView img, double ev, WorkerPool* pool = nullptr);

// Saturation first (0: the Rec. 709 luma grey, 1: unchanged), then brightness added to every
// channel, then contrast scaling each channel's distance from mid-grey 0.5.
void colorControls(ImageView img, double brightness, double contrast, double saturation, WorkerPool* pool = nullptr);

// White balance: a picture taken under light of `targetKelvin` is adapted (Bradford, in linear
// sRGB) so that it looks as under `neutralKelvin`. A target above the neutral warms the
// picture, below it cools it; equal temperatures leave it unchanged.
void temperature(ImageView img, double neutralKelvin, double targetKelvin, WorkerPool* pool = nullptr);

// out = R x r + G x g + B x b + A x a + bias on straight colour; rows are the output channels.
struct ColorMatrix {
    std::array<float, 4> r{1, 0, 0, 0}, g{0, 1, 0, 0}, b{0, 0, 1, 0}, a{0, 0, 0, 1}, bias{0, 0, 0, 0};
};
void colorMatrix(ImageView img, const ColorMatrix& m, WorkerPool* pool = nullptr);

// alpha = opacity x alpha, colour kept: every premultiplied channel scaled.
void multiplyAlpha(ImageView img, double opacity, WorkerPool* pool = nullptr);

// img = (1 - t) x img + t x other (same size and kind).
void dissolve(ImageView img, ConstImageView other, double t, WorkerPool* pool = nullptr);

// colour = 1 - colour (alpha unchanged).
void invert(ImageView img, WorkerPool* pool = nullptr);

// A colour cube prepared for lookup: N^3 entries, red fastest, then green, then blue, each
// entry straight (red, green, blue). Values beyond 0..1 are kept (to +-8) and the result of
// the interpolation is clamped.
class CubeTable {
public:
    CubeTable() = default;
    // `rgba`: N^3 entries of four floats (red, green, blue, alpha), red fastest. An invalid
    // dimension (below 2) or a short array gives an empty table.
    CubeTable(int dimension, const float* rgba, size_t floatCount);
    bool empty() const { return dimension_ < 2; }
    int dimension() const { return dimension_; }

    // The looked colour of one straight colour, trilinear, as the bytes B, G, R, A (A = 255) of
    // a little-endian word: what applyColorCube() writes for an opaque pixel.
    uint32_t lookup(uint8_t r, uint8_t g, uint8_t b) const;

    // For the lookup kernels: each grid point with its red neighbour as eight 16-bit values
    // (B, B', G, G', R, R', A, A'; 1.0 = 4080), the offsets of an 8-bit input's grid cell along
    // each axis, and its weight pair (256 - w, w) in two 16-bit halves, four times over.
    const int16_t* pairs() const { return pairs_.data(); }
    int32_t offsetR(uint32_t v) const { return offsetR_[v]; }
    int32_t offsetG(uint32_t v) const { return offsetG_[v]; }
    int32_t offsetB(uint32_t v) const { return offsetB_[v]; }
    const int32_t* pair(uint32_t v) const { return pair_[v].data(); }

private:
    int dimension_ = 0;
    std::vector<int16_t> pairs_;
    std::array<int32_t, 256> weight_{};  // position inside the cell, 0 to 256
    std::array<int32_t, 256> offsetR_{}, offsetG_{}, offsetB_{};
    struct alignas(16) Pair : std::array<int32_t, 4> {};
    std::array<Pair, 256> pair_{};
};

// dst = src mapped through the cube, with trilinear interpolation between the grid points of
// each pixel's straight sRGB colour. dst may be src. With `amount` below 1 the result is mixed
// with the source in one pass: dst = (1 - amount) x src + amount x looked, rounded as
// dissolve() rounds.
void applyColorCube(ImageView dst, ConstImageView src, const CubeTable& cube, WorkerPool* pool = nullptr,
                    double amount = 1.0);

}  // namespace qev::raster
