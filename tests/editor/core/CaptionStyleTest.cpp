// Caption styles, the five presets, title clips and export aspects: values, JSON form and the
// strict reading of each member.
#include "editor/core/CaptionStyle.h"
#include "editor/core/ExportAspect.h"
#include "editor/core/TitleClip.h"
#include "settings/Profile.h"

#include <gtest/gtest.h>

using namespace qev;
using G = CaptionStyle::Grouping;
using A = CaptionStyle::Animation;
using E = CaptionStyle::Emphasis;
using W = LowerThird::Weight;

// Compares presets() with the table row by row by index, so a reordered or extra preset fails.
// Each preset's style must carry its own id in presetID and must equal what preset(id) looks up.
TEST(CaptionStyle, PresetsInOrderWithTheirValues) {
    // One expected preset. It holds only the members that differ between presets; the members all
    // five share are checked once inside the loop.
    struct Row {
        const char* id;
        const char* title;
        G grouping;
        A animation;
        E emphasis;
        const char* font;
        W weight;
        double size;
        bool upper;
        double stroke, shadow, box, position;
    };
    const Row rows[] = {
        {"classic", "Классика", G::phrase, A::pop, E::karaoke, "system", W::bold, 64, false, 0, 0.6, 0.55, 0.82},
        {"karaoke", "Караоке", G::phrase, A::pop, E::karaoke, "rounded", W::bold, 70, false, 0.5, 0.8, 0, 0.82},
        {"word", "По слову", G::word, A::pop, E::none, "rounded", W::bold, 110, true, 0.7, 0.9, 0, 0.55},
        {"highlight", "Хайлайт", G::three, A::pop, E::keyword, "rounded", W::bold, 84, false, 0.4, 0.9, 0, 0.6},
        {"minimal", "Минимал", G::phrase, A::fade, E::none, "system", W::semibold, 48, false, 0, 0.7, 0, 0.82},
    };
    const auto& presets = CaptionStyle::presets();
    // ASSERT rather than EXPECT, because with a size mismatch the loop below would index past the
    // end of rows.
    ASSERT_EQ(presets.size(), std::size(rows));
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const Row& r = rows[i];
        const CaptionPreset& p = presets[i];
        // Tags every failure in this pass with the preset id, so a wrong value names its preset.
        SCOPED_TRACE(r.id);
        EXPECT_EQ(p.id, r.id);
        EXPECT_EQ(p.title, r.title);
        const CaptionStyle& s = p.style;
        EXPECT_EQ(s.presetID, r.id);
        EXPECT_EQ(s.grouping, r.grouping);
        EXPECT_EQ(s.animation, r.animation);
        EXPECT_EQ(s.emphasis, r.emphasis);
        EXPECT_EQ(s.fontID, r.font);
        EXPECT_EQ(s.weight, r.weight);
        // EXPECT_EQ on doubles is exact, so each preset must hold these literals as written, not a
        // value computed to be close.
        EXPECT_EQ(s.fontSize, r.size);
        EXPECT_EQ(s.uppercase, r.upper);
        EXPECT_EQ(s.strokeWidth, r.stroke);
        EXPECT_EQ(s.shadow, r.shadow);
        EXPECT_EQ(s.boxOpacity, r.box);
        EXPECT_EQ(s.position, r.position);
        // Common to all five.
        EXPECT_EQ(s.textColor, ColorRGB(1, 1, 1));
        EXPECT_EQ(s.highlightColor, ColorRGB(1, 0.84, 0.1));
        EXPECT_EQ(s.boxColor, ColorRGB(0, 0, 0));
        EXPECT_EQ(s.maxWidth, 0.86);
        EXPECT_EQ(s.lineSpacing, 0.1);
        EXPECT_EQ(s.letterSpacing, 0);
        EXPECT_EQ(s.keywordScale, 1.25);
        EXPECT_EQ(s.keywordWeight, W::bold);
        EXPECT_FALSE(s.keywordUppercase);
        EXPECT_EQ(CaptionStyle::preset(r.id), s);
    }
    // The default-constructed style equals the first preset, so a new style starts out as
    // "classic".
    EXPECT_EQ(presets.front().style, CaptionStyle{});
    // The lookup gives nothing for an id outside the five. "bold" is a weight name, not a preset
    // id.
    EXPECT_FALSE(CaptionStyle::preset("bold"));
}

TEST(CaptionStyle, EnumerationsListTheirCasesInOrder) {
    // A generic lambda that takes any case list from allCases and maps each case to its rawValue
    // string, keeping the order of the cases.
    auto names = [](auto cases) {
        std::vector<std::string> out;
        for (auto c : cases) out.emplace_back(rawValue(c));
        return out;
    };
    EXPECT_EQ(names(allCases<G>()), (std::vector<std::string>{"word", "three", "phrase"}));
    EXPECT_EQ(names(allCases<A>()), (std::vector<std::string>{"none", "pop", "rise", "fade", "flip", "zoom"}));
    EXPECT_EQ(names(allCases<E>()), (std::vector<std::string>{"none", "karaoke", "keyword"}));
    EXPECT_EQ(names(allCases<ExportAspect>()), (std::vector<std::string>{"source", "wide", "vertical", "square"}));
    // Reading a raw value is case-sensitive: "Wide" matches no case.
    EXPECT_EQ(fromRawValue<ExportAspect>("Wide"), std::nullopt);
}

