#pragma once

#include "ColorFilter.h"
#include "ColorRGB.h"
#include "JsonCoding.h"

#include <optional>
#include <string>

namespace qev {

// The stored look of the camera picture: the programme's shape and how the camera fills it, the
// camera's mounting, the background behind the person, mirroring, zoom, spotlight, four colour
// adjustments and a colour look. Nothing is clamped here; the editing controls hold the ranges.
struct CameraEffects {
    enum class Aspect { wide, vertical, square, portrait };  // 16:9, 9:16, 1:1, 4:5
    enum class Fill { crop, fit };
    enum class Orientation { landscape, portraitLeft, portraitRight };
    enum class Background { none, blur, color, image };

    Aspect aspect = Aspect::wide;
    Fill fill = Fill::crop;
    double framingOffset = 0;
    Orientation orientation = Orientation::landscape;
    Background background = Background::none;
    double blurAmount = 0.6;
    bool accurateMask = false;
    ColorRGB backgroundColor{0.08, 0.08, 0.1};
    std::optional<std::string> backgroundImagePath;
    bool mirror = false;
    double zoom = 1.0;
    double spotlight = 0;
    double brightness = 0;
    double contrast = 0;
    double saturation = 0;
    double temperature = 0;
    std::string filterID = "none";
    double filterIntensity = 1.0;
    std::optional<std::string> filterLUTPath;

    bool operator==(const CameraEffects&) const = default;

    // The JSON keys with their fields, in order.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);

    // True when the camera picture is left exactly as delivered, so all processing can be skipped.
    bool isIdentity() const;
    // The colour look that filterID selects: the imported look when filterID is "lut:" followed
    // by exactly filterLUTPath, else the built-in look with that id, else "none".
    ColorFilter filter() const;
};

template <>
struct EnumRawValues<CameraEffects::Aspect> {
    static constexpr std::array<std::string_view, 4> names{"wide", "vertical", "square", "portrait"};
};
template <>
struct EnumRawValues<CameraEffects::Fill> {
    static constexpr std::array<std::string_view, 2> names{"crop", "fit"};
};
template <>
struct EnumRawValues<CameraEffects::Orientation> {
    static constexpr std::array<std::string_view, 3> names{"landscape", "portraitLeft", "portraitRight"};
};
template <>
struct EnumRawValues<CameraEffects::Background> {
    static constexpr std::array<std::string_view, 4> names{"none", "blur", "color", "image"};
};

void to_json(Json& json, const CameraEffects& effects);
void from_json(const Json& json, CameraEffects& effects);

}  // namespace qev
