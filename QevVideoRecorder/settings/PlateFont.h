#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QFont;

namespace qev {

// One entry of the fixed list of fonts offered for name plates, captions and titles. Looks store
// only the `id` and resolve it through `all()`, so the ids never change. Each entry names a family
// that Debian ships (tools/install-deps installs them) and its title is that family's name.
struct PlateFont {
    std::string id;
    std::string title;
    // None: the interface font. "rounded", "serif", "mono": the interface font's rounded, serif
    // or monospaced design. Anything else: a font family name.
    std::optional<std::string> family;

    bool operator==(const PlateFont&) const = default;

    // The ten entries, in picker order. Built once; safe to touch first from any thread.
    static const std::vector<PlateFont>& all();
    // The first entry with this id; none when no entry has it (the caller decides the fallback).
    static std::optional<PlateFont> withID(std::string_view id);

    // The family that stands for the interface font, and those for its three designs.
    static const char* const interfaceFamily;
    static std::optional<std::string> designFamily(std::string_view design);

    // Weights are Qt's numeric font weights (QFont::Normal 400, DemiBold 600, Bold 700, ...).
    // What is asked of the font matcher for a named family: the bold trait from semibold on, and
    // a weight on a 0-15 scale: 9 for exactly bold, 7 for exactly semibold, 5 for anything else.
    struct FamilyRequest {
        bool boldTrait = false;
        int scaleWeight = 5;
        bool operator==(const FamilyRequest&) const = default;
    };
    static FamilyRequest familyRequest(int weight);

    // The concrete font of this entry at `size` pixels and `weight`. Never fails: a design or
    // family that is not installed gives the interface font of that size and weight. Checking
    // which families are installed needs the QGuiApplication (as all text drawing does); without
    // one the family is used as named.
    QFont nsFont(double size, int weight) const;
};

}  // namespace qev
