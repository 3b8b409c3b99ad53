#pragma once

#include "settings/ColorRGB.h"
#include "settings/JsonCoding.h"
#include "settings/LowerThird.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

// How captions look and how many words a caption screen holds. Made without arguments it is
// the "classic" preset. The JSON form has all 21 members, each required when reading.
struct CaptionStyle {
    // Words per screen: one, up to three, up to six ending early at punctuation.
    enum class Grouping { word, three, phrase };
    // How a caption screen or a title comes into view (titles share it).
    enum class Animation { none, pop, rise, fade, flip, zoom };
    // Which word of a screen the renderer sets apart: only the user's mark, the word being
    // spoken, or the screen's keyword.
    enum class Emphasis { none, karaoke, keyword };

    std::string presetID = "classic";
    Grouping grouping = Grouping::phrase;
    Animation animation = Animation::pop;
    Emphasis emphasis = Emphasis::karaoke;
    std::string fontID = "system";
    LowerThird::Weight weight = LowerThird::Weight::bold;
    double fontSize = 64;  // points on a frame 1080 pixels high
    bool uppercase = false;
    ColorRGB textColor{1, 1, 1};
    ColorRGB highlightColor{1, 0.84, 0.1};
    double strokeWidth = 0;
    double shadow = 0.6;
    double boxOpacity = 0.55;
    ColorRGB boxColor{0, 0, 0};
    double position = 0.82;  // the caption's centre, fraction of the frame height from the top
    double maxWidth = 0.86;  // fraction of the frame width
    double lineSpacing = 0.1;
    double letterSpacing = 0;  // fraction of the font size
    double keywordScale = 1.25;
    LowerThird::Weight keywordWeight = LowerThird::Weight::bold;
    bool keywordUppercase = false;

    bool operator==(const CaptionStyle&) const = default;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);

    using Preset = struct CaptionPreset;
    // classic, karaoke, word, highlight, minimal; built once, never changed.
    static const std::vector<Preset>& presets();
    // The preset's style; none for an unknown id.
    static std::optional<CaptionStyle> preset(std::string_view id);
};

// A ready-made style with the title shown to the user; the style's presetID is the id.
struct CaptionPreset {
    std::string id;
    std::string title;
    CaptionStyle style;
};

template <>
struct EnumRawValues<CaptionStyle::Grouping> {
    static constexpr std::array<std::string_view, 3> names{"word", "three", "phrase"};
};
template <>
struct EnumRawValues<CaptionStyle::Animation> {
    static constexpr std::array<std::string_view, 6> names{"none", "pop", "rise", "fade", "flip", "zoom"};
};
template <>
struct EnumRawValues<CaptionStyle::Emphasis> {
    static constexpr std::array<std::string_view, 3> names{"none", "karaoke", "keyword"};
};

void to_json(Json& json, const CaptionStyle& style);
void from_json(const Json& json, CaptionStyle& style);

}  // namespace qev
