// The eight built-in scene templates: list, titles and the exact edit of each, checked as JSON
// differences so that a template touching anything beyond its table shows up.
#include "settings/SceneTemplate.h"
#include "SettingsFixtures.h"

#include <gtest/gtest.h>

using namespace qev;
using Pointer = nlohmann::json_pointer<std::string>;

namespace {

// An Edit is a JSON pointer into the settings and the value a template must write there.
struct Edit {
    const char* pointer;
    Json value;
};

// Expected is one row per template. Its edits list every change the template makes beyond the
// scene.
struct Expected {
    const char* id;
    const char* title;
    const char* subtitle;
    SceneKind layout;
    std::vector<Edit> edits;  // besides "/scene"
};

// The rows are in the order SceneTemplate::all() must return them, since the test pairs them by
// index.
std::vector<Expected> expectedTemplates() {
    // point builds the JSON form of a NormPoint for the position edits.
    auto point = [](double x, double y) { return Json{{"x", x}, {"y", y}}; };
    return {
        {"clean",
         "Чистая камера",
         "Без эффектов, как есть",
         SceneKind::camera,
         {{"/effects", Json(CameraEffects{})}, {"/lowerThird/enabled", false}, {"/watermark/enabled", false}}},
        {"podcast",
         "Подкаст",
         "Размытый фон, плашка с именем",
         SceneKind::camera,
         {{"/effects/background", "blur"},
          {"/effects/blurAmount", 0.7},
          {"/effects/spotlight", 0.25},
          {"/lowerThird/enabled", true},
          {"/lowerThird/position", point(0.03, 0.84)},
          {"/lowerThird/scale", 1.0}}},
        {"presentation",
         "Презентация",
         "Экран карточкой на фоне, камера в углу",
         SceneKind::pip,
         {{"/sceneBackground/kind", "gradient"},
          {"/sceneBackground/gradientID", "ocean"},
          {"/screenLayer/fullscreen", false},
          {"/screenLayer/position", point(0.04, 0.08)},
          {"/screenLayer/size", 0.64},
          {"/screenLayer/rounded", true},
          {"/avatar/position", point(0.72, 0.52)},
          {"/avatar/shape", "circle"},
          {"/avatar/size", 0.24}}},
        {"lesson",
         "Урок",
         "Экран целиком, маленький аватар",
         SceneKind::pip,
         {{"/sceneBackground/kind", "plain"},
          {"/screenLayer/fullscreen", true},
          {"/screenLayer/position", point(0.05, 0.08)},
          {"/screenLayer/size", 0.62},
          {"/screenLayer/rounded", true},
          {"/avatar/position", point(0.77, 0.72)},
          {"/avatar/shape", "rounded"},
          {"/avatar/size", 0.2}}},
        {"interview",
         "Интервью",
         "Экран и камера бок о бок",
         SceneKind::split,
         {{"/sceneBackground/kind", "gradient"}, {"/sceneBackground/gradientID", "graphite"}}},
        {"call",
         "Эфир · участники",
         "Все в сетке, как в звонке",
         SceneKind::grid,
         {{"/sceneBackground/kind", "gradient"}, {"/sceneBackground/gradientID", "graphite"}}},
        {"callstage",
         "Эфир · экран",
         "Экран и участники полоской",
         SceneKind::callStage,
         {{"/sceneBackground/kind", "gradient"},
          {"/sceneBackground/gradientID", "graphite"},
          {"/screenLayer/fullscreen", true},
          {"/screenLayer/position", point(0.05, 0.08)},
          {"/screenLayer/size", 0.62},
          {"/screenLayer/rounded", true}}},
        {"demo",
         "Демо приложения",
         "Только экран на градиенте",
         SceneKind::screen,
         {{"/sceneBackground/kind", "gradient"},
          {"/sceneBackground/gradientID", "mint"},
          {"/screenLayer/fullscreen", false},
          {"/screenLayer/position", point(0.1, 0.1)},
          {"/screenLayer/size", 0.8},
          {"/screenLayer/rounded", true}}},
    };
}

// This applies the template to a copy and returns it. An unknown id throws, so a wrong id in a
// test fails instead of comparing unchanged settings.
StudioSettings applied(const char* id, StudioSettings settings) {
    const SceneTemplate* t = SceneTemplate::find(id);
    if (!t) throw std::runtime_error(std::string("no template ") + id);
    t->apply(settings);
    return settings;
}

}  // namespace

