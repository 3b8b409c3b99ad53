/*
 * Computes the avatar's height as a share of a frame, and codes the style to and from JSON through
 * its single list of keys.
 */
#include "AvatarStyle.h"

namespace qev {

double AvatarStyle::normalizedHeight(double frameWidth, double frameHeight) const {
    // Written so that a NaN counts as not positive.
    if (!(frameWidth > 0) || !(frameHeight > 0)) return size;
    double side = frameWidth * size;
    if (shape == Shape::circle) return side / frameHeight;
    // 9 * 0.0625 is 9/16, the height of a 16:9 box; on 1920x1080 with size 0.26, a side of 499.2
    // gives 280.8 / 1080 = 0.26.
    return side * 9 * 0.0625 / frameHeight;
}

template <class Self, class Field>
void AvatarStyle::fields(Self& self, Field&& field) {
    field("position", self.position);
    field("shape", self.shape);
    field("size", self.size);
}

void to_json(Json& json, const AvatarStyle& value) { json_coding::encodeFields(json, value); }

void from_json(const Json& json, AvatarStyle& value) { json_coding::decodeFields(json, value); }

}  // namespace qev
