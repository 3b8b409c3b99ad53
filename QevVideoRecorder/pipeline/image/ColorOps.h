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

private:
    friend struct CubeLookup;
    int dimension_ = 0;
    std::vector<int16_t> entries_;  // R, G, B, 0 per entry, 1.0 = 4080
    std::array<int32_t, 256> index_{};   // grid cell of an 8-bit input along one axis
    std::array<int32_t, 256> weight_{};  // position inside the cell, 0 to 256
    // The same per axis, ready for the lookup: offsets into entries_ along red, green and blue,
    // and the weight pair (256 - w, w) packed in two 16-bit halves.
    std::array<int32_t, 256> offsetR_{}, offsetG_{}, offsetB_{};
    std::array<int32_t, 256> pair_{};
};

// dst = src mapped through the cube, with trilinear interpolation between the grid points of
// each pixel's straight sRGB colour. dst may be src.
void applyColorCube(ImageView dst, ConstImageView src, const CubeTable& cube, WorkerPool* pool = nullptr);

}  // namespace qev::raster
