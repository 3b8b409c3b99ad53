#include "ImageTestUtil.h"

#include "pipeline/image/Raster.h"
#include "pipeline/image/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace qev;
using namespace qev::raster;
using namespace qev::test;

TEST(Raster, FillRectCopyAndFractionalCoverage) {
    auto b = bgra(4, 4);
    fillRect(view(b), QRectF(1, 1, 2, 2), {1, 0, 0, 1}, Composite::Copy);
    EXPECT_EQ(at(*b, 1, 1), (Px{0, 0, 255, 255}));
    EXPECT_EQ(at(*b, 2, 2), (Px{0, 0, 255, 255}));
    EXPECT_EQ(at(*b, 0, 0), (Px{0, 0, 0, 0}));
    EXPECT_EQ(at(*b, 3, 2), (Px{0, 0, 0, 0}));

    auto c = bgra(3, 1);
    fillRect(view(c), QRectF(0.5, 0, 1.0, 1), {1, 1, 1, 1}, Composite::SourceOver);
    EXPECT_EQ(at(*c, 0, 0), (Px{128, 128, 128, 128}));  // half covered
    EXPECT_EQ(at(*c, 1, 0), (Px{128, 128, 128, 128}));
    EXPECT_EQ(at(*c, 2, 0), (Px{0, 0, 0, 0}));
}

TEST(Raster, SourceOverIsPremultiplied) {
    auto b = bgra(2, 1, {255, 0, 0, 255});  // opaque blue
    fillRect(view(b), QRectF(0, 0, 1, 1), {1, 0, 0, 0.5f}, Composite::SourceOver);
    // red 0.5 premultiplied = (0, 0, 128, 128); over blue: B = 255 x 127/255 = 127.
    EXPECT_EQ(at(*b, 0, 0), (Px{127, 0, 128, 255}));
    EXPECT_EQ(at(*b, 1, 0), (Px{255, 0, 0, 255}));

    auto dst = bgra(2, 1, {0, 0, 200, 200});
    auto src = bgra(2, 1, {100, 0, 0, 100});
    drawAt(view(dst), view(src), QPoint(1, 0), Composite::SourceOver);
    // src + dst x (255 - 100) / 255 = (100, 0, 122, 222)
    EXPECT_EQ(at(*dst, 1, 0), (Px{100, 0, 122, 222}));
    EXPECT_EQ(at(*dst, 0, 0), (Px{0, 0, 200, 200}));
    drawAt(view(dst), view(src), QPoint(0, 0), Composite::SourceOver, 0.5f);  // source halved: (50,0,0,50)
    EXPECT_EQ(at(*dst, 0, 0), (Px{50, 0, 161, 211}));
}

TEST(Raster, LinearGradientAtPixelCentres) {
    auto b = bgra(4, 1);
    fillLinearGradient(view(b), QRectF(0, 0, 4, 1), QPointF(0, 0.5), {0, 0, 0, 1}, QPointF(4, 0.5), {1, 1, 1, 1},
                       Composite::Copy);
    // t = 0.125, 0.375, 0.625, 0.875
    int expected[] = {32, 96, 159, 223};
    for (int x = 0; x < 4; ++x) EXPECT_PX_NEAR(at(*b, x, 0), (Px{expected[x], expected[x], expected[x], 255}), 1);
    // Beyond its ends the gradient holds its end colours; outside the rectangle nothing is drawn.
    auto c = bgra(6, 1);
    fillLinearGradient(view(c), QRectF(0, 0, 5, 1), QPointF(2, 0), {1, 0, 0, 1}, QPointF(3, 0), {0, 0, 1, 1},
                       Composite::Copy);
    EXPECT_EQ(at(*c, 0, 0), (Px{0, 0, 255, 255}));
    EXPECT_EQ(at(*c, 4, 0), (Px{255, 0, 0, 255}));
    EXPECT_EQ(at(*c, 5, 0), (Px{0, 0, 0, 0}));
}

TEST(Raster, FillAndFitPlacement) {
    // A 1920 x 1080 camera filled into a 606 x 1080 frame: shift 1 shows the rightmost columns.
    QRectF frame(0, 0, 606, 1080);
    QRectF centred = fillPlacement(QSizeF(1920, 1080), frame, 0);
    EXPECT_DOUBLE_EQ(centred.x(), 303 - 960);
    EXPECT_DOUBLE_EQ(fillPlacement(QSizeF(1920, 1080), frame, 1).right(), 606);
    EXPECT_DOUBLE_EQ(fillPlacement(QSizeF(1920, 1080), frame, -1).left(), 0);
    // Vertical overflow: positive shift shows the bottom.
    EXPECT_DOUBLE_EQ(fillPlacement(QSizeF(100, 200), QRectF(0, 0, 100, 100), 1).bottom(), 100);
    QRectF fit = fitPlacement(QSizeF(1600, 1000), QRectF(0, 0, 1920, 1080));
    EXPECT_DOUBLE_EQ(fit.height(), 1080);
    EXPECT_DOUBLE_EQ(fit.width(), 1728);
    EXPECT_DOUBLE_EQ(fit.x(), 96);
    EXPECT_EQ(flipRect(QRectF(10, 20, 30, 40), 100), QRectF(10, 40, 30, 40));
}

