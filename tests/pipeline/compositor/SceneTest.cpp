// Each scene's layout: pixels where the geometry puts them and the rectangles reported for them.
#include "CompositorTestUtil.h"

#include "support/TestSupport.h"

#include <QImage>

namespace qev::test {
namespace {

const Px kScreen = rgb(0, 0, 255);
// 0.05, 0.05 and 0.06 of 255 are 12.75, 12.75 and 15.3, which round to 13, 13 and 15.
const Px kBase = rgb(13, 13, 15);  // the dark base (0.05, 0.05, 0.06)

// Each render calls configure, and configure always counts as a change, so every render yields a
// new frame. The returned reference points into the frames vector, so it is used only before the
// next render, which may reallocate that vector.
struct Rig {
    Compositor c;
    Frames f;
    Rig() { f.attach(c); }
    const Frames::Frame& render(const RenderConfig& config) {
        c.configure(config);
        c.tick();
        EXPECT_GE(f.count(), 1u);
        return f.frames.back();
    }
    const PixelBuffer& px() { return f.pixels(); }
};

// A config for a screen scene whose programme takes the screen's own (small) size.
RenderConfig smallScene(SceneKind scene) {
    // With native size the programme is the screen buffer's size, so the pixel checks work on
    // small pictures.
    RenderConfig config;
    config.scene = scene;
    config.useScreenNativeSize = true;
    return config;
}

TEST(CompositorScenes, CameraFillsTheWideFrameAndCropShiftsByFramingOffset) {
    Rig r;
    // Columns coded in red, so a pixel tells which camera column it shows.
    r.c.updateCamera(sampleOf(picture(192, 108, [](int x, int) { return rgb(x, 0, 0); })));
    RenderConfig config;
    // On the wide aspect the crop is the whole picture, so an offset of 1 moves nothing.
    config.effects.framingOffset = 1;
    const auto& wide = r.render(config);
    EXPECT_EQ(wide.size, QSize(192, 108));
    EXPECT_PX_NEAR(at(r.px(), 0, 50), rgb(0, 0, 0), 0) << "wide: the frame is the picture, no shift";
    EXPECT_PX_NEAR(at(r.px(), 191, 50), rgb(191, 0, 0), 0);
    EXPECT_TRUE(wide.overlays.empty());

    config.effects.aspect = CameraEffects::Aspect::vertical;
    struct Case {
        double offset;
        int firstColumn;
    };
    // A vertical crop of 192 x 108 is 60 x 108, which leaves 132 spare columns. Offsets -1, 0 and
    // 1 put the first column at (offset + 1) / 2 * 132, which gives 0, 66 and 132.
    for (Case k : {Case{1, 132}, Case{-1, 0}, Case{0, 66}}) {
        config.effects.framingOffset = k.offset;
        const auto& frame = r.render(config);
        ASSERT_EQ(frame.size, QSize(60, 108));
        // A tolerance of 1 allows for resampling.
        EXPECT_PX_NEAR(at(r.px(), 0, 50), rgb(k.firstColumn, 0, 0), 1) << "offset " << k.offset;
        EXPECT_PX_NEAR(at(r.px(), 59, 50), rgb(k.firstColumn + 59, 0, 0), 1) << "offset " << k.offset;
    }
}

TEST(CompositorScenes, FittedCameraSitsOverADarkerBlurredCopy) {
    Rig r;
    r.c.updateCamera(sampleOf(solid(192, 108, rgb(200, 200, 200))));
    RenderConfig config;
    config.effects.aspect = CameraEffects::Aspect::square;
    config.effects.fill = CameraEffects::Fill::fit;
    const auto& frame = r.render(config);
    ASSERT_EQ(frame.size, QSize(1080, 1080));
    EXPECT_PX_NEAR(at(r.px(), 540, 540), rgb(200, 200, 200), 1) << "the picture, centred";
    // The picture is 1080 x 607.5 in the middle; above and below it the backdrop: 200 x 2^-0.8.
    Px backdrop = at(r.px(), 540, 100);
    // Index 2 is red in B, G, R, A order; 200 x 2^-0.8 is about 114.9.
    EXPECT_NEAR(backdrop[2], 115, 3);
    EXPECT_EQ(backdrop[3], 255);
    EXPECT_PX_NEAR(at(r.px(), 540, 1000), backdrop, 2);
}

TEST(CompositorScenes, FullscreenScreenFitsWithTheBaseInTheBars) {
    Rig r;
    r.c.updateScreen(sampleOf(solid(160, 100, kScreen)));  // 16:10 into 16:9
    RenderConfig config;
    config.scene = SceneKind::screen;
    const auto& frame = r.render(config);
    ASSERT_EQ(frame.size, QSize(1920, 1080));
    // 1728 x 1080 centred: bars of 96 pixels left and right.
    expectRect(frame.overlays.at(OverlayKind::screen), hd(96, 0, 1728, 1080));
    // The bars span x 0..95 and 1824..1919, so x = 50 and x = 1870 fall in a bar, while x = 100
    // and x = 1819 fall just inside the picture.
    EXPECT_PX_NEAR(at(r.px(), 50, 540), kBase, 1);
    EXPECT_PX_NEAR(at(r.px(), 100, 540), kScreen, 0);
    EXPECT_PX_NEAR(at(r.px(), 1819, 540), kScreen, 0);
    EXPECT_PX_NEAR(at(r.px(), 1870, 540), kBase, 1);
}

TEST(CompositorScenes, WindowedScreenHasItsBoxRoundedCornersAndAShadowBelow) {
    Rig r;
    r.c.updateScreen(sampleOf(solid(160, 100, kScreen)));
    RenderConfig config;
    config.scene = SceneKind::screen;
    config.screenLayer.fullscreen = false;
    const auto& frame = r.render(config);
    // 1190.4 x 744 with its top-left corner at (96, 86.4).
    expectRect(frame.overlays.at(OverlayKind::screen), QRectF(0.05, 0.08, 0.62, 0.688889));
    // 0.05, 0.08 and 0.688889 of the frame are 96, 86.4 and 744; the width 1190.4 is 744 x 1.6,
    // the 16:10 of the screen. This pixel is the layer's centre.
    EXPECT_PX_NEAR(at(r.px(), 96 + 595, 86 + 372), kScreen, 0);
    // The tolerance of 8 allows for anti-aliasing next to the rounded corner.
    EXPECT_PX_NEAR(at(r.px(), 97, 87), kBase, 8) << "corner rounded away: the base shows";
    EXPECT_PX_NEAR(at(r.px(), 96 + 595, 88), kScreen, 0) << "the top edge away from the corners is straight";
    // Points 10 pixels below and 10 pixels above the layer's centre column show the shadow's
    // downward offset.
    Px below = at(r.px(), 96 + 595, 86 + 744 + 10);
    Px above = at(r.px(), 96 + 595, 86 - 10);
    EXPECT_LT(below[2], kBase[2]) << "the shadow darkens below the layer";
    EXPECT_LT(below[2], above[2]) << "and more below than above";
    EXPECT_PX_NEAR(at(r.px(), 1800, 1000), kBase, 0) << "far from the layer: the base";

    // With rounding off, the same corner pixel shows the screen.
    config.screenLayer.rounded = false;
    r.render(config);
    EXPECT_PX_NEAR(at(r.px(), 97, 87), kScreen, 0) << "square corners";
}

TEST(CompositorScenes, PipDrawsTheAvatarCircleOverTheScreen) {
    Rig r;
    r.c.updateScreen(sampleOf(solid(160, 90, kScreen)));
    r.c.updateCamera(sampleOf(solid(64, 36, kCam)));
    RenderConfig config;
    config.scene = SceneKind::pip;
    config.avatar.shape = AvatarStyle::Shape::circle;
    const auto& frame = r.render(config);
    // A 499.2-pixel circle whose top-left corner is at (1363.2, 766.8).
    expectRect(frame.overlays.at(OverlayKind::avatar), QRectF(0.71, 0.71, 0.26, 0.462222));
    expectRect(frame.overlays.at(OverlayKind::screen), QRectF(0, 0, 1, 1));
    EXPECT_EQ(frame.overlays.size(), 2u);
    // 0.71 and 0.26 of 1920 are 1363.2 and 499.2, and 0.71 of 1080 is 766.8. The height 0.462222
    // is 499.2 / 1080, so the box is square in pixels. The centre is half the width, 249.6, in
    // from the corner.
    int cx = int(1363.2 + 249.6), cy = int(766.8 + 249.6);
    EXPECT_PX_NEAR(at(r.px(), cx, cy), kCam, 0);
    // (1366, 770) is inside the bounding box but outside the circle.
    EXPECT_PX_NEAR(at(r.px(), 1366, 770), kScreen, 0) << "the bounding box's corner is outside the circle";
    EXPECT_PX_NEAR(at(r.px(), cx, 770), kCam, 0) << "the circle's top";

    config.avatar.shape = AvatarStyle::Shape::rect;
    const auto& rect = r.render(config);
    // A rect avatar keeps the camera's 16:9 in pixels: 499.2 x 9 / 16 = 280.8, and 280.8 / 1080 is
    // 0.26.
    expectRect(rect.overlays.at(OverlayKind::avatar), QRectF(0.71, 0.71, 0.26, 0.26 * 1920 * 9 / 16 / 1080));
    EXPECT_PX_NEAR(at(r.px(), 1366, 770), kCam, 0) << "a plain box reaches its corners";
}

// Picture in picture processes a large camera at the avatar's size: the look and the blurred
// background still reach the avatar as they reach the full camera scene.
TEST(CompositorScenes, PipProcessesTheCameraAtTheAvatarsSizeWithItsEffects) {
    Rig r;
    r.c.updateScreen(sampleOf(solid(160, 90, kScreen)));
    // A person (left half of the mask) in green before an orange surrounding.
    const Px person = rgb(40, 160, 60), surrounding = rgb(230, 140, 40);
    r.c.updateCamera(sampleOf(picture(1920, 1080, [&](int x, int) { return x < 960 ? person : surrounding; })));
    // The mask is much smaller than the 1920 x 1080 camera. Its left half (255) marks the person,
    // so it must be scaled to the camera.
    r.c.updateMask(maskOf(256, 144, [](int x, int) { return x < 128 ? 255 : 0; }));
    RenderConfig config;
    config.effects.filterID = "mono";
    config.effects.filterIntensity = 1.0;
    config.effects.background = CameraEffects::Background::blur;
    config.effects.blurAmount = 0.6;
    config.scene = SceneKind::camera;
    config.effects.fill = CameraEffects::Fill::crop;
    r.render(config);
    // These reference colours come from the full camera scene, at the centres of the person half
    // and the surrounding half.
    const Px fullPerson = at(r.px(), 480, 540), fullSurrounding = at(r.px(), 1440, 540);

    config.scene = SceneKind::pip;
    config.avatar.shape = AvatarStyle::Shape::rect;
    const auto& frame = r.render(config);
    const QRectF a = frame.overlays.at(OverlayKind::avatar);
    // The normalised avatar rectangle is converted to pixels. The rect avatar shows the whole 16:9
    // camera, so its quarter and three-quarter points show the person and the surrounding.
    const double x = a.x() * 1920, y = a.y() * 1080, w = a.width() * 1920, h = a.height() * 1080;
    EXPECT_PX_NEAR(at(r.px(), int(x + w * 0.25), int(y + h / 2)), fullPerson, 3);
    EXPECT_PX_NEAR(at(r.px(), int(x + w * 0.75), int(y + h / 2)), fullSurrounding, 3);
}

TEST(CompositorScenes, SplitPutsTheScreenLeftAndTheCameraRight) {
    Rig r;
    r.c.updateScreen(sampleOf(solid(384, 216, kScreen)));
    r.c.updateCamera(sampleOf(solid(64, 36, kCam)));
    const auto& frame = r.render(smallScene(SceneKind::split));
    ASSERT_EQ(frame.size, QSize(384, 216));
    EXPECT_TRUE(frame.overlays.empty()) << "split records no rectangle";
    // m = 7.68; left pane (7.68, 7.68, 245.45, 200.64): the 16:9 screen fits its width;
    // right pane (260.81, 7.68, 115.51, 200.64) ends at 376.32.
    EXPECT_PX_NEAR(at(r.px(), 3, 3), kBase, 0);
    EXPECT_PX_NEAR(at(r.px(), 130, 108), kScreen, 0);
    EXPECT_PX_NEAR(at(r.px(), 130, 20), kBase, 0) << "the screen keeps its aspect: base above it";
    EXPECT_PX_NEAR(at(r.px(), 318, 108), kCam, 0);
    EXPECT_PX_NEAR(at(r.px(), 318, 12), kCam, 0);
    EXPECT_PX_NEAR(at(r.px(), 380, 108), kBase, 0) << "right margin";
    EXPECT_PX_NEAR(at(r.px(), 256, 108), kBase, 0) << "gap between the panes";
}

TEST(CompositorScenes, BackgroundKinds) {
    Rig r;
    r.c.updateScreen(sampleOf(solid(96, 54, kScreen)));
    RenderConfig config = smallScene(SceneKind::screen);
    config.screenLayer.fullscreen = false;
    config.screenLayer.size = 0.2;
    // A small windowed layer placed this way leaves the sampled corner pixels showing the
    // background.
    config.screenLayer.position = NormPoint{0.7, 0.7};

    config.sceneBackground.kind = SceneBackground::Kind::color;
    config.sceneBackground.color = ColorRGB(0, 1, 0);
    r.render(config);
    EXPECT_PX_NEAR(at(r.px(), 5, 5), rgb(0, 255, 0), 0);

    config.sceneBackground.kind = SceneBackground::Kind::gradient;
    // An unknown gradient id falls back to the first preset, asserted to be graphite. Its from
    // colour shows at the top-left and its to colour at the bottom-right.
    config.sceneBackground.gradientID = "no-such-gradient";
    r.render(config);
    const GradientPreset& graphite = GradientPreset::all().front();
    ASSERT_EQ(graphite.id, "graphite");
    // Converts a 0..1 channel to 0..255, rounding to nearest.
    auto channel = [](double v) { return int(std::lround(v * 255)); };
    EXPECT_PX_NEAR(at(r.px(), 0, 0), rgb(channel(graphite.from.r), channel(graphite.from.g), channel(graphite.from.b)),
                   2);
    EXPECT_PX_NEAR(at(r.px(), 95, 53), rgb(channel(graphite.to.r), channel(graphite.to.g), channel(graphite.to.b)), 2);

    TempDir dir;
    QImage stripes(40, 20, QImage::Format_ARGB32);
    stripes.fill(QColor(255, 255, 0));
    ASSERT_TRUE(stripes.save(QString::fromStdString((dir / "bg.png").string())));
    config.sceneBackground.kind = SceneBackground::Kind::image;
    config.sceneBackground.imagePath = (dir / "bg.png").string();
    r.render(config);
    EXPECT_PX_NEAR(at(r.px(), 5, 5), rgb(255, 255, 0), 0);
    // The config still holds the green colour from the first case, and the background falls back
    // to it.
    config.sceneBackground.imagePath = (dir / "missing.png").string();
    r.render(config);
    EXPECT_PX_NEAR(at(r.px(), 5, 5), rgb(0, 255, 0), 0) << "an unreadable picture falls back to the colour";
}

TEST(CompositorScenes, ScreenCropShowsItsRegionUnlessTooThin) {
    Rig r;
    // Left half blue, right half yellow.
    r.c.updateScreen(sampleOf(picture(200, 100, [](int x, int) { return x < 100 ? kScreen : rgb(255, 255, 0); })));
    RenderConfig config = smallScene(SceneKind::screen);
    r.c.updateScreenCrop(QRect(100, 0, 100, 100));
    const auto& cropped = r.render(config);
    EXPECT_EQ(cropped.size, QSize(200, 100)) << "native size is the uncropped buffer";
    // The 100 x 100 crop fitted into 200 x 100: centred, yellow only.
    expectRect(cropped.overlays.at(OverlayKind::screen), QRectF(0.25, 0, 0.5, 1));
    EXPECT_PX_NEAR(at(r.px(), 60, 50), rgb(255, 255, 0), 0);
    EXPECT_PX_NEAR(at(r.px(), 140, 50), rgb(255, 255, 0), 0);
    EXPECT_PX_NEAR(at(r.px(), 20, 50), kBase, 0);

    // A crop 1 pixel wide and a crop lying wholly outside the 200 x 100 buffer are both ignored,
    // and the whole screen is shown.
    for (QRect thin : {QRect(10, 0, 1, 100), QRect(500, 500, 50, 50)}) {
        r.c.updateScreenCrop(thin);
        const auto& whole = r.render(config);
        expectRect(whole.overlays.at(OverlayKind::screen), QRectF(0, 0, 1, 1));
        EXPECT_PX_NEAR(at(r.px(), 20, 50), kScreen, 0);
    }
}

TEST(CompositorScenes, LogoAndNamePlateAreDrawnAndReported) {
    Rig r;
    TempDir dir;
    QImage logo(40, 20, QImage::Format_ARGB32);
    logo.fill(QColor(0, 255, 0));
    std::string path = (dir / "logo.png").string();
    ASSERT_TRUE(logo.save(QString::fromStdString(path)));
    r.c.updateCamera(sampleOf(solid(384, 216, rgb(255, 255, 255))));
    RenderConfig config;
    config.watermark.enabled = true;
    config.watermark.imagePath = path;
    config.watermark.opacity = 1;
    config.lowerThird.enabled = true;
    // A non-Latin name makes the plate draw non-ASCII text.
    config.lowerThird.name = "Анна Петрова";
    const auto& frame = r.render(config);
    ASSERT_EQ(frame.size, QSize(384, 216));
    // Logo: 0.12 of the width (46.08 x 23.04) with its top-left corner at (0.85, 0.04).
    expectRect(frame.overlays.at(OverlayKind::logo), QRectF(0.85, 0.04, 0.12, 23.04 / 216));
    EXPECT_PX_NEAR(at(r.px(), int(0.85 * 384 + 23), int(0.04 * 216 + 11)), rgb(0, 255, 0), 0);
    ASSERT_TRUE(frame.overlays.count(OverlayKind::plate));
    QRectF plate = frame.overlays.at(OverlayKind::plate);
    EXPECT_NEAR(plate.x(), 0.03, 1e-9);
    EXPECT_NEAR(plate.y(), 0.84, 1e-9);
    EXPECT_GT(plate.width(), 0);
    // The plate's tinted box (black at 0.6 over white) inside its right padding.
    int px = int((plate.x() + plate.width()) * 384) - 2, py = int((plate.y() + plate.height() * 0.5) * 216);
    EXPECT_PX_NEAR(at(r.px(), px, py), rgb(102, 102, 102), 3);
    EXPECT_PX_NEAR(at(r.px(), 200, 100), rgb(255, 255, 255), 0);

    config.watermark.opacity = 0.5;
    config.lowerThird.name.clear();
    const auto& half = r.render(config);
    EXPECT_FALSE(half.overlays.count(OverlayKind::plate)) << "a plate without a name is not drawn";
    // Green at half opacity over white gives R and B of about 127.5, which rounds to 128, with G
    // at 255.
    EXPECT_PX_NEAR(at(r.px(), int(0.85 * 384 + 23), int(0.04 * 216 + 11)), rgb(128, 255, 128), 1);

    config.watermark.imagePath.reset();
    // Clearing the path removes the logo. Together with the empty name, no overlay is left to
    // report.
    const auto& none = r.render(config);
    EXPECT_TRUE(none.overlays.empty()) << "a logo without a path draws nothing";
}

}  // namespace
}  // namespace qev::test
