// The frame clock, the dirty rule, the programme size and the frame callback.
#include "CompositorTestUtil.h"

#include "platform/HostClock.h"
#include "support/TestSupport.h"

namespace qev::test {
namespace {

// A tick renders only if some input other than the mask changed since the previous tick, and
// several updates between two ticks give one frame of the newest input.
TEST(CompositorEngine, RendersOnlyWhenSomethingOtherThanTheMaskChanged) {
    Compositor c;
    Frames f;
    f.attach(c);
    c.tick();
    EXPECT_EQ(f.count(), 0u) << "no inputs, no frame";

    // Three mask updates and no other input still leave nothing to render.
    for (int i = 0; i < 3; ++i) c.updateMask(maskOf(8, 8, [](int, int) { return 255; }));
    c.tick();
    EXPECT_EQ(f.count(), 0u) << "a mask alone never renders";

    // Picture i has red i * 20, so the last of the ten (i = 9) has red 180, the value checked
    // below.
    for (int i = 0; i < 10; ++i) c.updateCamera(sampleOf(solid(32, 18, rgb(i * 20, 0, 0))));
    c.tick();
    ASSERT_EQ(f.count(), 1u) << "ten camera updates between two ticks give one frame";
    EXPECT_PX_NEAR(at(f.pixels(), 16, 9), rgb(180, 0, 0), 0) << "the last picture";
    c.tick();
    EXPECT_EQ(f.count(), 1u);

    // configure counts as a change by itself: even a default config yields the second frame.
    c.configure(RenderConfig{});
    c.tick();
    EXPECT_EQ(f.count(), 2u) << "configure renders even when nothing changed";

    // Each of the other inputs marks the programme changed.
    std::vector<std::function<void()>> inputs{
        [&] { c.updateScreen(sampleOf(solid(16, 10, rgb(0, 0, 255)))); },
        [&] { c.updateScreenCrop(QRect(0, 0, 8, 8)); },
        [&] { c.updateParticipant(QUuid::createUuid(), solid(4, 4, rgb(1, 2, 3))); },
        [&] { c.removeParticipant(QUuid::createUuid()); },
        [&] { c.setParticipants({}); },
        [&] { c.clearScreen(); },
    };
    // The six inputs are each followed by one tick, so the count goes from 2 to 8. Removing an
    // unknown participant and setting an empty list also count as changes.
    for (size_t i = 0; i < inputs.size(); ++i) {
        size_t before = f.count();
        inputs[i]();
        c.tick();
        EXPECT_EQ(f.count(), before + 1) << "input " << i;
    }
    // Pictures that are not BGRA are not pictures of this compositor.
    c.updateCamera(sampleOf(PixelBuffer::create(PixelFormat::NV12, 16, 16)));
    // Neither the NV12 sample nor a null sample marks a change, so the count stays at 8.
    c.updateCamera(nullptr);
    c.tick();
    EXPECT_EQ(f.count(), 8u);
}

TEST(CompositorEngine, FrameSampleIsStampedByTheHostClockAndLastsOneThirtieth) {
    Compositor c;
    Frames f;
    f.attach(c);
    c.updateCamera(sampleOf(solid(32, 18, rgb(9, 9, 9))));
    // The host clock is read before and after the tick, and the frame's presentation time must
    // fall between the two readings.
    MediaTime before = HostClock::now();
    c.tick();
    MediaTime after = HostClock::now();
    ASSERT_EQ(f.count(), 1u);
    const auto& s = *f.last().sample;
    EXPECT_GE(s.presentationTime().seconds(), before.seconds());
    EXPECT_LE(s.presentationTime().seconds(), after.seconds());
    EXPECT_EQ(s.duration(), MediaTime(1, 30));
    EXPECT_FALSE(s.decodeTime().isValid());
    EXPECT_TRUE(s.displayImmediately());
    EXPECT_EQ(s.pixelBuffer()->format(), PixelFormat::BGRA);
    // With the default wide crop, the programme takes the 32 x 18 camera size.
    EXPECT_EQ(f.last().size, QSize(32, 18));
}

// start drives ticks from a timer. An unchanged compositor renders nothing. One camera update
// gives exactly one frame, and no further frames arrive in the following 150 ms.
TEST(CompositorEngine, TimerRendersWhileInputsChangeAndStopsWhenTheyDoNot) {
    Compositor c;
    Frames f;
    f.attach(c);
    c.start();
    pumpEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(f.count(), 0u) << "a started compositor without inputs renders nothing";
    c.updateCamera(sampleOf(solid(32, 18, rgb(9, 9, 9))));
    ASSERT_TRUE(waitUntil([&] { return f.count() == 1; }));
    pumpEvents(std::chrono::milliseconds(150));
    EXPECT_EQ(f.count(), 1u);
}

TEST(CompositorEngine, LocalTileIDIsFixed) {
    EXPECT_EQ(Compositor::localTileID, QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-00000000C0CA")));
    EXPECT_EQ(Compositor::localTileID.toString(QUuid::WithoutBraces).toUpper(),
              QStringLiteral("00000000-0000-0000-0000-00000000C0CA"));
}

// By the table, crop keeps the camera's height and narrows its width: 1920 x 1080 becomes 606 x
// 1080 for vertical and 864 x 1080 for portrait. Portrait orientations swap the result. Fit gives
// fixed sizes whatever the camera. A missing camera gives 1920 x 1080 for wide or 1080 x 1350 for
// portrait. The screen's size is used only for the screen scene with useScreenNativeSize set and a
// screen present.
TEST(CompositorEngine, OutputSizeFollowsSceneAspectFillAndQuality) {
    using A = CameraEffects::Aspect;
    using F = CameraEffects::Fill;
    using O = CameraEffects::Orientation;
    struct Case {
        SceneKind scene;
        A aspect;
        F fill;
        O orientation;
        bool native;
        std::optional<QSize> camera, screen;
        QSize expected;
    };
    // A 2880 x 1800 screen, so a native screen size is easy to tell from the camera's.
    const QSize cam(1920, 1080), rotated(1080, 1920), retina(2880, 1800);
    const std::vector<Case> cases{
        {SceneKind::camera, A::wide, F::crop, O::landscape, false, cam, {}, QSize(1920, 1080)},
        {SceneKind::camera, A::wide, F::crop, O::landscape, false, QSize(1280, 720), {}, QSize(1280, 720)},
        {SceneKind::camera, A::wide, F::crop, O::portraitLeft, false, cam, {}, QSize(1080, 1920)},
        {SceneKind::camera, A::vertical, F::crop, O::landscape, false, cam, {}, QSize(606, 1080)},
        {SceneKind::camera, A::square, F::crop, O::landscape, false, cam, {}, QSize(1080, 1080)},
        {SceneKind::camera, A::portrait, F::crop, O::landscape, false, cam, {}, QSize(864, 1080)},
        {SceneKind::camera, A::vertical, F::crop, O::portraitRight, false, cam, {}, QSize(1080, 1920)},
        {SceneKind::camera, A::vertical, F::crop, O::landscape, false, QSize(500, 1200), {}, QSize(500, 888)},
        {SceneKind::camera, A::vertical, F::fit, O::landscape, false, QSize(640, 480), {}, QSize(1080, 1920)},
        {SceneKind::camera, A::square, F::fit, O::landscape, false, cam, {}, QSize(1080, 1080)},
        {SceneKind::camera, A::portrait, F::fit, O::landscape, false, cam, {}, QSize(1080, 1350)},
        {SceneKind::camera, A::wide, F::crop, O::landscape, false, {}, {}, QSize(1920, 1080)},
        {SceneKind::camera, A::portrait, F::crop, O::landscape, false, {}, {}, QSize(1080, 1350)},
        {SceneKind::camera, A::wide, F::crop, O::landscape, true, {}, retina, QSize(1920, 1080)},
        {SceneKind::screen, A::wide, F::crop, O::landscape, true, cam, retina, QSize(2880, 1800)},
        {SceneKind::screen, A::wide, F::crop, O::landscape, true, cam, {}, QSize(1920, 1080)},
        {SceneKind::screen, A::wide, F::crop, O::landscape, false, cam, retina, QSize(1920, 1080)},
        {SceneKind::pip, A::vertical, F::crop, O::landscape, false, cam, retina, QSize(1080, 1920)},
        {SceneKind::grid, A::square, F::fit, O::landscape, false, cam, {}, QSize(1080, 1080)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        RenderConfig config;
        config.scene = k.scene;
        config.effects.aspect = k.aspect;
        config.effects.fill = k.fill;
        config.effects.orientation = k.orientation;
        config.useScreenNativeSize = k.native;
        // The case index in the message identifies the failing row.
        EXPECT_EQ(Compositor::outputSize(config, k.camera, k.screen), k.expected) << "case " << i;
    }
}

// With native size the programme takes the whole 288 x 180 screen buffer, not the 100 x 50 crop.
// After clearScreen there is no screen size to follow, and the screen overlay rectangle disappears
// from the report.
TEST(CompositorEngine, NativeProgrammeKeepsTheUncroppedScreenSizeAndClearScreenDropsTheLayer) {
    Compositor c;
    Frames f;
    f.attach(c);
    RenderConfig config;
    config.scene = SceneKind::screen;
    config.useScreenNativeSize = true;
    c.configure(config);
    c.updateScreen(sampleOf(solid(288, 180, rgb(0, 0, 255))));
    c.updateScreenCrop(QRect(10, 10, 100, 50));
    c.tick();
    ASSERT_EQ(f.count(), 1u);
    EXPECT_EQ(f.last().size, QSize(288, 180));
    EXPECT_TRUE(f.last().overlays.count(OverlayKind::screen));
    c.clearScreen();
    c.tick();
    ASSERT_EQ(f.count(), 2u);
    EXPECT_EQ(f.last().size, QSize(1920, 1080)) << "without a screen frame the aspect table holds";
    EXPECT_FALSE(f.last().overlays.count(OverlayKind::screen));
}

}  // namespace
}  // namespace qev::test
