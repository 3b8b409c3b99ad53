/*
 * Checks colour operations on premultiplied BGRA buffers and grey masks pixel by pixel: exposure,
 * brightness/contrast/saturation, temperature, alpha scaling, colour matrices, dissolve, invert
 * and 3D colour-cube lookup. Px holds blue, green, red, alpha in that order, so {0, 0, 255, 255}
 * is opaque red. The cube tests check applyColorCube three ways: against a double-precision
 * trilinear reference, against CubeTable::lookup on every row path and worker count, and against a
 * dissolve when the amount is below one.
 */
#include "ImageTestUtil.h"

#include "pipeline/image/ColorOps.h"
#include "pipeline/image/FilterCatalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace qev;
using namespace qev::raster;
using namespace qev::test;

TEST(ColorOps, ExposureScalesColourAndStaysPremultiplied) {
    auto b = bgra(3, 1);
    set(*b, 0, 0, {100, 50, 10, 255});
    set(*b, 1, 0, {200, 0, 0, 255});
    set(*b, 2, 0, {64, 10, 0, 128});
    // Exposure multiplies by 2 to the power of the stops. +1 doubles each channel, and 200 would
    // become 400 but stops at 255.
    exposure(view(b), 1.0);
    EXPECT_EQ(at(*b, 0, 0), (Px{200, 100, 20, 255}));
    EXPECT_EQ(at(*b, 1, 0), (Px{255, 0, 0, 255}));
    EXPECT_EQ(at(*b, 2, 0), (Px{128, 20, 0, 128}));  // held at alpha
    auto d = bgra(1, 1, {255, 255, 255, 255});
    exposure(view(d), -0.8);
    int v = int(std::lround(255 * std::pow(2.0, -0.8)));  // 146
    EXPECT_EQ(at(*d, 0, 0), (Px{v, v, v, 255}));
}

TEST(ColorOps, ColorControls) {
    struct Case {
        Px in;
        double brightness, contrast, saturation;
        Px out;
    };
    // Worked: 128 is 0.502, plus 0.25 makes 0.752, and x 255 = 191.8, so 192. The last case is
    // straight (0, 0, 1): red stays at 1 while blue and green rise to 0.25, and premultiplying by
    // 128 / 255 gives 32, 32, 128. Red's luma is 0.2126 x 255 = 54.2.
    const Case cases[] = {
        {{128, 128, 128, 255}, 0.25, 1, 1, {192, 192, 192, 255}},  // brightness added
        {{64, 64, 64, 255}, 0, 2, 1, {1, 1, 1, 255}},              // (0.251 - 0.5) x 2 + 0.5
        {{0, 0, 255, 255}, 0, 1, 0, {54, 54, 54, 255}},            // red to its Rec. 709 luma
        {{0, 0, 255, 255}, 0, 1, 1, {0, 0, 255, 255}},             // identity
        {{0, 0, 128, 128}, 0.25, 1, 1, {32, 32, 128, 128}},        // works on straight colour
    };
    for (const auto& c : cases) {
        auto b = bgra(1, 1, c.in);
        colorControls(view(b), c.brightness, c.contrast, c.saturation);
        EXPECT_PX_NEAR(at(*b, 0, 0), c.out, 1);
    }
    // A mask's one channel takes the same brightness and contrast. Worked: 0.502 - 0.03 - 0.5 =
    // -0.028, x 1.25 = -0.035, + 0.5 = 0.465, which is about 119.
    auto m = gray(1, 1, 128);  // masks: contrast 1.25, brightness -0.03
    colorControls(view(m), -0.03, 1.25, 1);
    EXPECT_NEAR(g8(*m, 0, 0), std::lround(((128 / 255.0 - 0.03) - 0.5) * 1.25 * 255 + 127.5), 1);
}

