#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Limits on JSON text read from outside: from a peer, or from the user defaults, which the user
// or another program may have edited. Nothing this system writes nests deeper than a handful of
// levels; deeper text is refused before any value is built, so that no recursive walk over a
// value (copying, merging, comparing, writing) can run out of stack.
namespace qev::json_text {

// Levels of arrays and objects, the outermost one included.
inline constexpr int kMaxDepth = 32;

// Why `text` is refused before it is parsed, or none: a zero byte (the JSON reader takes one for
// the end of its input, so "{...}" followed by a zero byte and anything would read as "{...}";
// raw zero bytes are never valid JSON), nesting deeper than kMaxDepth, or more than
// `maxSeparators` commas and colons outside strings.
std::optional<std::string> refusal(std::string_view text, size_t maxSeparators = SIZE_MAX);

// One JSON value parsed from `text`; none when refused above or not valid JSON.
std::optional<nlohmann::json> parse(std::string_view text);

// Whether `value` nests deeper than kMaxDepth; found without recursion.
bool tooDeep(const nlohmann::json& value);

}  // namespace qev::json_text
