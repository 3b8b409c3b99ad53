#pragma once

#include "JsonCoding.h"
#include "NormPoint.h"

namespace qev {

// Placement of the screen picture in the screen and pip scenes. Full screen fits the picture
// into the whole programme and ignores the box; otherwise the box's top-left corner is
// `position` and its width `size` of the programme width, the height following the picture.
struct ScreenLayer {
    bool fullscreen = true;
    NormPoint position{0.05, 0.08};
    double size = 0.62;
    bool rounded = true;

    bool operator==(const ScreenLayer&) const = default;

    // The JSON keys with their fields, in order.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
};

void to_json(Json& json, const ScreenLayer& layer);
void from_json(const Json& json, ScreenLayer& layer);

}  // namespace qev
