// Camera processing: the look's steps in order, the person mask and its smoothing.
#include "CompositorTestUtil.h"

#include <QImage>

namespace qev::test {
namespace {

const Px kCam = rgb(200, 60, 60);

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
    auto cam = solid(64, 36, kCam);
    EXPECT_PX_NEAR(at(r.render(e, cam), 60, 18), kCam, 0) << "no mask yet: no replacement";
    r.c.updateMask(halfMask(32, 18));
    const PixelBuffer& out = r.render(e, cam);
    EXPECT_PX_NEAR(at(out, 5, 18), kCam, 0) << "the person";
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
    auto cam = picture(192, 108, [](int x, int) { return x < 96 ? rgb(255, 0, 0) : (x % 2 ? rgb(255, 255, 255) : rgb(0, 0, 0)); });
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

}  // namespace
}  // namespace qev::test
