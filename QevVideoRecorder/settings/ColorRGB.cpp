/*
 * Converts between ColorRGB and QColor, and codes the colour as a JSON object of three required
 * numbers r, g and b.
 */
#include "ColorRGB.h"

#include <QColor>

namespace qev {

ColorRGB::ColorRGB(const QColor& color) {
    if (!color.isValid()) return;
    // Extended-range colours are already sRGB and keep components outside 0 to 1.
    QColor srgb = color.spec() == QColor::ExtendedRgb ? color : color.toRgb();
    if (!srgb.isValid()) return;
    r = srgb.redF();
    g = srgb.greenF();
    b = srgb.blueF();
}

// fromRgbF takes floats, so each stored double is narrowed and can lose precision on the way out.
QColor ColorRGB::qColor() const { return QColor::fromRgbF(float(r), float(g), float(b)); }

void to_json(Json& json, const ColorRGB& color) { json = Json{{"r", color.r}, {"g", color.g}, {"b", color.b}}; }

void from_json(const Json& json, ColorRGB& color) {
    using namespace json_coding;
    color = ColorRGB(number(json, "r"), number(json, "g"), number(json, "b"));
}

}  // namespace qev
