#pragma once

#include "ColorRGB.h"
#include "JsonCoding.h"
#include "NormPoint.h"
#include "PlateFont.h"

#include <string>

namespace qev {

// The name plate. Sizes are laid out for a programme 1920 wide and scaled by `scale` times the
// programme width / 1920. The plate is drawn only when `name` is not empty.
struct LowerThird {
    // Also the weight of the editor's captions and titles.
    enum class Weight { regular, semibold, bold };

    bool enabled = false;
    std::string name;
    std::string subtitle;
    NormPoint position{0.03, 0.84};
    double scale = 1.0;
    std::string fontID = "system";
    Weight weight = Weight::semibold;
    double fontSize = 40.0;
    ColorRGB textColor{1, 1, 1};
    bool showBar = true;
    ColorRGB accent{0.19, 0.84, 0.78};
    ColorRGB backgroundColor{0, 0, 0};
    double backgroundOpacity = 0.6;
    double cornerRadius = 16.0;

    bool operator==(const LowerThird&) const = default;

    // The JSON keys with their fields, in order.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);

    // The PlateFont with id fontID; the "system" entry when none has it.
    PlateFont font() const;
};

template <>
struct EnumRawValues<LowerThird::Weight> {
    static constexpr std::array<std::string_view, 3> names{"regular", "semibold", "bold"};
};

// Qt's font weight for a stored weight (Normal, DemiBold, Bold), as PlateFont::nsFont takes it.
int fontWeight(LowerThird::Weight weight);

void to_json(Json& json, const LowerThird& plate);
void from_json(const Json& json, LowerThird& plate);

}  // namespace qev
