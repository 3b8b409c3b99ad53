/*
 * Makes random word identifiers and converts a Word to and from a JSON object of its five members.
 */
#include "Word.h"

#include "settings/Profile.h"

#include <QRandomGenerator>

#include <array>
#include <cstring>

namespace qev {

QUuid newWordID() {
    std::array<quint32, 4> bits;
    QRandomGenerator::global()->fillRange(bits.data(), bits.size());
    QUuid id;
    id.data1 = bits[0];
    // The low half of bits[1] fills data2; its high half feeds data3, whose top four bits are
    // overwritten by the version.
    id.data2 = ushort(bits[1]);
    // Version 4 (random) and the DCE variant, as QUuid::createUuid() marks them.
    id.data3 = ushort(((bits[1] >> 16) & 0x0FFF) | 0x4000);
    std::memcpy(id.data4, &bits[2], sizeof id.data4);
    id.data4[0] = uchar((id.data4[0] & 0x3F) | 0x80);
    return id;
}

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
    // All members are read before `word` is touched, so a failing read leaves it unchanged.
    Word decoded(string(json, "text"), number(json, "start"), number(json, "end"), number(json, "confidence"),
                 edit_json::uuid(json, "id"));
    word = std::move(decoded);
}

}  // namespace qev