TEST(SceneTemplates, ListAndEditsMatchTheirTables) {
    const auto expected = expectedTemplates();
    const auto& all = SceneTemplate::all();
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& t = all[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(t.id, e.id);
        EXPECT_EQ(t.title, e.title);
        EXPECT_EQ(t.subtitle, e.subtitle);
        EXPECT_EQ(t.layout, e.layout);
        // find returns the address of the element in all(), not of a copy.
        EXPECT_EQ(SceneTemplate::find(e.id), &t);

        // From the defaults and from a set-up where every field differs from them.
        for (const StudioSettings& before : {StudioSettings{}, test::unusualSettings()}) {
            StudioSettings after = before;
            t.apply(after);
            // The expected JSON is the settings before, with the scene set and each edit written
            // at its pointer. Any other changed field fails the comparison, and the printed diff
            // names it.
            Json want = before;
            want["scene"] = t.layout;
            for (const auto& edit : e.edits) want[Pointer(edit.pointer)] = edit.value;
            EXPECT_EQ(Json(after), want) << Json::diff(want, Json(after)).dump();
            EXPECT_EQ(after.scene, t.layout);
            // No template changes templateID.
            EXPECT_EQ(after.templateID, before.templateID);

            StudioSettings twice = after;
            t.apply(twice);
            // Every value a template writes is fixed, so applying it a second time changes
            // nothing.
            EXPECT_EQ(twice, after) << "applying twice equals applying once";
        }
    }
    // find is case-sensitive: "callStage" does not match the id "callstage", and the empty id
    // finds nothing.
    EXPECT_EQ(SceneTemplate::find("callStage"), nullptr);
    EXPECT_EQ(SceneTemplate::find(""), nullptr);
}

TEST(SceneTemplates, SequencesOfTemplates) {
    StudioSettings s;
    s.effects.filterID = "warm";
    s.effects.background = CameraEffects::Background::blur;
    s.effects.mirror = true;
    s.lowerThird.enabled = true;
    s.lowerThird.name = "Анна";
    s.watermark.enabled = true;
    s.sceneBackground.kind = SceneBackground::Kind::color;
    // clean resets the camera effects whole and switches the plate and logo off. It keeps the
    // plate's name text and the scene background.
    auto clean = applied("clean", s);
    EXPECT_EQ(clean.effects, CameraEffects{});
    EXPECT_FALSE(clean.lowerThird.enabled);
    EXPECT_EQ(clean.lowerThird.name, "Анна");
    EXPECT_FALSE(clean.watermark.enabled);
    EXPECT_EQ(clean.sceneBackground, s.sceneBackground);

    auto podcast = applied("podcast", clean);
    EXPECT_TRUE(podcast.lowerThird.enabled);
    EXPECT_EQ(podcast.lowerThird.name, "Анна");

    // lesson sets the background kind to plain but leaves gradientID alone, so the "ocean" set by
    // presentation remains.
    auto lesson = applied("lesson", applied("presentation", StudioSettings{}));
    EXPECT_EQ(lesson.sceneBackground.kind, SceneBackground::Kind::plain);
    EXPECT_EQ(lesson.sceneBackground.gradientID, "ocean");

    auto interview = applied("interview", StudioSettings{});
    // interview and call write the same background. Once their scenes are made equal, the two
    // settings compare equal.
    auto call = applied("call", interview);
    EXPECT_EQ(interview.scene, SceneKind::split);
    EXPECT_EQ(call.scene, SceneKind::grid);
    interview.scene = SceneKind::grid;
    EXPECT_EQ(call, interview) << "only the scene differs";
    EXPECT_EQ(call.sceneBackground.gradientID, "graphite");
}