TEST(ColorOps, TemperatureWarmsAboveNeutralAndCoolsBelow) {
    // A target equal to the neutral leaves the pixel exactly unchanged.
    auto same = bgra(1, 1, {90, 140, 200, 255});
    temperature(view(same), 6500, 6500);
    EXPECT_EQ(at(*same, 0, 0), (Px{90, 140, 200, 255}));
    // Grey in: a target above the 6500 neutral lifts red over blue by more than 5, and a target
    // below lifts blue over red.
    auto warm = bgra(1, 1, {128, 128, 128, 255});
    temperature(view(warm), 6500, 8500);
    EXPECT_GT(at(*warm, 0, 0)[2], at(*warm, 0, 0)[0] + 5);  // red above blue
    auto cool = bgra(1, 1, {128, 128, 128, 255});
    temperature(view(cool), 6500, 4500);
    EXPECT_LT(at(*cool, 0, 0)[2] + 5, at(*cool, 0, 0)[0]);
}

TEST(ColorOps, MatrixAlphaDissolveInvert) {
    // multiplyAlpha scales the premultiplied colour together with alpha: {20, 50, 100, 200} x 0.5.
    auto b = bgra(1, 1, {20, 50, 100, 200});
    multiplyAlpha(view(b), 0.5);
    EXPECT_EQ(at(*b, 0, 0), (Px{10, 25, 50, 100}));

    auto m = bgra(1, 1, {20, 50, 100, 200});
    // A matrix whose alpha row keeps half the alpha gives multiplyAlpha's pixel within 1, so the
    // colour comes out premultiplied by the new alpha.
    ColorMatrix alpha;
    alpha.a = {0, 0, 0, 0.5f};
    colorMatrix(view(m), alpha);
    EXPECT_PX_NEAR(at(*m, 0, 0), (Px{10, 25, 50, 100}), 1);
    // weight = 0.97 x inverse + 0.03 on a grey mask
    auto w = gray(2, 1, 0);
    setG8(*w, 1, 0, 255);
    invert(view(w));
    ColorMatrix weight;
    weight.r = {0.97f, 0, 0, 0}, weight.g = {0, 0.97f, 0, 0}, weight.b = {0, 0, 0.97f, 0};
    weight.bias = {0.03f, 0.03f, 0.03f, 0};
    colorMatrix(view(w), weight);
    EXPECT_EQ(g8(*w, 0, 0), 255);
    EXPECT_EQ(g8(*w, 1, 0), 8);  // 0.03 x 255

    auto from = bgra(1, 1, {0, 100, 200, 255});
    auto to = bgra(1, 1, {200, 100, 0, 255});
    // Dissolve moves 65 % of the way from from to to: 0 + 0.65 x 200 = 130 and 200 - 130 = 70.
    // Green is 100 in both, so it stays.
    dissolve(view(from), view(to), 0.65);
    EXPECT_EQ(at(*from, 0, 0), (Px{130, 100, 70, 255}));

    auto inv = bgra(1, 1, {10, 20, 30, 128});
    // Invert works against alpha on premultiplied colour: 128 - 10 = 118, 128 - 20 = 108, 128 - 30
    // = 98, with alpha kept.
    invert(view(inv));
    EXPECT_EQ(at(*inv, 0, 0), (Px{118, 108, 98, 128}));
}

namespace {

// Reference trilinear lookup in double precision.
std::array<double, 3> trilinear(const FilterCatalog::Cube& c, double r, double g, double b) {
    int n = c.dimension;
    // Entries run red fastest, then green, then blue, at four floats each; ch picks the output
    // channel.
    auto entry = [&](int i, int j, int k, int ch) { return double(c.data[size_t(((k * n + j) * n + i) * 4 + ch)]); };
    double pr = r * (n - 1), pg = g * (n - 1), pb = b * (n - 1);
    // Capping the cell at n - 2 lets an input of exactly 1 use the last cell with fraction 1. For
    // n = 5, r = 1 gives pr = 4, i = 3 and fr = 1.
    int i = std::min(int(pr), n - 2), j = std::min(int(pg), n - 2), k = std::min(int(pb), n - 2);
    double fr = pr - i, fg = pg - j, fb = pb - k;
    std::array<double, 3> out{};
    for (int ch = 0; ch < 3; ++ch) {
        double v = 0;
        for (int dk = 0; dk < 2; ++dk)
            for (int dj = 0; dj < 2; ++dj)
                for (int di = 0; di < 2; ++di)
                    v += entry(i + di, j + dj, k + dk, ch) * (di ? fr : 1 - fr) * (dj ? fg : 1 - fg) *
                         (dk ? fb : 1 - fb);
        out[size_t(ch)] = std::clamp(v, 0.0, 1.0);
    }
    return out;
}

}  // namespace

