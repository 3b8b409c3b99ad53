#include "LowerThird.h"

#include <QFont>

namespace qev {

PlateFont LowerThird::font() const {
    if (auto found = PlateFont::withID(fontID)) return *found;
    return PlateFont::all().front();
}

int fontWeight(LowerThird::Weight weight) {
    switch (weight) {
    case LowerThird::Weight::regular: return QFont::Normal;
    case LowerThird::Weight::semibold: return QFont::DemiBold;
    case LowerThird::Weight::bold: return QFont::Bold;
    }
    return QFont::Normal;
}

void to_json(Json& json, const LowerThird& p) {
    json = Json::object();
    json["enabled"] = p.enabled;
    json["name"] = p.name;
    json["subtitle"] = p.subtitle;
    json["position"] = p.position;
    json["scale"] = p.scale;
    json["fontID"] = p.fontID;
    json["weight"] = p.weight;
    json["fontSize"] = p.fontSize;
    json["textColor"] = p.textColor;
    json["showBar"] = p.showBar;
    json["accent"] = p.accent;
    json["backgroundColor"] = p.backgroundColor;
    json["backgroundOpacity"] = p.backgroundOpacity;
    json["cornerRadius"] = p.cornerRadius;
}

void from_json(const Json& json, LowerThird& p) {
    using namespace json_coding;
    LowerThird d;
    d.enabled = boolean(json, "enabled");
    d.name = string(json, "name");
    d.subtitle = string(json, "subtitle");
    d.position = value<NormPoint>(json, "position");
    d.scale = number(json, "scale");
    d.fontID = string(json, "fontID");
    d.weight = value<LowerThird::Weight>(json, "weight");
    d.fontSize = number(json, "fontSize");
    d.textColor = value<ColorRGB>(json, "textColor");
    d.showBar = boolean(json, "showBar");
    d.accent = value<ColorRGB>(json, "accent");
    d.backgroundColor = value<ColorRGB>(json, "backgroundColor");
    d.backgroundOpacity = number(json, "backgroundOpacity");
    d.cornerRadius = number(json, "cornerRadius");
    p = std::move(d);
}

}  // namespace qev