TEST(Raster, DrawImageScalesAndClips) {
    auto src = bgra(2, 2);
    set(*src, 0, 0, {255, 0, 0, 255});
    set(*src, 1, 0, {0, 255, 0, 255});
    set(*src, 0, 1, {0, 0, 255, 255});
    set(*src, 1, 1, {255, 255, 255, 255});
    auto dst = bgra(8, 8, {1, 2, 3, 255});
    drawImage(view(dst), view(src), QRectF(2, 2, 4, 4), QRectF(0, 0, 8, 8), Composite::Copy);
    EXPECT_EQ(at(*dst, 2, 2), (Px{255, 0, 0, 255}));
    EXPECT_EQ(at(*dst, 5, 5), (Px{255, 255, 255, 255}));
    EXPECT_EQ(at(*dst, 1, 1), (Px{1, 2, 3, 255}));  // outside the placement
    EXPECT_EQ(at(*dst, 6, 6), (Px{1, 2, 3, 255}));
    // Clipped: only the left half of the placement is drawn, with the same pixels.
    auto clipped = bgra(8, 8, {1, 2, 3, 255});
    drawImage(view(clipped), view(src), QRectF(2, 2, 4, 4), QRectF(0, 0, 4, 8), Composite::Copy);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 4; ++x) ASSERT_EQ(at(*clipped, x, y), at(*dst, x, y));
        for (int x = 4; x < 8; ++x) ASSERT_EQ(at(*clipped, x, y), (Px{1, 2, 3, 255}));
    }
    // Partly outside the destination: the visible part lands where it would.
    auto edge = bgra(4, 4, {1, 2, 3, 255});
    drawImage(view(edge), view(src), QRectF(-4, -4, 8, 8), QRectF(-10, -10, 20, 20), Composite::Copy);
    auto whole = bgra(8, 8);
    drawImage(view(whole), view(src), QRectF(0, 0, 8, 8), QRectF(0, 0, 8, 8), Composite::Copy);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) ASSERT_EQ(at(*edge, x, y), at(*whole, x + 4, y + 4));
    // Enlarging interpolates linearly between pixel centres: 1/4 and 3/4 of the way.
    EXPECT_EQ(at(*whole, 1, 0), (Px{255, 0, 0, 255}));   // centre before the first source centre: held
    EXPECT_EQ(at(*whole, 2, 0), (Px{223, 32, 0, 255}));  // 1/8 of the way from blue to green
    // A flat picture stays exactly flat at any scale.
    auto flat = bgra(7, 5, {10, 200, 255, 255});
    for (QSize size : {QSize(19, 3), QSize(3, 2), QSize(1280, 2)}) {
        auto out = bgra(size.width(), size.height());
        scaleImage(view(out), view(flat));
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) ASSERT_EQ(at(*out, x, y), (Px{10, 200, 255, 255}));
    }
    // Sub-pixel placement: a picture half a pixel to the right blends its edge column.
    auto row = bgra(3, 1, {9, 9, 9, 255});
    auto pair = bgra(2, 1, {0, 0, 0, 255});
    set(*pair, 1, 0, {254, 254, 254, 255});
    drawImage(view(row), view(pair), QRectF(0.5, 0, 2, 1), QRectF(0, 0, 3, 1), Composite::Copy);
    EXPECT_EQ(at(*row, 0, 0), (Px{9, 9, 9, 255}));        // centre 0.5 is not inside
    EXPECT_EQ(at(*row, 1, 0), (Px{127, 127, 127, 255}));  // half way between the two
    EXPECT_EQ(at(*row, 2, 0), (Px{254, 254, 254, 255}));

    // Downscaling averages whole blocks.
    auto big = bgra(4, 4, {0, 0, 0, 255});
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) set(*big, x, y, {200, 100, 40, 255});
    set(*big, 0, 0, {0, 100, 40, 255});
    auto small = bgra(2, 2);
    scaleImage(view(small), view(big));
    EXPECT_PX_NEAR(at(*small, 0, 0), (Px{150, 100, 40, 255}), 1);
    EXPECT_EQ(at(*small, 1, 1), (Px{0, 0, 0, 255}));
}

