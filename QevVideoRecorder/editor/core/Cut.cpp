/*
 * Writes a cut as a JSON object with its four members and reads one back, each member required.
 */
#include "Cut.h"

#include "settings/Profile.h"

namespace qev {

void to_json(Json& json, const Cut& cut) {
    json = Json::object();
    json["id"] = uuidText(cut.id);
    json["start"] = cut.start;
    json["end"] = cut.end;
    json["reason"] = cut.reason;
}

void from_json(const Json& json, Cut& cut) {
    using namespace json_coding;
    requireObject(json);
    Cut decoded(number(json, "start"), number(json, "end"), value<Cut::Reason>(json, "reason"),
                edit_json::uuid(json, "id"));
    // cut is assigned only after every member is read, so a throwing read leaves it unchanged.
    cut = decoded;
}

}  // namespace qev
