#pragma once

#include "platform/JsonText.h"

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// JSON coding shared by every stored settings type. The stored forms are users' saved set-ups,
// so the decoders are strict: a required key that is missing or null, a value of the wrong JSON
// type or an enumeration string that is not one of its raw values fails the whole value.
// Keys a type does not know are ignored; optional fields are left out when unset.
// Tolerance for old or partial stored settings comes only from mergeJSON() over the defaults.

namespace qev {

using Json = nlohmann::json;

// Thrown by the strict decoders; the message names the key path and what was wrong.
class JsonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raw strings of an enumeration, in declaration order (which is also picker order).
// Specialise with `static constexpr std::array<std::string_view, N> names{...};` for an
// `enum class` whose cases are 0 ... N-1 in that order.
template <class E>
struct EnumRawValues;

template <class E>
concept RawValueEnum = std::is_enum_v<E> && requires {
    EnumRawValues<E>::names;
};

template <RawValueEnum E>
constexpr std::size_t caseCount() {
    return EnumRawValues<E>::names.size();
}

template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
    auto index = static_cast<std::size_t>(value);
    return index < caseCount<E>() ? EnumRawValues<E>::names[index] : std::string_view{};
}

// Exact, case-sensitive parse of a raw value; none for any other string.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < caseCount<E>(); ++i) {
        if (EnumRawValues<E>::names[i] == raw) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Every case in declaration order.
template <RawValueEnum E>
constexpr std::array<E, caseCount<E>()> allCases() {
    std::array<E, caseCount<E>()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
    return cases;
}

// Enumerations travel as their raw strings.
template <RawValueEnum E>
void to_json(Json& json, E value) {
    json = std::string(rawValue(value));
}

template <RawValueEnum E>
void from_json(const Json& json, E& value) {
    if (!json.is_string()) throw JsonDecodeError("expected a string, found " + std::string(json.type_name()));
    auto parsed = fromRawValue<E>(json.get_ref<const std::string&>());
    if (!parsed) throw JsonDecodeError("\"" + json.get<std::string>() + "\" is not a valid value");
    value = *parsed;
}

// Overlays `overlay` on `base`: keys present on both sides whose values are both objects are
// merged recursively; every other key of the overlay replaces the base's value whole (arrays,
// strings, numbers, booleans, null); keys only in the base keep the base's value.
// Non-object arguments: the overlay replaces the base.
Json mergeJSON(const Json& base, const Json& overlay);

// Decodes with the strict decoder of T; none on any failure.
template <class T>
std::optional<T> decodeJSON(const Json& json) noexcept {
    try {
        return json.get<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Lays `stored` over the JSON of `defaults` (mergeJSON) and decodes the result strictly, so
// keys missing from old or partial stored values take the defaults' values. A stored value that
// is not an object, or that does not decode, gives `defaults` in full: never half applied. So
// does one nested deeper than json_text::kMaxDepth, which the recursive merge must not walk.
template <class T>
T decodeOverDefaults(const Json& stored, const T& defaults = T{}) noexcept {
    try {
        if (!stored.is_object() || json_text::tooDeep(stored)) return defaults;
        Json base = defaults;
        return mergeJSON(base, stored).template get<T>();
    } catch (const std::exception&) {
        return defaults;
    }
}

// Building blocks of the strict decoders. Each takes the enclosing JSON value (which must be an
// object) and a key, and throws JsonDecodeError naming the key on any failure.
namespace json_coding {

void requireObject(const Json& json);
// The value under `key`; fails when the key is missing or null.
const Json& required(const Json& object, const char* key);
double number(const Json& object, const char* key);
bool boolean(const Json& object, const char* key);
std::string string(const Json& object, const char* key);
// Absent or null: none; otherwise it must be a string.
std::optional<std::string> optionalString(const Json& object, const char* key);
// Writes the key only when a value is set.
void putOptional(Json& object, const char* key, const std::optional<std::string>& value);

[[noreturn]] void rethrowUnder(const char* key, const std::exception& error);

// A nested value (object or enumeration) decoded with its own strict decoder.
template <class T>
T value(const Json& object, const char* key) {
    const Json& item = required(object, key);
    try {
        return item.get<T>();
    } catch (const std::exception& error) {
        rethrowUnder(key, error);
    }
}

// One field of a stored type, read or written by its C++ type: numbers, Bools and strings are
// required; an optional string may be absent or null and is left out when unset; enumerations
// and nested types use their own strict coders.
inline void read(const Json& object, const char* key, double& field) { field = number(object, key); }
inline void read(const Json& object, const char* key, bool& field) { field = boolean(object, key); }
inline void read(const Json& object, const char* key, std::string& field) { field = string(object, key); }
inline void read(const Json& object, const char* key, std::optional<std::string>& field) {
    field = optionalString(object, key);
}
template <class T>
void read(const Json& object, const char* key, T& field) {
    field = value<T>(object, key);
}

template <class T>
void write(Json& object, const char* key, const T& field) {
    object[key] = field;
}
inline void write(Json& object, const char* key, const std::optional<std::string>& field) {
    putOptional(object, key, field);
}

// Coders for a type that lists its keys once, in order, as
// `template <class Self, class Field> static void fields(Self& self, Field&& field)`
// calling `field("key", self.member)` for each member.
template <class T>
void encodeFields(Json& json, const T& value) {
    json = Json::object();
    T::fields(value, [&json](const char* key, const auto& field) { write(json, key, field); });
}

template <class T>
void decodeFields(const Json& json, T& value) {
    requireObject(json);
    T decoded;
    T::fields(decoded, [&json](const char* key, auto& field) { read(json, key, field); });
    value = std::move(decoded);
}

}  // namespace json_coding

}  // namespace qev