TEST(CaptionStyle, JsonHasAll21MembersAndEveryOneIsRequired) {
    // Starts from a preset, then moves two members off their preset values, so the round trip
    // cannot pass by filling members from defaults.
    CaptionStyle style = *CaptionStyle::preset("word");
    style.letterSpacing = 0.05;
    style.keywordUppercase = true;
    Json json = style;
    const std::vector<std::string> members{
        "presetID",     "grouping",      "animation",       "emphasis",       "fontID",      "weight",
        "fontSize",     "uppercase",     "textColor",       "highlightColor", "strokeWidth", "shadow",
        "boxOpacity",   "boxColor",      "position",        "maxWidth",       "lineSpacing", "letterSpacing",
        "keywordScale", "keywordWeight", "keywordUppercase"};
    // All 21 members are written; none is skipped for holding a default.
    EXPECT_EQ(json.size(), members.size());
    EXPECT_EQ(json["grouping"], "word");
    EXPECT_EQ(json["weight"], "bold");
    EXPECT_EQ(json["highlightColor"], Json::parse(R"({"r": 1, "g": 0.84, "b": 0.1})"));
    // Goes through text and back, so number formatting and parsing are covered as well as the Json
    // value.
    EXPECT_EQ(Json::parse(json.dump()).get<CaptionStyle>(), style);
    // For each member, both leaving it out and setting it to null must make decoding fail.
    // decodeJSON then gives an empty result, not a style with defaults filled in.
    for (const auto& member : members) {
        Json partial = json;
        partial.erase(member);
        EXPECT_FALSE(decodeJSON<CaptionStyle>(partial)) << member;
        Json nulled = json;
        nulled[member] = nullptr;
        EXPECT_FALSE(decodeJSON<CaptionStyle>(nulled)) << member;
    }
    // Each pair puts a value of the wrong type, or an unknown enum name, into one member; every
    // one must be refused.
    const std::pair<const char*, Json> wrong[] = {
        {"grouping", "sentence"}, {"animation", "slide"}, {"emphasis", "bold"},   {"weight", "heavy"},
        {"fontSize", "64"},       {"uppercase", 1},       {"textColor", "white"}, {"keywordWeight", 700},
    };
    for (const auto& [member, value] : wrong) {
        Json bad = json;
        bad[member] = value;
        EXPECT_FALSE(decodeJSON<CaptionStyle>(bad)) << member;
    }
    // Unknown members are ignored rather than refused, so the extra "glow" decodes to the same
    // style.
    Json extra = json;
    extra["glow"] = 0.5;
    EXPECT_EQ(decodeJSON<CaptionStyle>(extra), style);
}

TEST(TitleClip, NewTitleDefaultsAndStrictJson) {
    // Only text, start and end are given; every other member takes the new-title defaults checked
    // below.
    TitleClip title("Глава", 1.5, 4);
    EXPECT_EQ(title.text, "Глава");
    EXPECT_EQ(title.start, 1.5);
    EXPECT_EQ(title.end, 4);
    EXPECT_TRUE(title.behindPerson);
    EXPECT_EQ(title.fontID, "rounded");
    EXPECT_EQ(title.weight, W::bold);
    EXPECT_EQ(title.fontSize, 0.28);
    EXPECT_EQ(title.color, ColorRGB(1, 1, 1));
    EXPECT_EQ(title.opacity, 0.95);
    EXPECT_EQ(title.position, (NormPoint{0.5, 0.3}));
    EXPECT_EQ(title.animation, A::pop);
    EXPECT_TRUE(title.uppercase);
    // Each construction draws a fresh id, so two titles with equal text and times still differ.
    EXPECT_NE(TitleClip("a", 0, 1).id, TitleClip("a", 0, 1).id);

    Json json = title;
    EXPECT_EQ(json.size(), 13u);
    EXPECT_EQ(json["id"], uuidText(title.id));
    EXPECT_EQ(json["animation"], "pop");
    EXPECT_EQ(Json::parse(json.dump()).get<TitleClip>(), title);
    for (auto it = json.begin(); it != json.end(); ++it) {
        Json partial = json;
        partial.erase(it.key());
        EXPECT_FALSE(decodeJSON<TitleClip>(partial)) << it.key();
    }
    Json badID = json;
    // This id text is refused, so the id member is checked for its form, not only for being a
    // string.
    badID["id"] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
    EXPECT_FALSE(decodeJSON<TitleClip>(badID));
    Json badAnimation = json;
    // Animation names are matched exactly, so "Pop" is refused.
    badAnimation["animation"] = "Pop";
    EXPECT_FALSE(decodeJSON<TitleClip>(badAnimation));
}
