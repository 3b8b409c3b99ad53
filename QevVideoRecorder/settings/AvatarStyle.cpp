#include "AvatarStyle.h"

namespace qev {

double AvatarStyle::normalizedHeight(double frameWidth, double frameHeight) const {
    // Written so that a NaN counts as not positive.
    if (!(frameWidth > 0) || !(frameHeight > 0)) return size;
    double side = frameWidth * size;
    if (shape == Shape::circle) return side / frameHeight;
    return side * 9 * 0.0625 / frameHeight;
}

void to_json(Json& json, const AvatarStyle& avatar) {
    json = Json::object();
    json["position"] = avatar.position;
    json["shape"] = avatar.shape;
    json["size"] = avatar.size;
}

void from_json(const Json& json, AvatarStyle& avatar) {
    using namespace json_coding;
    AvatarStyle decoded;
    decoded.position = value<NormPoint>(json, "position");
    decoded.shape = value<AvatarStyle::Shape>(json, "shape");
    decoded.size = number(json, "size");
    avatar = decoded;
}

}  // namespace qev
