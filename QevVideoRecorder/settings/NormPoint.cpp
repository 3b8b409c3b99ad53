/*
 * Converts a NormPoint to and from a JSON object with the numeric keys "x" and "y".
 */
#include "NormPoint.h"

namespace qev {

void to_json(Json& json, const NormPoint& point) { json = Json{{"x", point.x}, {"y", point.y}}; }

void from_json(const Json& json, NormPoint& point) {
    using namespace json_coding;
    point = NormPoint{number(json, "x"), number(json, "y")};
}

}  // namespace qev
