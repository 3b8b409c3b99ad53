// The studio's controls without running capture: quality presets against format lists, audio
// settings in the user defaults and the monitor, overlay geometry and call tile swaps.

#include "StudioFixture.h"

#include "studio/QualityPreset.h"

#include <QGuiApplication>

using namespace qev;
using namespace qev::test;

namespace {

// Builds a CaptureFormat from only its size and frame-rate range, so each case below reads as one
// short call and every other field keeps its default.
CaptureFormat mode(int width, int height, double minFPS, double maxFPS) {
    CaptureFormat f;
    f.width = width;
    f.height = height;
    f.minFPS = minFPS;
    f.maxFPS = maxFPS;
    return f;
}

// Turns the resolved format into its id, or "none" when resolve finds nothing, so the table below
// compares plain strings; the preset id must be one that find knows.
std::string resolved(const std::string& preset, const std::vector<CaptureFormat>& formats) {
    std::optional<CaptureFormat> f = QualityPreset::find(preset)->resolve(formats);
    return f ? f->id() : std::string("none");
}

// A studio whose access is never answered: nothing captures and nothing draws, so the live
// layout holds only what a test puts there.
struct QuietStudio : StudioRig {
    // Building in the constructor with nullopt means s() is usable from the moment the rig exists
    // until it is destroyed.
    QuietStudio() { build(std::nullopt); }
    Studio& s() { return *studio; }
};

}  // namespace