TEST(ColorCube, IdentityCubeLeavesPictureUnchanged) {
    auto identity = FilterCatalog::generate("no-such-look");  // unknown looks are the identity
    ASSERT_TRUE(identity && identity->table);
    auto pic = bgra(64, 64);
    std::mt19937 rng(7);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) set(*pic, x, y, {int(rng() % 256), int(rng() % 256), int(rng() % 256), 255});
    auto out = bgra(64, 64);
    applyColorCube(view(out), view(pic), *identity->table);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_LE(diff(at(*out, x, y), at(*pic, x, y)), 1) << x << "," << y;
}

TEST(ColorCube, TrilinearMatchesReference) {
    // A 5-point cube of a non-linear function, with values beyond 0..1 that the result clamps.
    const int n = 5;
    // For grid point (r, g, b) = (i, j, k) / 4, the cube stores g², 1.2b - 0.1 and rg + 0.3b. The
    // second output runs from -0.1 to 1.1, so both ends of the clamp are reached.
    std::vector<float> data;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                float r = i / 4.0f, g = j / 4.0f, b = k / 4.0f;
                data.insert(data.end(), {g * g, 1.2f * b - 0.1f, r * g + 0.3f * b, 1.0f});
            }
    auto cube = std::make_shared<FilterCatalog::Cube>();
    cube->dimension = n;
    cube->data = data;
    // applyColorCube reads this CubeTable; the Cube holding the same floats feeds only the
    // reference.
    CubeTable table(n, data.data(), data.size());
    std::mt19937 rng(3);
    auto pic = bgra(50, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 50; ++x) set(*pic, x, y, {int(rng() % 256), int(rng() % 256), int(rng() % 256), 255});
    set(*pic, 0, 0, {255, 255, 255, 255});
    set(*pic, 1, 0, {0, 0, 0, 255});
    auto out = bgra(50, 20);
    applyColorCube(view(out), view(pic), table);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 50; ++x) {
            Px in = at(*pic, x, y);
            // The reference takes red, green, blue as in[2], in[1], in[0], and its results go back
            // in blue, green, red order.
            auto ref = trilinear(*cube, in[2] / 255.0, in[1] / 255.0, in[0] / 255.0);
            Px expect{int(std::lround(ref[2] * 255)), int(std::lround(ref[1] * 255)), int(std::lround(ref[0] * 255)),
                      255};
            ASSERT_LE(diff(at(*out, x, y), expect), 1) << x << "," << y;
        }
    // Translucent pixels are looked up by their straight colour and premultiplied again.
    auto half = bgra(1, 1, {0, 0, 128, 128});  // straight (1, 0, 0)
    // Worked: straight red 1 looks up the corner (1, 0, 0), and each result is multiplied by 128
    // to premultiply at alpha 128.
    applyColorCube(view(half), view(half), table);
    auto ref = trilinear(*cube, 1, 0, 0);
    EXPECT_PX_NEAR(
        at(*half, 0, 0),
        (Px{int(std::lround(ref[2] * 128)), int(std::lround(ref[1] * 128)), int(std::lround(ref[0] * 128)), 128}), 1);
    // A size of 1, and a float count short of 5³ x 4 = 500, each give an empty table.
    EXPECT_TRUE(CubeTable(1, data.data(), data.size()).empty());
    EXPECT_TRUE(CubeTable(n, data.data(), 10).empty());
}

