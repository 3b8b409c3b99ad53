#include "Word.h"

#include "settings/Profile.h"

namespace qev {

void to_json(Json& json, const Word& word) {
    json = Json::object();
    json["id"] = uuidText(word.id);
    json["text"] = word.text;
    json["start"] = word.start;
    json["end"] = word.end;
    json["confidence"] = word.confidence;
}

void from_json(const Json& json, Word& word) {
    using namespace json_coding;
    requireObject(json);
    Word decoded(string(json, "text"), number(json, "start"), number(json, "end"), number(json, "confidence"),
                 edit_json::uuid(json, "id"));
    word = std::move(decoded);
}

}  // namespace qev
