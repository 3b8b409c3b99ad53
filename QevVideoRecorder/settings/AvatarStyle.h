#pragma once

#include "JsonCoding.h"
#include "NormPoint.h"

namespace qev {

// The camera bubble of the picture-in-picture scene: top-left corner, outline and width as a
// fraction of the programme width.
struct AvatarStyle {
    enum class Shape { circle, rounded, rect };
    // The corners of the programme frame, for the studio's overlay snapping; not stored.
    enum class Corner { topLeft, topRight, bottomLeft, bottomRight };

    NormPoint position{0.71, 0.71};
    Shape shape = Shape::rounded;
    double size = 0.26;

    bool operator==(const AvatarStyle&) const = default;

    // The JSON keys with their fields, in order.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);

    // The avatar's height as a fraction of a frame's height (a circle is as high as wide, the
    // boxes are 16:9). A frame without a positive width and height gives `size` unchanged.
    double normalizedHeight(double frameWidth, double frameHeight) const;
};

template <>
struct EnumRawValues<AvatarStyle::Shape> {
    static constexpr std::array<std::string_view, 3> names{"circle", "rounded", "rect"};
};
template <>
struct EnumRawValues<AvatarStyle::Corner> {
    static constexpr std::array<std::string_view, 4> names{"topLeft", "topRight", "bottomLeft", "bottomRight"};
};

void to_json(Json& json, const AvatarStyle& avatar);
void from_json(const Json& json, AvatarStyle& avatar);

}  // namespace qev
