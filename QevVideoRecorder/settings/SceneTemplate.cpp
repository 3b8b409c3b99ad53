/*
 * Builds the eight built-in scene templates once and finds them by id. Each template holds an id,
 * two Russian display strings, a layout and an edit that changes only its own looks. makeTemplates
 * then wraps every edit so that it first sets scene to the template's layout. all() caches the
 * result in a function-local static, and find returns pointers into that cached vector, valid for
 * the rest of the program.
 */
#include "SceneTemplate.h"

namespace qev {

namespace {

// Sets every screen-layer field, rounded included, so the box is never left over from earlier
// settings.
void placeScreen(ScreenLayer& layer, bool fullscreen, NormPoint position, double size) {
    layer.fullscreen = fullscreen;
    layer.position = position;
    layer.size = size;
    layer.rounded = true;
}

// Only kind and gradientID change; color and imagePath keep their earlier values.
void gradientBackground(SceneBackground& background, const char* gradientID) {
    background.kind = SceneBackground::Kind::gradient;
    background.gradientID = gradientID;
}

std::vector<SceneTemplate> makeTemplates() {
    std::vector<SceneTemplate> templates{
        {"clean", "Чистая камера", "Без эффектов, как есть", SceneKind::camera,
         [](StudioSettings& s) {
             // Resets every camera effect to its defaults while leaving the other looks as they
             // are.
             s.effects = CameraEffects{};
             s.lowerThird.enabled = false;
             s.watermark.enabled = false;
         }},
        {"podcast", "Подкаст", "Размытый фон, плашка с именем", SceneKind::camera,
         [](StudioSettings& s) {
             s.effects.background = CameraEffects::Background::blur;
             s.effects.blurAmount = 0.7;
             s.effects.spotlight = 0.25;
             s.lowerThird.enabled = true;
             s.lowerThird.position = NormPoint{0.03, 0.84};
             s.lowerThird.scale = 1;
         }},
        {"presentation", "Презентация", "Экран карточкой на фоне, камера в углу", SceneKind::pip,
         [](StudioSettings& s) {
             gradientBackground(s.sceneBackground, "ocean");
             placeScreen(s.screenLayer, false, NormPoint{0.04, 0.08}, 0.64);
             s.avatar.position = NormPoint{0.72, 0.52};
             s.avatar.shape = AvatarStyle::Shape::circle;
             s.avatar.size = 0.24;
         }},
        {"lesson", "Урок", "Экран целиком, маленький аватар", SceneKind::pip,
         [](StudioSettings& s) {
             // Switches to the plain fill but keeps gradientID as it was.
             s.sceneBackground.kind = SceneBackground::Kind::plain;
             placeScreen(s.screenLayer, true, NormPoint{0.05, 0.08}, 0.62);
             s.avatar.position = NormPoint{0.77, 0.72};
             s.avatar.shape = AvatarStyle::Shape::rounded;
             s.avatar.size = 0.2;
         }},
        {"interview", "Интервью", "Экран и камера бок о бок", SceneKind::split,
         [](StudioSettings& s) { gradientBackground(s.sceneBackground, "graphite"); }},
        {"call", "Эфир · участники", "Все в сетке, как в звонке", SceneKind::grid,
         [](StudioSettings& s) { gradientBackground(s.sceneBackground, "graphite"); }},
        {"callstage", "Эфир · экран", "Экран и участники полоской", SceneKind::callStage,
         [](StudioSettings& s) {
             gradientBackground(s.sceneBackground, "graphite");
             placeScreen(s.screenLayer, true, NormPoint{0.05, 0.08}, 0.62);
         }},
        {"demo", "Демо приложения", "Только экран на градиенте", SceneKind::screen,
         [](StudioSettings& s) {
             gradientBackground(s.sceneBackground, "mint");
             placeScreen(s.screenLayer, false, NormPoint{0.1, 0.1}, 0.8);
         }},
    };
    // Every edit sets the scene to the template's layout.
    for (auto& t : templates) {
        // The old edit is moved into the capture before apply is reassigned. The wrapper sets the
        // scene first and then runs the template's own edit.
        t.apply = [edit = std::move(t.apply), layout = t.layout](StudioSettings& s) {
            s.scene = layout;
            edit(s);
        };
    }
    return templates;
}

}  // namespace

const std::vector<SceneTemplate>& SceneTemplate::all() {
    static const std::vector<SceneTemplate> templates = makeTemplates();
    return templates;
}

const SceneTemplate* SceneTemplate::find(std::string_view id) {
    for (const auto& t : all()) {
        if (t.id == id) return &t;
    }
    // Unknown ids give null, so callers must check before applying.
    return nullptr;
}

}  // namespace qev
