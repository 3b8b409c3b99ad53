/*
 * Lists CaptionStyle's members under their keys, builds the five ready-made presets and finds a
 * preset by id. fields() passes each member with its key to a callback, and the Self parameter
 * lets one list serve both a const style and a changeable one. presets() makes its table on first
 * use and keeps it for the program's run; preset() copies a style out of it.
 */
#include "CaptionStyle.h"

namespace qev {

// One call per member, 21 in all, matching the count of members in the JSON form.
template <class Self, class Field>
void CaptionStyle::fields(Self& self, Field&& field) {
    field("presetID", self.presetID);
    field("grouping", self.grouping);
    field("animation", self.animation);
    field("emphasis", self.emphasis);
    field("fontID", self.fontID);
    field("weight", self.weight);
    field("fontSize", self.fontSize);
    field("uppercase", self.uppercase);
    field("textColor", self.textColor);
    field("highlightColor", self.highlightColor);
    field("strokeWidth", self.strokeWidth);
    field("shadow", self.shadow);
    field("boxOpacity", self.boxOpacity);
    field("boxColor", self.boxColor);
    field("position", self.position);
    field("maxWidth", self.maxWidth);
    field("lineSpacing", self.lineSpacing);
    field("letterSpacing", self.letterSpacing);
    field("keywordScale", self.keywordScale);
    field("keywordWeight", self.keywordWeight);
    field("keywordUppercase", self.keywordUppercase);
}

namespace {

using W = LowerThird::Weight;

// Only the settings in which the presets differ; every other member keeps the value of a style
// made without arguments. The rows below fill these columns in this order.
struct PresetRow {
    const char* id;
    const char* title;
    CaptionStyle::Grouping grouping;
    CaptionStyle::Animation animation;
    CaptionStyle::Emphasis emphasis;
    const char* fontID;
    W weight;
    double fontSize;
    bool uppercase;
    double strokeWidth;
    double shadow;
    double boxOpacity;
    double position;
};

// Each row overlays a default CaptionStyle, and presetID is set to the row's id, so a preset's id
// and its style's presetID agree.
std::vector<CaptionStyle::Preset> makePresets() {
    using G = CaptionStyle::Grouping;
    using A = CaptionStyle::Animation;
    using E = CaptionStyle::Emphasis;
    // The colours, widths, spacings and keyword settings are the same for all five: those of a
    // style made without arguments.
    const PresetRow rows[] = {
        {"classic", "Классика", G::phrase, A::pop, E::karaoke, "system", W::bold, 64, false, 0, 0.6, 0.55, 0.82},
        {"karaoke", "Караоке", G::phrase, A::pop, E::karaoke, "rounded", W::bold, 70, false, 0.5, 0.8, 0, 0.82},
        {"word", "По слову", G::word, A::pop, E::none, "rounded", W::bold, 110, true, 0.7, 0.9, 0, 0.55},
        {"highlight", "Хайлайт", G::three, A::pop, E::keyword, "rounded", W::bold, 84, false, 0.4, 0.9, 0, 0.6},
        {"minimal", "Минимал", G::phrase, A::fade, E::none, "system", W::semibold, 48, false, 0, 0.7, 0, 0.82},
    };
    std::vector<CaptionStyle::Preset> presets;
    for (const auto& row : rows) {
        CaptionStyle style;
        style.presetID = row.id;
        style.grouping = row.grouping;
        style.animation = row.animation;
        style.emphasis = row.emphasis;
        style.fontID = row.fontID;
        style.weight = row.weight;
        style.fontSize = row.fontSize;
        style.uppercase = row.uppercase;
        style.strokeWidth = row.strokeWidth;
        style.shadow = row.shadow;
        style.boxOpacity = row.boxOpacity;
        style.position = row.position;
        presets.push_back({row.id, row.title, style});
    }
    return presets;
}

}  // namespace

// A function-local static is built once, even with calls from several threads, and the returned
// reference stays valid until the program ends.
const std::vector<CaptionStyle::Preset>& CaptionStyle::presets() {
    static const std::vector<Preset> all = makePresets();
    return all;
}

// A linear search over the five entries; the style is returned by value, so callers may change it
// without touching the table.
std::optional<CaptionStyle> CaptionStyle::preset(std::string_view id) {
    for (const auto& entry : presets()) {
        if (entry.id == id) return entry.style;
    }
    return std::nullopt;
}

void to_json(Json& json, const CaptionStyle& style) { json_coding::encodeFields(json, style); }

void from_json(const Json& json, CaptionStyle& style) { json_coding::decodeFields(json, style); }

}  // namespace qev
