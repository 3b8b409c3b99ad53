#pragma once

#include "JsonCoding.h"

namespace qev {

// How the call tiles are arranged in the grid and call-stage scenes. Sizes are fractions of the
// programme width (the strip: of the width for a side strip, of the height for a top or bottom
// one). The compositor holds stageStrip within 0.1 to 0.5 when drawing; the stored value is kept.
struct CallLayout {
    enum class Style { grid, spotlight, row };
    enum class TileAspect { wide, portrait, square };  // 16:9, 9:16, 1:1
    enum class StageSide { right, left, bottom, top };

    Style style = Style::grid;
    TileAspect tileAspect = TileAspect::wide;
    StageSide stageSide = StageSide::right;
    double stageStrip = 0.22;
    double gap = 0.012;
    double cornerRadius = 0.012;
    bool showNames = true;
    bool hostFirst = true;  // carried with the layout; not used for drawing

    bool operator==(const CallLayout&) const = default;

    // The JSON keys with their fields, in order.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
};

// A strip beside the stage (right or left) stacks its tiles in one column; one above or below
// puts them side by side.
constexpr bool isVertical(CallLayout::StageSide side) {
    return side == CallLayout::StageSide::right || side == CallLayout::StageSide::left;
}

template <>
struct EnumRawValues<CallLayout::Style> {
    static constexpr std::array<std::string_view, 3> names{"grid", "spotlight", "row"};
};
template <>
struct EnumRawValues<CallLayout::TileAspect> {
    static constexpr std::array<std::string_view, 3> names{"wide", "portrait", "square"};
};
template <>
struct EnumRawValues<CallLayout::StageSide> {
    static constexpr std::array<std::string_view, 4> names{"right", "left", "bottom", "top"};
};

void to_json(Json& json, const CallLayout& layout);
void from_json(const Json& json, CallLayout& layout);

}  // namespace qev
