#include "ImageTestUtil.h"

#include "pipeline/image/GaussianBlur.h"
#include "pipeline/image/Raster.h"
#include "pipeline/image/WorkerPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace qev;
using namespace qev::raster;
using namespace qev::test;

namespace {

// Blurs a step from black to white and measures the spread of the edge: a Gaussian's edge rises
// from 15.87 % to 84.13 % over two sigmas.
double measuredSigma(double sigma, WorkerPool* pool) {
    const int w = 401, h = 5;
    auto b = bgra(w, h, {0, 0, 0, 255});
    for (int y = 0; y < h; ++y)
        for (int x = 200; x < w; ++x) set(*b, x, y, {255, 255, 255, 255});
    gaussianBlur(view(b), view(b), sigma, pool);
    auto crossing = [&](double level) {
        for (int x = 1; x < w; ++x) {
            double a = at(*b, x - 1, 2)[1], c = at(*b, x, 2)[1];
            if (a < level && c >= level) return x - 1 + (level - a) / (c - a) + 0.5;
        }
        return -1.0;
    };
    EXPECT_EQ(at(*b, 0, 2)[1], 0);
    EXPECT_EQ(at(*b, w - 1, 2)[1], 255);
    return (crossing(0.8413 * 255) - crossing(0.1587 * 255)) / 2;
}

}  // namespace

TEST(GaussianBlur, SpreadMatchesSigma) {
    WorkerPool pool(2);
    for (double sigma : {1.2, 2.5, 4.0, 10.0, 19.2}) {
        EXPECT_NEAR(measuredSigma(sigma, nullptr), sigma, sigma * 0.08 + 0.15) << sigma;
        EXPECT_NEAR(measuredSigma(sigma, &pool), sigma, sigma * 0.08 + 0.15) << sigma;
    }
}

TEST(GaussianBlur, EdgesAreClampedNotDarkened) {
    for (double sigma : {1.2, 8.0}) {
        auto b = bgra(120, 30, {40, 80, 160, 255});
        for (int y = 0; y < 30; ++y)
            for (int x = 60; x < 120; ++x) set(*b, x, y, {240, 240, 240, 255});
        auto mask = gray(40, 30, 200);
        gaussianBlur(view(b), view(b), sigma);
        gaussianBlur(view(mask), view(mask), sigma);
        // An edge repeated outwards keeps a uniform region uniform up to the border.
        EXPECT_PX_NEAR(at(*b, 0, 0), (Px{40, 80, 160, 255}), 1) << sigma;
        EXPECT_PX_NEAR(at(*b, 119, 29), (Px{240, 240, 240, 255}), 1) << sigma;
        EXPECT_NEAR(g8(*mask, 0, 0), 200, 1);
        EXPECT_NEAR(g8(*mask, 39, 15), 200, 1);
        // Across the step the values lie in between.
        Px mid = at(*b, 60, 15);
        EXPECT_GT(mid[0], 60);
        EXPECT_LT(mid[0], 230);
    }
}

TEST(GaussianBlur, WeightedBlurKeepsMaskedColoursOut) {
    // A red "person" with weight 0 in a blue surrounding of weight 1: the blur of the
    // surrounding does not take on the person's red.
    auto pic = bgra(60, 40, {255, 0, 0, 255});
    auto weight = gray(60, 40, 255);
    for (int y = 10; y < 30; ++y)
        for (int x = 20; x < 40; ++x) {
            set(*pic, x, y, {0, 0, 255, 255});
            setG8(*weight, x, y, 0);
        }
    auto out = bgra(60, 40);
    weightedBlur(view(out), view(pic), view(weight), 5.0);
    EXPECT_PX_NEAR(at(*out, 18, 20), (Px{255, 0, 0, 255}), 2);  // beside the person
    EXPECT_PX_NEAR(at(*out, 30, 20), (Px{255, 0, 0, 255}), 3);  // under it: filled from around
}

// Enlarging and blurring in one pass gives what enlarging and then blurring gives, within the
// one rounding it saves: the person mask's way from the segmenter's size to the camera's.
TEST(GaussianBlur, EnlargeAndBlurInOnePass) {
    struct Case {
        int sw, sh, dw, dh;
        double sigma;
        bool mask;
    };
    for (const Case& c : {Case{256, 144, 1920, 1080, 1.2, true}, Case{32, 18, 64, 36, 1.2, true},
                          Case{40, 30, 173, 91, 2.5, false}, Case{16, 9, 16, 9, 1.0, true}}) {
        std::mt19937 rng(uint32_t(c.dw));
        PixelBufferRef src = c.mask ? gray(c.sw, c.sh) : bgra(c.sw, c.sh);
        for (int y = 0; y < c.sh; ++y)
            for (int x = 0; x < c.sw; ++x) {
                if (c.mask) {
                    setG8(*src, x, y, (x / 5 + y / 4) % 2 ? int(rng() % 256) : (x < c.sw / 2 ? 255 : 0));
                } else {
                    set(*src, x, y, {int(rng() % 256), int(rng() % 256), int(rng() % 256), 255});
                }
            }
        PixelBufferRef once = c.mask ? gray(c.dw, c.dh) : bgra(c.dw, c.dh);
        PixelBufferRef twice = c.mask ? gray(c.dw, c.dh) : bgra(c.dw, c.dh);
        scaleImage(view(once), view(src), nullptr, c.sigma);
        scaleImage(view(twice), view(src));
        gaussianBlur(view(twice), view(twice), c.sigma);
        int worst = 0;
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x)
                worst = std::max(worst, c.mask ? std::abs(g8(*once, x, y) - g8(*twice, x, y))
                                               : diff(at(*once, x, y), at(*twice, x, y)));
        EXPECT_LE(worst, 1) << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
    }
}
