#pragma once

#include "JsonCoding.h"

class QColor;

namespace qev {

// An sRGB colour of a stored look. Components are nominally 0 to 1 but never clamped; there is
// no alpha (looks that need opacity have a field of their own).
struct ColorRGB {
    double r = 0;
    double g = 0;
    double b = 0;

    ColorRGB() = default;
    ColorRGB(double red, double green, double blue) : r(red), g(green), b(blue) {}
    // The choice of a colour picker: converted to sRGB, alpha dropped; a colour that does not
    // convert (an invalid QColor) gives black.
    explicit ColorRGB(const QColor& color);

    // The same components as a Qt colour (extended-range when outside 0 to 1), opaque.
    QColor qColor() const;

    bool operator==(const ColorRGB&) const = default;
};

void to_json(Json& json, const ColorRGB& color);
void from_json(const Json& json, ColorRGB& color);

}  // namespace qev
