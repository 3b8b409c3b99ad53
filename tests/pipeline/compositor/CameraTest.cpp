// Camera processing: the look's steps in order, the person mask and its smoothing.
#include "CompositorTestUtil.h"

#include "pipeline/image/ColorOps.h"
#include "pipeline/image/FilterCatalog.h"
#include "pipeline/image/GaussianBlur.h"
#include "pipeline/image/Raster.h"

#include <QImage>

#include <random>

namespace qev::test {
namespace {

const Px kCameraColour = rgb(200, 60, 60);

struct CamRig {
    Compositor c;
    Frames f;
    CamRig() { f.attach(c); }
    const PixelBuffer& render(const CameraEffects& effects, const PixelBufferRef& camera) {
        RenderConfig config;
        config.effects = effects;
        c.configure(config);
        c.updateCamera(sampleOf(camera));
        c.tick();
        return f.pixels();
    }
};

// Left half is the person (white mask), right half the surroundings.
PixelBufferRef halfMask(int w, int h, int person = 255, int rest = 0) {
    return maskOf(w, h, [=](int x, int) { return x < w / 2 ? person : rest; });
}

TEST(CompositorCamera, IdentityLeavesThePictureExactly) {
    CamRig r;
    auto cam = picture(64, 36, [](int x, int y) { return rgb(x * 3, y * 5, 77); });
    const PixelBuffer& out = r.render(CameraEffects{}, cam);
    for (int y = 0; y < 36; y += 7)
        for (int x = 0; x < 64; x += 9) EXPECT_PX_NEAR(at(out, x, y), at(*cam, x, y), 0);
}

TEST(CompositorCamera, BackgroundColourAppearsOnlyOnceAMaskArrived) {
    CamRig r;
    CameraEffects e;
    e.background = CameraEffects::Background::color;
    e.backgroundColor = ColorRGB(0, 0, 1);
    auto cam = solid(64, 36, kCameraColour);
    EXPECT_PX_NEAR(at(r.render(e, cam), 60, 18), kCameraColour, 0) << "no mask yet: no replacement";
    r.c.updateMask(halfMask(32, 18));
    const PixelBuffer& out = r.render(e, cam);
    EXPECT_PX_NEAR(at(out, 5, 18), kCameraColour, 0) << "the person";
    EXPECT_PX_NEAR(at(out, 60, 18), rgb(0, 0, 255), 0) << "the surroundings";
}

TEST(CompositorCamera, MaskIsSmoothedOverTimeAndRestartsWhenTheCameraSizeChanges) {
    CamRig r;
    CameraEffects e;
    e.background = CameraEffects::Background::color;
    e.backgroundColor = ColorRGB(0, 0, 0);
    r.c.updateMask(maskOf(32, 18, [](int, int) { return 255; }));
    r.render(e, solid(64, 36, rgb(200, 200, 200)));
    EXPECT_PX_NEAR(at(r.f.pixels(), 32, 18), rgb(200, 200, 200), 0);
    // The person leaves: the next mask is 0.35 of the old one plus 0.65 of the new.
    r.c.updateMask(maskOf(32, 18, [](int, int) { return 0; }));
    r.render(e, solid(64, 36, rgb(200, 200, 200)));
    EXPECT_NEAR(at(r.f.pixels(), 32, 18)[2], 70, 2);
    r.render(e, solid(64, 36, rgb(200, 200, 200)));
    EXPECT_NEAR(at(r.f.pixels(), 32, 18)[2], 25, 2) << "the same raw mask again moves further";
    // A new camera size starts over from the raw mask alone.
    r.c.updateMask(maskOf(32, 18, [](int, int) { return 255; }));
    r.render(e, solid(80, 45, rgb(200, 200, 200)));
    EXPECT_PX_NEAR(at(r.f.pixels(), 40, 22), rgb(200, 200, 200), 0);
}

TEST(CompositorCamera, BlurKeepsThePersonSharpAndBlursOnlyTheSurroundings) {
    CamRig r;
    CameraEffects e;
    e.background = CameraEffects::Background::blur;
    // Person side: solid red. Surroundings: one-pixel black and white stripes.
    auto cam = picture(
        192, 108, [](int x, int) { return x < 96 ? rgb(255, 0, 0) : (x % 2 ? rgb(255, 255, 255) : rgb(0, 0, 0)); });
    r.c.updateMask(halfMask(96, 54));
    const PixelBuffer& out = r.render(e, cam);
    EXPECT_PX_NEAR(at(out, 40, 54), rgb(255, 0, 0), 0) << "the person stays sharp";
    Px a = at(out, 150, 54), b = at(out, 151, 54);
    EXPECT_NEAR(a[1], 128, 20) << "stripes blurred to grey";
    EXPECT_NEAR(b[1], 128, 20);
    EXPECT_LT(at(out, 110, 54)[2] - at(out, 110, 54)[1], 40) << "hardly any red bleeds into the blur";
}

TEST(CompositorCamera, ZoomMirrorAndRotation) {
    CamRig r;
    // Top-left quadrant green, the rest red; the centre 16 x 8 region blue.
    auto cam = picture(64, 32, [](int x, int y) {
        if (x >= 24 && x < 40 && y >= 12 && y < 20) return rgb(0, 0, 255);
        return x < 32 && y < 16 ? rgb(0, 255, 0) : rgb(255, 0, 0);
    });
    CameraEffects e;
    e.mirror = true;
    const PixelBuffer& mirrored = r.render(e, cam);
    EXPECT_PX_NEAR(at(mirrored, 60, 2), rgb(0, 255, 0), 0) << "mirrored: green at the top right";
    EXPECT_PX_NEAR(at(mirrored, 2, 2), rgb(255, 0, 0), 0);

    e.mirror = false;
    e.zoom = 4;
    const PixelBuffer& zoomed = r.render(e, cam);
    EXPECT_PX_NEAR(at(zoomed, 2, 2), rgb(0, 0, 255), 0) << "zoom 4 shows the centre 16 x 8 region";
    EXPECT_PX_NEAR(at(zoomed, 61, 29), rgb(0, 0, 255), 0);
    e.zoom = 1.01;
    EXPECT_PX_NEAR(at(r.render(e, cam), 2, 2), rgb(0, 255, 0), 0) << "zoom 1.01 does nothing";

    e.zoom = 1;
    e.orientation = CameraEffects::Orientation::portraitRight;
    r.render(e, cam);
    ASSERT_EQ(r.f.last().size, QSize(32, 64));
    EXPECT_PX_NEAR(at(r.f.pixels(), 30, 2), rgb(0, 255, 0), 0) << "a quarter turn clockwise: top-left goes top-right";
    e.mirror = true;
    r.render(e, cam);
    EXPECT_PX_NEAR(at(r.f.pixels(), 30, 60), rgb(0, 255, 0), 0) << "mirrored first, then turned";
    e.mirror = false;
    e.orientation = CameraEffects::Orientation::portraitLeft;
    r.render(e, cam);
    EXPECT_PX_NEAR(at(r.f.pixels(), 2, 60), rgb(0, 255, 0), 0) << "counter-clockwise: top-left goes bottom-left";
}

TEST(CompositorCamera, ColourControlsSpotlightAndLookIntensity) {
    CamRig r;
    auto grey = solid(32, 18, rgb(100, 100, 100));
    CameraEffects e;
    e.brightness = 1;  // +0.25
    EXPECT_NEAR(at(r.render(e, grey), 5, 5)[2], 100 + 64, 2);

    e = CameraEffects{};
    e.temperature = 1;
    Px warm = at(r.render(e, grey), 5, 5);
    EXPECT_GT(warm[2], warm[0]) << "a warmer target turns grey towards red";

    e = CameraEffects{};
    e.spotlight = 0.5;
    r.c.updateMask(halfMask(16, 9));
    const PixelBuffer& lit = r.render(e, grey);
    EXPECT_NEAR(at(lit, 2, 9)[2], std::lround(100 * std::pow(2.0, 0.25)), 2) << "person +0.25 EV";
    EXPECT_NEAR(at(lit, 30, 9)[2], std::lround(100 * std::pow(2.0, -0.2)), 2) << "surroundings -0.2 EV";

    auto colourful = picture(32, 18, [](int x, int y) { return rgb(x * 8, y * 14, 90); });
    e = CameraEffects{};
    e.filterID = "mono";
    e.filterIntensity = 1;
    Px full = at(r.render(e, colourful), 20, 10);
    e.filterIntensity = 0.005;
    EXPECT_PX_NEAR(at(r.render(e, colourful), 20, 10), at(*colourful, 20, 10), 0) << "0.005: no look";
    e.filterIntensity = 0.5;
    Px half = at(r.render(e, colourful), 20, 10);
    Px plain = at(*colourful, 20, 10);
    for (size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(half[ch], (full[ch] + plain[ch]) / 2.0, 2) << ch;
    EXPECT_GT(diff(full, plain), 20) << "the look changes the colour";
}

// The look and the background blur as they were first written: full-frame passes, the blur
// made at half size from a weighted copy and a weight picture, each enlarged before the
// division, then enlarged again and blended. Kept as the reference the faster path is held to.
PixelBufferRef lookAndBlurAsFirstWritten(const PixelBuffer& camera, const PixelBuffer& raw, const CameraEffects& e) {
    using namespace raster;
    const int w = camera.width(), h = camera.height();
    auto cur = bgra(w, h), looked = bgra(w, h), mask = PixelBuffer::create(PixelFormat::Gray8, w, h);
    drawAt(ImageView::of(*cur), ConstImageView::of(camera), QPoint(0, 0));
    auto cube = FilterCatalog::generate(e.filterID);
    applyColorCube(ImageView::of(*looked), ImageView::of(*cur), *cube->table);
    dissolve(ImageView::of(*cur), ImageView::of(*looked), e.filterIntensity);
    ImageView m = ImageView::of(*mask);
    scaleImage(m, ConstImageView::of(raw));
    gaussianBlur(m, m, 1.2);
    colorControls(m, -0.03, 1.25, 1.0);
    const int hw = (w + 1) / 2, hh = (h + 1) / 2;
    auto small = bgra(hw, hh), blurred = bgra(hw, hh), result = bgra(w, h);
    auto weight = PixelBuffer::create(PixelFormat::Gray8, hw, hh);
    scaleImage(ImageView::of(*small), ImageView::of(*cur));
    ImageView wv = ImageView::of(*weight);
    scaleImage(wv, m);
    invert(wv);
    ColorMatrix matrix;
    matrix.r = {0.97f, 0, 0, 0}, matrix.g = {0, 0.97f, 0, 0}, matrix.b = {0, 0, 0.97f, 0};
    matrix.bias = {0.03f, 0.03f, 0.03f, 0};
    colorMatrix(wv, matrix);
    weightedBlur(ImageView::of(*blurred), ImageView::of(*small), wv, (w / 1920.0) * (40 * e.blurAmount + 6) / 2);
    scaleImage(ImageView::of(*result), ImageView::of(*blurred));
    blendWithMask(ImageView::of(*result), ImageView::of(*cur), m);
    return result;
}

// A camera-like frame: soft light, a textured wall with a sharp-edged shelf, sensor noise, and a
// person of other colours in the middle.
PixelBufferRef cameraLikeFrame(int w, int h) {
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0, 3);
    return picture(w, h, [&](int x, int y) {
        double fx = double(x) / w, fy = double(y) / h;
        double dx = (fx - 0.5) / 0.18, dy = (fy - 0.62) / 0.42;
        bool person = dx * dx + dy * dy < 1;
        double r = person ? 190 - 60 * fy : 90 + 80 * fx + 20 * std::sin(x * 0.05);
        double g = person ? 140 - 40 * fy : 100 + 50 * fy + ((x / 40 + y / 40) % 2 ? 25 : 0);
        double b = person ? 120 : 150 - 70 * fx + (y > h / 3 && y < h / 3 + 12 ? -80 : 0);
        auto c = [&](double v) { return int(std::clamp(v + noise(rng), 0.0, 255.0)); };
        return rgb(c(r), c(g), c(b));
    });
}

// The faster look and blur draw the picture they always drew. On a camera-like 1080p frame at
// least 99.5% of the pixels are at most a level apart from the first way of drawing it (about
// 99.8% today), and none more than 3: the first way rounds the blur to bytes six times over (half
// copy, weighted copy, reduced copy, its blur, the enlarged sums, a quotient of two bytes), so
// its own result wanders by up to 2 levels from the exact blur in smooth areas; the faster way
// keeps the sums in floating point and rounds twice.
TEST(CompositorCamera, LookAndBackgroundBlurDrawTheSamePictureAsBefore) {
    const int w = 1920, h = 1080;
    auto cam = cameraLikeFrame(w, h);
    // The segmenter's mask of the same person, soft at the edge.
    auto raw = maskOf(256, 144, [](int x, int y) {
        double dx = (x + 0.5 - 128) / (0.18 * 256), dy = (y + 0.5 - 0.62 * 144) / (0.42 * 144);
        return int(std::clamp((1.1 - std::sqrt(dx * dx + dy * dy)) * 10, 0.0, 1.0) * 255);
    });
    CameraEffects e;
    e.filterID = "film";
    e.filterIntensity = 0.5;
    e.background = CameraEffects::Background::blur;
    CamRig r;
    r.c.updateMask(raw);
    const PixelBuffer& out = r.render(e, cam);
    ASSERT_EQ(out.width(), w);
    auto before = lookAndBlurAsFirstWritten(*cam, *raw, e);
    int worst = 0;
    long beyondOne = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int d = diff(at(out, x, y), at(*before, x, y));
            worst = std::max(worst, d);
            beyondOne += d > 1;
        }
    EXPECT_LE(beyondOne, long(w) * h / 200) << "pixels more than a level apart; worst " << worst;
    EXPECT_LE(worst, 3);
}

}  // namespace
}  // namespace qev::test
