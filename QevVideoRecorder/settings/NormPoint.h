#pragma once

#include "JsonCoding.h"

namespace qev {

// A point as fractions of the programme picture: origin at the top-left corner, y growing
// downwards, (0.5, 0.5) the centre. Where a look places a box, this is the box's top-left corner.
// Not clamped: the studio's overlay geometry keeps positions in range.
struct NormPoint {
    double x = 0;
    double y = 0;

    bool operator==(const NormPoint&) const = default;
};

void to_json(Json& json, const NormPoint& point);
void from_json(const Json& json, NormPoint& point);

}  // namespace qev
