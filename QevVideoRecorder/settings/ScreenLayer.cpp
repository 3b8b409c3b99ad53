#include "ScreenLayer.h"

namespace qev {

void to_json(Json& json, const ScreenLayer& layer) {
    json = Json::object();
    json["fullscreen"] = layer.fullscreen;
    json["position"] = layer.position;
    json["size"] = layer.size;
    json["rounded"] = layer.rounded;
}

void from_json(const Json& json, ScreenLayer& layer) {
    using namespace json_coding;
    ScreenLayer d;
    d.fullscreen = boolean(json, "fullscreen");
    d.position = value<NormPoint>(json, "position");
    d.size = number(json, "size");
    d.rounded = boolean(json, "rounded");
    layer = d;
}

}  // namespace qev