TEST(Raster, BlendWithMaskUsesMaskValueAndIsZeroOutsideIt) {
    auto dst = bgra(4, 4, {10, 10, 10, 255});
    auto src = bgra(4, 4, {200, 100, 0, 255});
    auto mask = gray(2, 2);
    setG8(*mask, 0, 0, 0);
    setG8(*mask, 1, 0, 128);
    setG8(*mask, 0, 1, 255);
    setG8(*mask, 1, 1, 64);
    blendWithMask(view(dst), view(src), view(mask), QPoint(1, 1));
    EXPECT_EQ(at(*dst, 1, 1), (Px{10, 10, 10, 255}));
    // 128/255 x 200 + 127/255 x 10 = 105.4; x 100: 55.2; x 0: 5.0
    EXPECT_EQ(at(*dst, 2, 1), (Px{105, 55, 5, 255}));
    EXPECT_EQ(at(*dst, 1, 2), (Px{200, 100, 0, 255}));
    EXPECT_EQ(at(*dst, 2, 2), (Px{58, 33, 7, 255}));
    // Outside the mask's extent the value is 0: the background stays.
    EXPECT_EQ(at(*dst, 0, 0), (Px{10, 10, 10, 255}));
    EXPECT_EQ(at(*dst, 3, 3), (Px{10, 10, 10, 255}));

    // A BGRA mask counts by its green channel.
    auto dst2 = bgra(1, 1, {0, 0, 0, 255});
    auto src2 = bgra(1, 1, {255, 255, 255, 255});
    auto colourMask = bgra(1, 1, {255, 51, 0, 255});
    blendWithMask(view(dst2), view(src2), view(colourMask));
    EXPECT_EQ(at(*dst2, 0, 0), (Px{51, 51, 51, 255}));
}

TEST(Raster, RoundedRectMaskCorners) {
    auto m = gray(20, 20, 7);
    roundedRectMask(view(m), QRectF(0, 0, 20, 20), 10);  // a circle
    EXPECT_EQ(g8(*m, 0, 0), 0);
    EXPECT_EQ(g8(*m, 19, 19), 0);
    EXPECT_EQ(g8(*m, 10, 10), 255);
    EXPECT_GT(g8(*m, 10, 0), 200);
    EXPECT_GT(g8(*m, 2, 2), 0);  // the circle passes through this pixel
    EXPECT_LT(g8(*m, 2, 2), 255);
    EXPECT_EQ(g8(*m, 0, 10) > 100, g8(*m, 19, 10) > 100);  // symmetric
    // A radius above half the shorter side is held there.
    auto held = gray(20, 20);
    roundedRectMask(view(held), QRectF(0, 0, 20, 20), 100);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(g8(*held, x, y), g8(*m, x, y));
    // Radius 0: a plain rectangle; half-covered pixels half on.
    auto square = gray(6, 6);
    roundedRectMask(view(square), QRectF(1, 1, 3.5, 4), 0);
    EXPECT_EQ(g8(*square, 0, 0), 0);
    EXPECT_EQ(g8(*square, 2, 2), 255);
    EXPECT_NEAR(g8(*square, 4, 2), 128, 8);
    EXPECT_EQ(g8(*square, 5, 2), 0);
}

TEST(Raster, RoundedPlacementKeepsBackgroundInCorners) {
    auto dst = bgra(40, 30, {0, 0, 0, 255});
    auto pic = bgra(8, 6, {0, 255, 0, 255});
    QRectF r(5, 5, 30, 20);
    drawRounded(view(dst), view(pic), fillPlacement(QSizeF(8, 6), r), r, 6);
    EXPECT_EQ(at(*dst, 20, 15), (Px{0, 255, 0, 255}));
    EXPECT_EQ(at(*dst, 5, 5), (Px{0, 0, 0, 255}));  // rounded corner
    EXPECT_EQ(at(*dst, 34, 24), (Px{0, 0, 0, 255}));
    EXPECT_EQ(at(*dst, 4, 15), (Px{0, 0, 0, 255}));    // outside the rectangle
    EXPECT_EQ(at(*dst, 5, 15), (Px{0, 255, 0, 255}));  // the straight edge is sharp
}