// Every row path (eight pixels a step, pixel by pixel, translucent pixels) gives what the
// one-colour lookup gives, to the bit, on one worker and on two.
TEST(ColorCube, RowPathsAgreeWithTheOneColourLookup) {
    auto cube = FilterCatalog::generate("tealorange");
    ASSERT_TRUE(cube && cube->table);
    const CubeTable& table = *cube->table;
    std::mt19937 rng(11);
    // 203 is 25 steps of eight plus 3 left over.
    const int w = 203, h = 24;  // whole steps of eight and a ragged end
    auto pic = bgra(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Most rows opaque; some with a translucent or clear pixel here and there.
            int a = (y % 4 == 3 && rng() % 5 == 0) ? int(rng() % 256) : 255;
            set(*pic, x, y, {int(rng() % (a + 1)), int(rng() % (a + 1)), int(rng() % (a + 1)), a});
        }
    // Unpremultiplies with rounding and a cap of 255, looks up, then premultiplies by a / 255.
    // Worked: 64 at alpha 128 gives (64 x 255 + 64) / 128 = 128. Clear pixels come out all zero.
    auto expected = [&](Px in) -> Px {
        int a = in[3];
        if (a == 0) return {0, 0, 0, 0};
        auto straight = [&](int c) { return a == 255 ? c : std::min((c * 255 + a / 2) / a, 255); };
        uint32_t v = table.lookup(uint8_t(straight(in[2])), uint8_t(straight(in[1])), uint8_t(straight(in[0])));
        // The lookup result has channel 0 in bits 0–7, channel 1 in bits 8–15 and channel 2 in
        // bits 16–23; alpha is set to 255.
        Px out{int(v & 0xff), int((v >> 8) & 0xff), int((v >> 16) & 0xff), 255};
        if (a != 255)
            for (size_t c = 0; c < 3; ++c) out[c] = int(std::lround(out[c] * a / 255.0)), out[3] = a;
        return out;
    };
    WorkerPool two(2);
    // One pass without a pool and one with two workers; both must match the expected pixels to the
    // bit.
    for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), &two}) {
        auto out = bgra(w, h);
        applyColorCube(view(out), view(pic), table, pool);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(at(*out, x, y), expected(at(*pic, x, y))) << x << "," << y;
    }
}

TEST(ColorCube, AnAmountBelowOneMixesLikeDissolve) {
    auto cube = FilterCatalog::generate("film");
    ASSERT_TRUE(cube && cube->table);
    std::mt19937 rng(5);
    auto pic = bgra(77, 9);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 77; ++x) set(*pic, x, y, {int(rng() % 256), int(rng() % 256), int(rng() % 256), 255});
    // Amount 0 must leave the picture as it was, and 0.98 is nearly the full look. Each amount is
    // applied both in place and into a fresh buffer, and both must equal a dissolve towards the
    // full lookup bit for bit.
    for (double amount : {0.0, 0.3, 0.5, 0.98}) {
        auto looked = bgra(77, 9), mixed = bgra(77, 9), inPlace = bgra(77, 9);
        applyColorCube(view(looked), view(pic), *cube->table);
        std::memcpy(mixed->data(), pic->data(), size_t(mixed->bytesPerRow()) * 9);
        dissolve(view(mixed), view(looked), amount);
        std::memcpy(inPlace->data(), pic->data(), size_t(inPlace->bytesPerRow()) * 9);
        applyColorCube(view(inPlace), view(inPlace), *cube->table, nullptr, amount);
        auto out = bgra(77, 9);
        applyColorCube(view(out), view(pic), *cube->table, nullptr, amount);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 77; ++x) {
                ASSERT_EQ(at(*out, x, y), at(*mixed, x, y)) << amount << " at " << x << "," << y;
                ASSERT_EQ(at(*inPlace, x, y), at(*mixed, x, y)) << amount << " at " << x << "," << y;
            }
    }
}
