#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qev {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// A peer's text in one diagnostic-log line is cut to this many bytes (then "…").
inline constexpr std::size_t kMaxLogTextBytes = 200;

// Text that came from a peer, fit for one diagnostic-log line: control characters (C0, DEL
// and C1, and the line and paragraph separators) are written as \n, \r, \t or \u{XX}, and a
// backslash as a double one, so a peer can neither start a line of its own in the log nor hide
// text behind terminal escapes; bytes that are not UTF-8 are replaced; what runs past
// kMaxLogTextBytes is cut, at whole characters and escapes, and marked with "…".
std::string forLog(std::string_view text);

}  // namespace qev