TEST(StudioPresets, ListAndResolveAgainstFormatLists) {
    ASSERT_EQ(QualityPreset::all().size(), 4u);
    EXPECT_EQ(QualityPreset::all()[0].id, "max");
    EXPECT_EQ(QualityPreset::all()[0].title, "Максимум");
    EXPECT_EQ(QualityPreset::all()[2].id, "stream");
    EXPECT_EQ(QualityPreset::all()[2].fps, 60);
    EXPECT_EQ(QualityPreset::find("nope"), nullptr);

    // mixed has only the 1920x1080 mode reaching 60 fps; slow tops out just under 30; neither size
    // in aspects is exactly 16:9 (1.82 and 1.6); tallOnly holds one 2560x1440 mode.
    const std::vector<CaptureFormat> mixed{mode(3840, 2160, 1, 30), mode(1920, 1080, 1, 60), mode(640, 480, 1, 30)};
    const std::vector<CaptureFormat> slow{mode(1920, 1080, 1, 29.5), mode(1280, 720, 1, 29.4)};
    const std::vector<CaptureFormat> aspects{mode(1820, 1000, 1, 30), mode(1600, 1000, 1, 30)};
    const std::vector<CaptureFormat> tallOnly{mode(2560, 1440, 1, 30)};
    struct Case {
        const char* preset;
        const std::vector<CaptureFormat>* formats;
        const char* expected;
    };
    // The rows pin where presets part ways: "max" accepts slow's 1920x1080 where "hd" finds
    // nothing, and "max" takes tallOnly's 2560x1440 where "fhd" refuses it.
    const Case cases[] = {
        {"max", &mixed, "3840x2160"},    {"fhd", &mixed, "1920x1080"},   {"stream", &mixed, "1920x1080"},
        {"hd", &mixed, "640x480"},       {"max", &slow, "1920x1080"},    {"hd", &slow, "none"},
        {"max", &aspects, "1820x1000"},  {"fhd", &aspects, "1820x1000"}, {"fhd", &tallOnly, "none"},
        {"max", &tallOnly, "2560x1440"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolved(c.preset, *c.formats), c.expected) << c.preset;
}

TEST(StudioPresets, ApplyAndRecogniseOnTheStudio) {
    QuietStudio rig;
    Studio& s = rig.s();
    s.setFormats({mode(3840, 2160, 1, 30), mode(1920, 1080, 1, 60), mode(640, 480, 1, 30)});
    EXPECT_FALSE(s.currentPresetID());

    s.applyPreset("stream");
    EXPECT_EQ(s.selectedResolutionID(), "1920x1080");
    EXPECT_EQ(s.selectedFPS(), 60);
    EXPECT_EQ(s.currentPresetID(), std::optional<std::string>("stream"));
    // 45 fps belongs to no preset, so after this manual change the selection is recognised as
    // none.
    s.setSelectedFPS(45);
    EXPECT_FALSE(s.currentPresetID());
    s.applyPreset("max");
    EXPECT_EQ(s.selectedResolutionID(), "3840x2160");
    EXPECT_EQ(s.currentPresetID(), std::optional<std::string>("max"));

    // A preset that resolves to nothing, or an unknown one, changes nothing.
    s.setFormats({mode(2560, 1440, 1, 30)});
    // "max" resolves to 2560x1440 on this list, as in the tallOnly row above, so after "hd" and
    // "nope" leave the selection untouched it is still recognised as "max".
    s.setSelectedResolutionID("2560x1440");
    s.applyPreset("hd");
    s.applyPreset("nope");
    EXPECT_EQ(s.selectedResolutionID(), "2560x1440");
    EXPECT_EQ(s.currentPresetID(), std::optional<std::string>("max"));

    // A mode that cannot run the current rate takes the highest of 24, 30 and 60 it can.
    s.setFormats({mode(1920, 1080, 1, 60), mode(1280, 720, 1, 25), mode(800, 600, 10, 15)});
    // Worked: 1280x720 tops out at 25, so of 24, 30 and 60 only 24 fits; 800x600 runs 10 to 15,
    // where none of the three fits, and the expected result is 15, its own maximum.
    s.setSelectedResolutionID("1920x1080");
    s.setSelectedFPS(60);
    s.setSelectedResolutionID("1280x720");
    EXPECT_EQ(s.selectedFPS(), 24);
    s.setSelectedResolutionID("800x600");
    EXPECT_EQ(s.selectedFPS(), 15);
}

// Volumes and auto gain land in the defaults under their qev.* keys and in the monitor's packer
// atomics, read here with load().
TEST(StudioAudio, SettingsPersistUnderTheirKeysAndReachTheMonitor) {
    QuietStudio rig;
    Studio& s = rig.s();
    s.setOutputVolume(0.3);
    s.setInputVolume(0.8);
    s.setMicAutoGain(false);
    EXPECT_EQ(rig.defaults->doubleValue("qev.outVol"), 0.3);
    EXPECT_EQ(rig.defaults->doubleValue("qev.inVol"), 0.8);
    EXPECT_EQ(rig.defaults->boolValue("qev.autoGain"), false);
    EXPECT_EQ(s.micMonitor().packer.inputVolume.load(), 0.8);
    EXPECT_FALSE(s.micMonitor().packer.autoGain.load());

    // Every assignment writes, also of the value already held.
    rig.defaults->set("qev.outVol", 0.9);
    s.setOutputVolume(0.3);
    EXPECT_EQ(rig.defaults->doubleValue("qev.outVol"), 0.3);

    // The output already selected writes nothing.
    s.setSelectedOutputID("qev_null");
    EXPECT_EQ(rig.defaults->stringValue("qev.output"), std::optional<std::string>("qev_null"));
    // Unlike the volumes, the output setter skips an unchanged id, which the "marker" surviving
    // the second call shows; an empty id is stored as "" and leaves outputUID empty.
    rig.defaults->set("qev.output", "marker");
    s.setSelectedOutputID("qev_null");
    EXPECT_EQ(rig.defaults->stringValue("qev.output"), std::optional<std::string>("marker"));
    EXPECT_EQ(s.outputUID(), std::optional<std::string>("qev_null"));
    s.setSelectedOutputID(std::string());
    EXPECT_EQ(rig.defaults->stringValue("qev.output"), std::optional<std::string>(""));
    EXPECT_FALSE(s.outputUID());

    // The stored values are what the next studio starts with.
    rig.studio.reset();
    rig.build(std::nullopt);
    EXPECT_EQ(rig.studio->outputVolume(), 0.3);
    EXPECT_EQ(rig.studio->inputVolume(), 0.8);
    EXPECT_FALSE(rig.studio->micAutoGain());
    EXPECT_FALSE(rig.studio->micMonitorOn());

    // Toggling flips both the studio's flag and the monitor's enabled atomic together.
    rig.studio->toggleMicMonitor();
    EXPECT_TRUE(rig.studio->micMonitorOn());
    EXPECT_TRUE(rig.studio->micMonitor().enabled.load());
    rig.studio->toggleMicMonitor();
    EXPECT_FALSE(rig.studio->micMonitorOn());
    EXPECT_FALSE(rig.studio->micMonitor().enabled.load());
}

TEST(StudioOverlayGeometry, MoveKeepsOverlaysInsideTheFrame) {
    QuietStudio rig;
    Studio& s = rig.s();
    s.live().setOverlayLayout(
        {{OverlayKind::logo, QRectF(0.5, 0.5, 0.2, 0.1)}, {OverlayKind::plate, QRectF(0.1, 0.8, 1.2, 0.1)}});
    struct Case {
        OverlayKind kind;
        NormPoint to;
        std::optional<QSizeF> size;
        NormPoint stored;
    };
    // Worked with the layout above: the 0.2 x 0.1 logo asked for x 0.95 stops at 1 - 0.2 = 0.8,
    // and y 0.95 stops at 0.9; the plate is 1.2 wide, so its x is held at 0; an avatar given 0.3 x
    // 0.3 stops at x 0.7 while y 0.5 fits.
    const Case cases[] = {
        {OverlayKind::logo, {0.95, 0.3}, std::nullopt, {0.8, 0.3}},
        {OverlayKind::logo, {-0.1, 0.95}, std::nullopt, {0, 0.9}},
        {OverlayKind::plate, {0.3, 0.5}, std::nullopt, {0, 0.5}},
        {OverlayKind::avatar, {0.9, 0.95}, std::nullopt, {0.8, 0.9}},  // no live rectangle: 0.2 x 0.1
        {OverlayKind::avatar, {0.9, 0.5}, QSizeF(0.3, 0.3), {0.7, 0.5}},
    };
    // Maps a kind to the position in its settings; screen leaves the switch and falls through to
    // screenLayer, so the switch names every enumerator without a default.
    auto position = [&](OverlayKind kind) {
        switch (kind) {
        case OverlayKind::logo: return s.watermark().position;
        case OverlayKind::plate: return s.lowerThird().position;
        case OverlayKind::avatar: return s.avatar().position;
        case OverlayKind::screen: break;
        }
        return s.screenLayer().position;
    };
    for (const Case& c : cases) {
        // Each move must push exactly once, also when the point was clamped.
        size_t pushes = rig.pushes.size();
        s.move(c.kind, c.to, c.size);
        EXPECT_NEAR(position(c.kind).x, c.stored.x, 1e-9);
        EXPECT_NEAR(position(c.kind).y, c.stored.y, 1e-9);
        EXPECT_EQ(rig.pushes.size(), pushes + 1);
    }

    // A full-screen layer stays where it is and nothing is pushed.
    ScreenLayer layer = s.screenLayer();
    layer.fullscreen = true;
    s.setScreenLayer(layer);
    size_t pushes = rig.pushes.size();
    // With the layer full screen, resize answers the asked 0.1 yet the stored size stays as it
    // was, and neither call pushes.
    s.move(OverlayKind::screen, {0.4, 0.4});
    EXPECT_EQ(s.resize(OverlayKind::screen, 0.1), 0.1);
    EXPECT_EQ(s.screenLayer().position, layer.position);
    EXPECT_EQ(s.screenLayer().size, layer.size);
    EXPECT_EQ(rig.pushes.size(), pushes);
}

TEST(StudioOverlayGeometry, ResizeClampsAndThePlateScales) {
    QuietStudio rig;
    Studio& s = rig.s();
    ScreenLayer layer = s.screenLayer();
    // The layer is made windowed first, since a full-screen layer ignores resize.
    layer.fullscreen = false;
    s.setScreenLayer(layer);
    struct Case {
        OverlayKind kind;
        double asked;
        double applied;
    };
    // The limits these rows show: avatar 0.08 to 0.8, logo 0.03 to 0.6, screen 0.2 to 1.0; resize
    // returns the value it applied.
    const Case cases[] = {
        {OverlayKind::avatar, 0.05, 0.08}, {OverlayKind::avatar, 0.9, 0.8}, {OverlayKind::avatar, 0.3, 0.3},
        {OverlayKind::logo, 0.7, 0.6},     {OverlayKind::logo, 0.01, 0.03}, {OverlayKind::screen, 0.1, 0.2},
        {OverlayKind::screen, 1.5, 1.0},   {OverlayKind::screen, 0.5, 0.5},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(s.resize(c.kind, c.asked), c.applied);
    EXPECT_DOUBLE_EQ(s.avatar().size, 0.3);
    EXPECT_DOUBLE_EQ(s.watermark().size, 0.03);
    EXPECT_DOUBLE_EQ(s.screenLayer().size, 0.5);

    // No drawn plate: nothing changes.
    EXPECT_DOUBLE_EQ(s.resize(OverlayKind::plate, 0.5), 0.5);
    EXPECT_DOUBLE_EQ(s.lowerThird().scale, 1.0);
    // The quiet studio never redraws, so this 0.25-wide rectangle stays the drawn plate; asking
    // 0.5 at scale 1.0 gives scale 0.5 / 0.25 = 2.0.
    s.live().setOverlayLayout({{OverlayKind::plate, QRectF(0.03, 0.84, 0.25, 0.1)}});
    EXPECT_DOUBLE_EQ(s.resize(OverlayKind::plate, 0.5), 0.5);
    EXPECT_DOUBLE_EQ(s.lowerThird().scale, 2.0);
    LowerThird plate = s.lowerThird();
    plate.scale = 1.0;
    s.setLowerThird(plate);
    // Asking 1.0 would need scale 4.0; it stops at 2.5, and the width answered is 0.25 x 2.5 =
    // 0.625.
    EXPECT_DOUBLE_EQ(s.resize(OverlayKind::plate, 1.0), 0.625);
    EXPECT_DOUBLE_EQ(s.lowerThird().scale, 2.5);
    // A stored scale of 0 still ends inside the limits and answers the asked width.
    plate.scale = 0;
    s.setLowerThird(plate);
    EXPECT_DOUBLE_EQ(s.resize(OverlayKind::plate, 0.3), 0.3);
    EXPECT_DOUBLE_EQ(s.lowerThird().scale, 0.4);
}

TEST(StudioOverlayGeometry, CornersSnapsAndTileSwaps) {
    QuietStudio rig;
    Studio& s = rig.s();
    using Corner = AvatarStyle::Corner;
    struct Case {
        QRectF live;
        Corner corner;
    };
    // The corner follows the rectangle's centre, and a centre coordinate of exactly 0.5 counts as
    // right or bottom, as rows one and four show.
    const Case cases[] = {
        {QRectF(0.4, 0.44, 0.2, 0.1), Corner::topRight},  // centred at (0.5, 0.49)
        {QRectF(0.0, 0.0, 0.2, 0.1), Corner::topLeft},
        {QRectF(0.1, 0.8, 0.2, 0.1), Corner::bottomLeft},
        {QRectF(0.7, 0.45, 0.2, 0.1), Corner::bottomRight},  // centre y exactly 0.5
    };
    for (const Case& c : cases) {
        s.live().setOverlayLayout({{OverlayKind::logo, c.live}});
        EXPECT_EQ(s.nearestCorner(OverlayKind::logo), c.corner);
    }
    // Without a drawn rectangle the settings give the estimate (the logo starts top right).
    s.live().setOverlayLayout({});
    EXPECT_EQ(s.nearestCorner(OverlayKind::logo), Corner::topRight);

    // Worked: snapping the 0.1 x 0.05 logo bottom right gives x = 1 - 0.03 - 0.1 = 0.87 and y = 1
    // - 0.03 - 0.05 = 0.92, a 0.03 margin, which top left shows directly.
    s.live().setOverlayLayout({{OverlayKind::logo, QRectF(0.2, 0.2, 0.1, 0.05)}});
    s.snap(OverlayKind::logo, Corner::bottomRight);
    EXPECT_NEAR(s.watermark().position.x, 0.87, 1e-9);
    EXPECT_NEAR(s.watermark().position.y, 0.92, 1e-9);
    s.snap(OverlayKind::logo, Corner::topLeft);
    EXPECT_NEAR(s.watermark().position.x, 0.03, 1e-9);
    EXPECT_NEAR(s.watermark().position.y, 0.03, 1e-9);

    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    const QUuid local = Compositor::localTileID;
    s.setCallOrder({local, a, b});
    // A swap with an id not in the order, or with itself, changes nothing; a real swap exchanges
    // the two slots, here the first and the last.
    s.swapTiles(a, QUuid::createUuid());
    s.swapTiles(a, a);
    EXPECT_EQ(s.callOrder(), (std::vector<QUuid>{local, a, b}));
    s.swapTiles(b, local);
    EXPECT_EQ(s.callOrder(), (std::vector<QUuid>{b, a, local}));
}

// The preview floats only while allowed, with access granted and the studio in the background.
TEST(StudioMiniPreview, ShownOnlyWhenAllowedGrantedAndInactive) {
    {
        // Access is never answered here, so enabling alone does not show the preview.
        QuietStudio rig;  // access still being checked
        rig.s().setMiniPreviewEnabled(true);
        EXPECT_FALSE(rig.s().miniPreviewShown());
    }
    StudioRig rig;
    rig.buildGranted();
    Studio& s = *rig.studio;
    // A 1080 x 1920 program gives the aspect 1080 / 1920 = 0.5625 checked below.
    s.setProgramSize(QSizeF(1080, 1920));
    s.setMiniPreviewEnabled(false);
    EXPECT_FALSE(s.miniPreviewShown());
    EXPECT_EQ(rig.defaults->boolValue("qev.miniPreview"), false);
    s.setMiniPreviewEnabled(true);
    EXPECT_EQ(rig.defaults->boolValue("qev.miniPreview"), true);
    // The test cannot choose whether the app has focus, so the expectation follows its actual
    // state.
    bool inactive = qGuiApp->applicationState() != Qt::ApplicationActive;
    EXPECT_EQ(s.miniPreviewShown(), inactive);
    if (inactive) {
        EXPECT_DOUBLE_EQ(s.miniPreview().aspect(), 0.5625);
    }
    s.setMiniPreviewEnabled(false);
    EXPECT_FALSE(s.miniPreviewShown());
}
