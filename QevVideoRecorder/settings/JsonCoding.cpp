/*
 * Implements the merge over defaults and the strict per-key readers that the field coders call.
 * Each reader checks that the enclosing value is an object, finds the key and checks its JSON type
 * before converting, so nlohmann's lenient conversions never run on a wrong type.
 */
#include "JsonCoding.h"

namespace qev {

Json mergeJSON(const Json& base, const Json& overlay) {
    if (!base.is_object() || !overlay.is_object()) return overlay;
    Json merged = base;
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        auto existing = merged.find(it.key());
        // Base {"a":{"x":1,"y":2}} with overlay {"a":{"y":3},"b":[1]} gives
        // {"a":{"x":1,"y":3},"b":[1]}.
        if (existing != merged.end() && existing->is_object() && it->is_object()) {
            *existing = mergeJSON(*existing, *it);
        } else {
            // An explicit null in the overlay also lands here and replaces the base's value, so a
            // required key set to null is still rejected by the strict decoder later.
            merged[it.key()] = *it;
        }
    }
    return merged;
}

namespace json_coding {

void requireObject(const Json& json) {
    if (!json.is_object()) throw JsonDecodeError("expected an object, found " + std::string(json.type_name()));
}

const Json& required(const Json& object, const char* key) {
    requireObject(object);
    auto it = object.find(key);
    if (it == object.end()) throw JsonDecodeError(std::string("missing key \"") + key + "\"");
    if (it->is_null()) throw JsonDecodeError(std::string("null in required key \"") + key + "\"");
    return *it;
}

namespace {

[[noreturn]] void mismatch(const char* key, const char* expected, const Json& found) {
    throw JsonDecodeError(std::string("key \"") + key + "\": expected " + expected + ", found " + found.type_name());
}

}  // namespace

double number(const Json& object, const char* key) {
    const Json& item = required(object, key);
    // JSON booleans are not numbers, whatever the JSON library would convert.
    if (!item.is_number()) mismatch(key, "a number", item);
    return item.get<double>();
}

bool boolean(const Json& object, const char* key) {
    const Json& item = required(object, key);
    if (!item.is_boolean()) mismatch(key, "a boolean", item);
    return item.get<bool>();
}

std::string string(const Json& object, const char* key) {
    const Json& item = required(object, key);
    if (!item.is_string()) mismatch(key, "a string", item);
    return item.get<std::string>();
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
    requireObject(object);
    auto it = object.find(key);
    // Absent and null read alike, matching putOptional, which omits the key rather than writing
    // null.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) mismatch(key, "a string", *it);
    return it->get<std::string>();
}

void putOptional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

void rethrowUnder(const char* key, const std::exception& error) {
    // Wrapping nests the key path: a bad colour component reads as key "textColor": key "r":
    // expected a number, found string.
    throw JsonDecodeError(std::string("key \"") + key + "\": " + error.what());
}

}  // namespace json_coding

}  // namespace qev
