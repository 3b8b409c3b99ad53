#include "Watermark.h"

namespace qev {

void to_json(Json& json, const Watermark& logo) {
    json = Json::object();
    json["enabled"] = logo.enabled;
    json_coding::putOptional(json, "imagePath", logo.imagePath);
    json["position"] = logo.position;
    json["size"] = logo.size;
    json["opacity"] = logo.opacity;
}

void from_json(const Json& json, Watermark& logo) {
    using namespace json_coding;
    Watermark d;
    d.enabled = boolean(json, "enabled");
    d.imagePath = optionalString(json, "imagePath");
    d.position = value<NormPoint>(json, "position");
    d.size = number(json, "size");
    d.opacity = number(json, "opacity");
    logo = std::move(d);
}

}  // namespace qev
