/*
 * Holds the fixed gradient presets and finds them by id. Also lists SceneBackground's JSON keys,
 * which the shared field coder walks in both directions.
 */
#include "SceneBackground.h"

namespace qev {

const std::vector<GradientPreset>& GradientPreset::all() {
    static const std::vector<GradientPreset> presets{
        {"graphite", "Графит", {0.16, 0.16, 0.19}, {0.05, 0.05, 0.07}},
        {"ocean", "Океан", {0.05, 0.25, 0.45}, {0.02, 0.08, 0.2}},
        {"mint", "Мята", {0.1, 0.55, 0.5}, {0.03, 0.2, 0.25}},
        {"sunset", "Закат", {0.95, 0.45, 0.25}, {0.45, 0.1, 0.35}},
        {"violet", "Фиолет", {0.4, 0.25, 0.75}, {0.12, 0.06, 0.3}},
        {"sand", "Песок", {0.9, 0.82, 0.68}, {0.6, 0.48, 0.35}},
    };
    return presets;
}

const GradientPreset& GradientPreset::resolve(std::string_view id) {
    for (const auto& preset : all()) {
        if (preset.id == id) return preset;
    }
    // Unknown ids, including an empty one, fall back to the first entry, so the order matters:
    // moving "graphite" changes the fallback.
    return all().front();
}

// The keys are the stored names, so renaming one breaks reading older settings. The same list
// drives both to_json and from_json.
template <class Self, class Field>
void SceneBackground::fields(Self& self, Field&& field) {
    field("kind", self.kind);
    field("gradientID", self.gradientID);
    field("color", self.color);
    field("imagePath", self.imagePath);
}

void to_json(Json& json, const SceneBackground& value) { json_coding::encodeFields(json, value); }

void from_json(const Json& json, SceneBackground& value) { json_coding::decodeFields(json, value); }

}  // namespace qev
