#pragma once

#include "ColorRGB.h"
#include "JsonCoding.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

// A named two-colour background gradient, run diagonally from `from` at the top-left corner to
// `to` at the bottom-right corner. No JSON form: looks store its id.
struct GradientPreset {
    std::string id;
    std::string title;
    ColorRGB from;
    ColorRGB to;

    // The six presets in picker order. Built once; thread-safe.
    static const std::vector<GradientPreset>& all();
    // The first preset with this id; "graphite" when none has it.
    static const GradientPreset& resolve(std::string_view id);
};

// What fills the programme behind the layout.
struct SceneBackground {
    // plain: the compositor's fixed dark colour; gradient: the preset named by gradientID;
    // color: `color`; image: the picture at imagePath covering the programme (`color` when it
    // cannot be shown).
    enum class Kind { plain, gradient, color, image };

    Kind kind = Kind::plain;
    std::string gradientID = "ocean";
    ColorRGB color{0.08, 0.08, 0.1};
    std::optional<std::string> imagePath;

    bool operator==(const SceneBackground&) const = default;

    // The JSON keys with their fields, in order.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);

    const GradientPreset& gradient() const { return GradientPreset::resolve(gradientID); }
};

template <>
struct EnumRawValues<SceneBackground::Kind> {
    static constexpr std::array<std::string_view, 4> names{"plain", "gradient", "color", "image"};
};

void to_json(Json& json, const SceneBackground& background);
void from_json(const Json& json, SceneBackground& background);

}  // namespace qev
