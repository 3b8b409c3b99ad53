/*
 * Reads and writes the JSON pieces the edit project's stored types share: UUID members, integers,
 * sets of word identifiers and whole-second UTC times, and checks a value for non-finite numbers.
 * Each member reader fetches a required key through json_coding and throws JsonDecodeError naming
 * that key when the value has the wrong form; parseISO answers none instead of throwing.
 */
#include "EditJson.h"

#include "settings/Profile.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace qev::edit_json {

using namespace json_coding;

QUuid uuid(const Json& object, const char* key) {
    auto text = string(object, key);
    auto id = parseUUID(text);
    if (!id) throw JsonDecodeError(std::string("key \"") + key + "\": \"" + text + "\" is not a UUID");
    return *id;
}

// Tries the stored kinds in turn: an unsigned value above the int64 maximum is refused, any other
// integer is returned, and a float only when whole; anything else throws.
std::int64_t integer(const Json& object, const char* key) {
    const Json& item = required(object, key);
    // Past 2^63 a stored integer has no 64-bit signed value; it must not wrap to a negative one.
    if (item.is_number_unsigned() &&
        item.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        throw JsonDecodeError(std::string("key \"") + key + "\": an integer too large");
    if (item.is_number_integer()) return item.get<std::int64_t>();
    if (item.is_number_float()) {
        double value = item.get<double>();
        // Whole numbers written with a fraction part (1.0) are still integers.
        if (std::isfinite(value) && value == std::trunc(value) && value >= -9.2e18 && value <= 9.2e18) {
            // The ±9.2e18 bound lies just inside the int64 range of about ±9.22e18, so this cast
            // cannot overflow; 3.0 gives 3, while 3.5 falls through to the error.
            return static_cast<std::int64_t>(value);
        }
    }
    throw JsonDecodeError(std::string("key \"") + key + "\": expected an integer, found " + item.type_name());
}

Json uuidArray(const WordIDSet& ids) {
    Json array = Json::array();
    // A set iterates in WordIDOrder, so the same set always writes the same array.
    for (const auto& id : ids) array.push_back(uuidText(id));
    return array;
}

// One element that is not a UUID string rejects the whole array; an empty array gives an empty
// set.
WordIDSet uuidSet(const Json& object, const char* key) {
    const Json& item = required(object, key);
    if (!item.is_array()) throw JsonDecodeError(std::string("key \"") + key + "\": expected an array");
    WordIDSet ids;
    for (const auto& element : item) {
        if (!element.is_string()) throw JsonDecodeError(std::string("key \"") + key + "\": an element is no string");
        auto id = parseUUID(element.get_ref<const std::string&>());
        if (!id) throw JsonDecodeError(std::string("key \"") + key + "\": an element is no UUID");
        ids.insert(*id);
    }
    return ids;
}

std::string isoText(Date date) {
    using namespace std::chrono;
    auto secs = floor<seconds>(date);
    // The day is floored too, so secs - day lies within one day and the hour, minute and second
    // fields stay in range.
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss<seconds> time{secs - day};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()));
    return buffer;
}

std::optional<Date> parseISO(std::string_view text) {
    using namespace std::chrono;
    // yyyy-MM-ddTHH:mm:ssZ
    if (text.size() != 20) return std::nullopt;
    // Reads count digits from at, none at the first non-digit; no field is longer than four
    // digits, so value fits in an int.
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
         s = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    year_month_day ymd{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
    // ok() refuses dates such as 2025-02-30 or a month of 13; a second of 60 is refused as well.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    // A point in time counts nanoseconds in 64 bits (about 1678 to 2261): a date outside that
    // range has no value here, and reads like any other time that is no time.
    const sys_seconds at = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
    const auto latest = duration_cast<seconds>(system_clock::duration::max());
    const auto earliest = duration_cast<seconds>(system_clock::duration::min());
    if (at.time_since_epoch() > latest || at.time_since_epoch() < earliest) return std::nullopt;
    return time_point_cast<system_clock::duration>(at);
}

// Only floats can be non-finite; objects and arrays are walked recursively, and strings, integers,
// booleans and null pass.
bool allNumbersFinite(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_float: return std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
        for (const auto& element : value) {
            if (!allNumbersFinite(element)) return false;
        }
        return true;
    default: return true;
    }
}

}  // namespace qev::edit_json
