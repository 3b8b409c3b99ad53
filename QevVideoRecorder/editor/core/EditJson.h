#pragma once

#include "settings/JsonCoding.h"

#include <QUuid>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// JSON pieces the edit project's stored types share: identifiers, whole-second UTC times and the
// checks that keep a saved file readable again.
namespace qev {

using Date = std::chrono::system_clock::time_point;
// QUuid's own order, worked out inline: a long transcript's mark sets are searched for every
// word, and the library's comparison works out both identifiers' variants each time. Two
// identifiers that are not null and share the variant bits compare field by field, as it does.
struct WordIDOrder {
    bool operator()(const QUuid& a, const QUuid& b) const noexcept {
        if (a.data1 == 0 || b.data1 == 0 || ((a.data4[0] ^ b.data4[0]) & 0xE0) != 0) return a < b;
        if (a.data1 != b.data1) return a.data1 < b.data1;
        if (a.data2 != b.data2) return a.data2 < b.data2;
        if (a.data3 != b.data3) return a.data3 < b.data3;
        return std::memcmp(a.data4, b.data4, sizeof a.data4) < 0;
    }
};

// A set of word identifiers (emphasis, caption breaks, joins, row breaks).
using WordIDSet = std::set<QUuid, WordIDOrder>;

namespace edit_json {

// A required member holding a UUID in its 36-character text form.
QUuid uuid(const Json& object, const char* key);
// A required member holding an integer (a number without a fraction).
std::int64_t integer(const Json& object, const char* key);

Json uuidArray(const WordIDSet& ids);
// A required array of UUID strings; repeated identifiers collapse into one.
WordIDSet uuidSet(const Json& object, const char* key);

// "2025-01-31T14:05:09Z": UTC, whole seconds (a fraction is dropped, rounding down).
std::string isoText(Date date);
// Exactly the form isoText writes; none for anything else (a fraction, an offset, a bad date).
std::optional<Date> parseISO(std::string_view text);

// Whether every number in the value is finite. NaN and infinity have no JSON form; a file
// written with them in place (as null) would never load again.
bool allNumbersFinite(const Json& value);

}  // namespace edit_json

}  // namespace qev
