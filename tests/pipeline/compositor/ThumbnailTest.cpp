// Scene thumbnails from the sample pictures.
#include "CompositorTestUtil.h"

#include "settings/SceneTemplate.h"
#include "settings/StudioSettings.h"
#include "support/TestSupport.h"

namespace qev::test {
namespace {

// The studio's set: every template and one configuration per scene kind.
std::map<std::string, RenderConfig> builtInThumbnails() {
    // Each template is applied to fresh default settings, so no template inherits another's
    // changes. An enabled lower third without a name gets a placeholder name, because a nameless
    // plate is not drawn.
    std::map<std::string, RenderConfig> configs;
    for (const SceneTemplate& t : SceneTemplate::all()) {
        StudioSettings settings;
        t.apply(settings);
        RenderConfig config = RenderConfig::from(settings);
        if (config.lowerThird.enabled && config.lowerThird.name.empty()) config.lowerThird.name = "Имя Фамилия";
        configs[t.id] = config;
    }
    for (SceneKind kind : {SceneKind::camera, SceneKind::screen, SceneKind::pip, SceneKind::split, SceneKind::grid,
                           SceneKind::callStage}) {
        RenderConfig config = RenderConfig::from(StudioSettings{});
        config.scene = kind;
        // The key is "layout-" followed by the enum's raw name, looked up by the enum's numeric
        // value.
        configs["layout-" + std::string(EnumRawValues<SceneKind>::names[size_t(kind)])] = config;
    }
    return configs;
}

struct ThumbRig {
    Compositor c;
    Frames f;
    std::mutex lock;
    std::vector<std::map<std::string, QImage>> reports;
    ThumbRig() {
        f.attach(c);
        c.setOnThumbnails([this](const std::map<std::string, QImage>& images) {
            std::lock_guard g(lock);
            reports.push_back(images);
        });
    }
    // The test expects flush to have delivered at least one thumbnail report. It returns the
    // latest report, or an empty map after the expectation fails.
    std::map<std::string, QImage> render(const std::map<std::string, RenderConfig>& configs) {
        c.configureThumbnails(configs);
        c.flush();
        std::lock_guard g(lock);
        EXPECT_FALSE(reports.empty());
        return reports.empty() ? std::map<std::string, QImage>{} : reports.back();
    }
};

// The alpha is dropped, so pixels compare as opaque Px values.
Px pixelOf(const QImage& image, int x, int y) {
    QRgb p = image.pixel(x, y);
    return rgb(qRed(p), qGreen(p), qBlue(p));
}

TEST(CompositorThumbnails, EveryTemplateAndLayoutGetsA256By144Picture) {
    ThumbRig r;
    auto configs = builtInThumbnails();
    // 14 is the six layout entries plus the templates.
    ASSERT_EQ(configs.size(), 14u);
    auto images = r.render(configs);
    ASSERT_EQ(images.size(), configs.size());
    for (const auto& [key, image] : images) {
        EXPECT_TRUE(configs.count(key)) << key;
        EXPECT_EQ(image.size(), QSize(256, 144)) << key;
        EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied) << key;
        // Something was drawn: not one flat colour.
        EXPECT_GT(diff(pixelOf(image, 128, 72), pixelOf(image, 2, 2)) +
                      diff(pixelOf(image, 60, 40), pixelOf(image, 200, 100)),
                  0)
            << key;
    }
    // Thumbnail renders never call the frame callback.
    EXPECT_EQ(r.f.count(), 0u) << "thumbnails are not programme frames";
}

TEST(CompositorThumbnails, CallScenesShowTheSamplePairAndLeaveTheLiveTilesAlone) {
    ThumbRig r;
    double now = 0;
    // The compositor reads its time from the test's value, which stays at 0.
    r.c.setClock([&now] { return now; });
    QUuid guest = QUuid::createUuid();
    r.c.updateCamera(sampleOf(solid(64, 36, rgb(255, 0, 0))));
    r.c.updateParticipant(guest, solid(32, 18, rgb(0, 255, 0)));
    r.c.setParticipants({{Compositor::localTileID, ""}, {guest, "Гость"}});
    RenderConfig grid;
    grid.scene = SceneKind::grid;
    r.c.configure(grid);
    r.c.tick();
    ASSERT_EQ(r.f.count(), 1u);
    auto tilesBefore = r.f.last().tiles;

    RenderConfig pair = grid;
    pair.callLayout.style = CallLayout::Style::row;
    pair.callLayout.tileAspect = CallLayout::TileAspect::portrait;
    RenderConfig rotated;
    rotated.effects.orientation = CameraEffects::Orientation::portraitLeft;
    auto images = r.render({{"grid", pair}, {"rotated", rotated}});
    ASSERT_EQ(images.size(), 2u);
    // Two portrait tiles side by side, both the sample person, centred: placeholders nowhere.
    const QImage& g = images.at("grid");
    EXPECT_EQ(g.size(), QSize(256, 144));
    // The centres of both tiles, x = 100 and x = 156, differ from the placeholder colour by more
    // than 10.
    EXPECT_GT(diff(pixelOf(g, 100, 72), rgb(31, 31, 36)), 10);
    EXPECT_GT(diff(pixelOf(g, 156, 72), rgb(31, 31, 36)), 10);
    // The portrait-left config still gives a 256 x 144 thumbnail.
    EXPECT_EQ(images.at("rotated").size(), QSize(256, 144)) << "no rotation in thumbnails";

    // The live programme: no move started, same rectangles, and no frame without input.
    r.c.tick();
    EXPECT_EQ(r.f.count(), 1u);
    // A new camera input is needed for a frame. The tiles match the earlier ones, so the row
    // layout used for the thumbnail never reached the live grid.
    r.c.updateCamera(sampleOf(solid(64, 36, rgb(255, 0, 0))));
    r.c.tick();
    ASSERT_EQ(r.f.count(), 2u);
    EXPECT_EQ(r.f.last().tiles, tilesBefore);
    r.c.tick();
    EXPECT_EQ(r.f.count(), 2u) << "no glide running";
}

TEST(CompositorThumbnails, BlurredBackgroundUsesTheSampleMask) {
    ThumbRig r;
    RenderConfig plain, blurred;
    // The names are swapped: blurred holds a colour background. The corner of the sample picture
    // is not person, so green replaces it there, while the plain thumbnail stays far from green.
    blurred.effects.background = CameraEffects::Background::color;
    blurred.effects.backgroundColor = ColorRGB(0, 1, 0);
    auto images = r.render({{"plain", plain}, {"colour", blurred}});
    ASSERT_EQ(images.size(), 2u);
    // A corner of the sample picture is room, not person: the colour replaces it.
    EXPECT_PX_NEAR(pixelOf(images.at("colour"), 3, 3), rgb(0, 255, 0), 2);
    EXPECT_GT(diff(pixelOf(images.at("plain"), 3, 3), rgb(0, 255, 0)), 30);
}

}  // namespace
}  // namespace qev::test
