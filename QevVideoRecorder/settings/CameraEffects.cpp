#include "CameraEffects.h"

namespace qev {

bool CameraEffects::isIdentity() const {
    if (background != Background::none) return false;
    if (mirror) return false;
    // Written so that a NaN fails the test.
    if (!(zoom <= 1.01)) return false;
    if (!(spotlight <= 0.01)) return false;
    if (orientation != Orientation::landscape) return false;
    if (aspect != Aspect::wide) return false;
    if (!(brightness == 0 && contrast == 0 && saturation == 0 && temperature == 0)) return false;
    return filterID == "none";
}

ColorFilter CameraEffects::filter() const {
    if (filterLUTPath && filterID == "lut:" + *filterLUTPath) return ColorFilter::imported(*filterLUTPath);
    for (const auto& look : ColorFilter::builtIn()) {
        if (look.id == filterID) return look;
    }
    return ColorFilter::none();
}

void to_json(Json& json, const CameraEffects& e) {
    json = Json::object();
    json["aspect"] = e.aspect;
    json["fill"] = e.fill;
    json["framingOffset"] = e.framingOffset;
    json["orientation"] = e.orientation;
    json["background"] = e.background;
    json["blurAmount"] = e.blurAmount;
    json["accurateMask"] = e.accurateMask;
    json["backgroundColor"] = e.backgroundColor;
    json_coding::putOptional(json, "backgroundImagePath", e.backgroundImagePath);
    json["mirror"] = e.mirror;
    json["zoom"] = e.zoom;
    json["spotlight"] = e.spotlight;
    json["brightness"] = e.brightness;
    json["contrast"] = e.contrast;
    json["saturation"] = e.saturation;
    json["temperature"] = e.temperature;
    json["filterID"] = e.filterID;
    json["filterIntensity"] = e.filterIntensity;
    json_coding::putOptional(json, "filterLUTPath", e.filterLUTPath);
}

void from_json(const Json& json, CameraEffects& e) {
    using namespace json_coding;
    CameraEffects d;
    d.aspect = value<CameraEffects::Aspect>(json, "aspect");
    d.fill = value<CameraEffects::Fill>(json, "fill");
    d.framingOffset = number(json, "framingOffset");
    d.orientation = value<CameraEffects::Orientation>(json, "orientation");
    d.background = value<CameraEffects::Background>(json, "background");
    d.blurAmount = number(json, "blurAmount");
    d.accurateMask = boolean(json, "accurateMask");
    d.backgroundColor = value<ColorRGB>(json, "backgroundColor");
    d.backgroundImagePath = optionalString(json, "backgroundImagePath");
    d.mirror = boolean(json, "mirror");
    d.zoom = number(json, "zoom");
    d.spotlight = number(json, "spotlight");
    d.brightness = number(json, "brightness");
    d.contrast = number(json, "contrast");
    d.saturation = number(json, "saturation");
    d.temperature = number(json, "temperature");
    d.filterID = string(json, "filterID");
    d.filterIntensity = number(json, "filterIntensity");
    d.filterLUTPath = optionalString(json, "filterLUTPath");
    e = std::move(d);
}

}  // namespace qev
