/*
 * Converts a TitleClip to and from JSON, writing all of its members under their own names and
 * reading each of them back through the json_coding helpers.
 */
#include "TitleClip.h"

#include "settings/Profile.h"

namespace qev {

void to_json(Json& json, const TitleClip& title) {
    json = Json::object();
    json["id"] = uuidText(title.id);
    json["text"] = title.text;
    json["start"] = title.start;
    json["end"] = title.end;
    json["behindPerson"] = title.behindPerson;
    json["fontID"] = title.fontID;
    json["weight"] = title.weight;
    json["fontSize"] = title.fontSize;
    json["color"] = title.color;
    json["opacity"] = title.opacity;
    json["position"] = title.position;
    json["animation"] = title.animation;
    json["uppercase"] = title.uppercase;
}

void from_json(const Json& json, TitleClip& title) {
    using namespace json_coding;
    requireObject(json);
    // Reading into a fresh clip and moving it in only at the end leaves `title` as it was if a
    // read throws partway.
    TitleClip d;
    // The id is stored as text by uuidText, so it is read back through edit_json::uuid.
    d.id = edit_json::uuid(json, "id");
    read(json, "text", d.text);
    read(json, "start", d.start);
    read(json, "end", d.end);
    read(json, "behindPerson", d.behindPerson);
    read(json, "fontID", d.fontID);
    read(json, "weight", d.weight);
    read(json, "fontSize", d.fontSize);
    read(json, "color", d.color);
    read(json, "opacity", d.opacity);
    read(json, "position", d.position);
    read(json, "animation", d.animation);
    read(json, "uppercase", d.uppercase);
    title = std::move(d);
}

}  // namespace qev
