#include "CallLayout.h"

namespace qev {

void to_json(Json& json, const CallLayout& l) {
    json = Json::object();
    json["style"] = l.style;
    json["tileAspect"] = l.tileAspect;
    json["stageSide"] = l.stageSide;
    json["stageStrip"] = l.stageStrip;
    json["gap"] = l.gap;
    json["cornerRadius"] = l.cornerRadius;
    json["showNames"] = l.showNames;
    json["hostFirst"] = l.hostFirst;
}

void from_json(const Json& json, CallLayout& l) {
    using namespace json_coding;
    CallLayout d;
    d.style = value<CallLayout::Style>(json, "style");
    d.tileAspect = value<CallLayout::TileAspect>(json, "tileAspect");
    d.stageSide = value<CallLayout::StageSide>(json, "stageSide");
    d.stageStrip = number(json, "stageStrip");
    d.gap = number(json, "gap");
    d.cornerRadius = number(json, "cornerRadius");
    d.showNames = boolean(json, "showNames");
    d.hostFirst = boolean(json, "hostFirst");
    l = d;
}

}  // namespace qev