TEST(Raster, RoundedPlacementEqualsBlendThroughAFullMask) {
    // The fast path copies the straight middle directly; it must give the very pixels of the
    // plain definition: picture and rounded mask over the whole frame, then blend.
    auto pic = bgra(37, 23);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) set(*pic, x, y, {x * 7 % 256, y * 11 % 256, (x + y) * 5 % 256, 255});
    struct Case {
        QRectF r;
        double radius;
        bool fit;
    };
    const Case cases[] = {{QRectF(5.3, 4.6, 60.2, 41.7), 9.5, false},
                          {QRectF(0, 0, 80, 60), 0, false},
                          {QRectF(-10.5, 20.25, 50, 50), 25, false},
                          {QRectF(12, 8, 50, 30), 7, true},
                          {QRectF(30, 30, 70, 50), 200, false}};
    for (const auto& c : cases) {
        QRectF placement = c.fit ? fitPlacement(QSizeF(37, 23), c.r) : fillPlacement(QSizeF(37, 23), c.r);
        QRectF r = c.fit ? placement : c.r;
        auto fast = bgra(90, 70, {9, 8, 7, 255});
        drawRounded(view(fast), view(pic), placement, r, c.radius);
        auto slow = bgra(90, 70, {9, 8, 7, 255});
        auto picture = bgra(90, 70);
        drawImage(view(picture), view(pic), placement, QRectF(0, 0, 90, 70), Composite::Copy);
        auto mask = gray(90, 70);
        roundedRectMask(view(mask), r, c.radius);
        blendWithMask(view(slow), view(picture), view(mask));
        for (int y = 0; y < 70; ++y)
            for (int x = 0; x < 90; ++x)
                ASSERT_EQ(at(*fast, x, y), at(*slow, x, y)) << x << "," << y << " radius " << c.radius;
    }
}

TEST(Raster, BlurredRectIsTheSoftShadowOfABox) {
    auto dst = bgra(100, 100, {255, 255, 255, 255});
    fillBlurredRect(view(dst), QRectF(20, 20, 60, 60), {0, 0, 0, 1}, 3);
    EXPECT_EQ(at(*dst, 50, 50), (Px{0, 0, 0, 255}));       // deep inside: full shadow
    EXPECT_EQ(at(*dst, 2, 50), (Px{255, 255, 255, 255}));  // far outside: untouched
    // At the edge the coverage is one half (pixel 19/20 straddle x = 20).
    Px e = at(*dst, 20, 50);
    EXPECT_NEAR(e[0], 255 - 0.5 * 255 - 0.0665 * 255, 6);  // centre 0.5 px inside: Phi(0.5/3) = 0.566
    EXPECT_EQ(e[3], 255);
}

TEST(Raster, MirrorRotateAndGreen) {
    auto src = bgra(2, 1);
    set(*src, 0, 0, {1, 2, 3, 4});
    set(*src, 1, 0, {5, 6, 7, 8});
    auto m = bgra(2, 1);
    mirror(view(m), view(src));
    EXPECT_EQ(at(*m, 0, 0), (Px{5, 6, 7, 8}));
    auto cw = bgra(1, 2);
    rotateQuarter(view(cw), view(src), true);
    EXPECT_EQ(at(*cw, 0, 0), (Px{1, 2, 3, 4}));  // left pixel ends on top after a clockwise turn
    EXPECT_EQ(at(*cw, 0, 1), (Px{5, 6, 7, 8}));
    auto ccw = bgra(1, 2);
    rotateQuarter(view(ccw), view(src), false);
    EXPECT_EQ(at(*ccw, 0, 0), (Px{5, 6, 7, 8}));
    auto g = gray(2, 1);
    extractGreen(view(g), view(src));
    EXPECT_EQ(g8(*g, 0, 0), 2);
    EXPECT_EQ(g8(*g, 1, 0), 6);
}

TEST(WorkerPool, CoversEveryIndexOnceAndJoins) {
    for (int workers : {1, 2, 3}) {
        WorkerPool pool(workers);
        EXPECT_EQ(pool.workerCount(), workers);
        for (int count : {0, 1, 15, 1000}) {
            std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
            pool.parallelFor(
                count,
                [&](int b, int e) {
                    for (int i = b; i < e; ++i) seen[size_t(i)]++;
                },
                1);
            for (int i = 0; i < count; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1);
        }
    }
}

TEST(WorkerPool, BandedScalingEqualsSingleThreaded) {
    auto src = bgra(97, 61);
    for (int y = 0; y < 61; ++y)
        for (int x = 0; x < 97; ++x) set(*src, x, y, {x * 2, y * 4, (x * y) % 256, 255});
    auto a = bgra(211, 133), b = bgra(211, 133);
    WorkerPool pool(2);
    scaleImage(view(a), view(src));
    scaleImage(view(b), view(src), &pool);
    for (int y = 0; y < 133; ++y)
        for (int x = 0; x < 211; ++x) ASSERT_EQ(at(*a, x, y), at(*b, x, y)) << x << "," << y;
}
