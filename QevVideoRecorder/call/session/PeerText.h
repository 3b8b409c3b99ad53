#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qev::PeerText {

// A name is at most this many user-perceived characters and this many UTF-8 bytes, and each
// of its characters carries at most kMaxMarksPerCharacter combining marks and
// kMaxScalarsPerCharacter code points: a "character" of a letter and a hundred thousand marks
// would otherwise make a 40-character name of megabytes, and no roster holding it would fit a
// frame.
inline constexpr std::size_t kMaxNameCharacters = 40;
inline constexpr std::size_t kMaxNameBytes = 400;
inline constexpr std::size_t kMaxMarksPerCharacter = 4;
inline constexpr std::size_t kMaxScalarsPerCharacter = 16;
// A peer's text in one diagnostic-log line is cut to this many bytes (then "…").
inline constexpr std::size_t kMaxLogTextBytes = 200;

// A name cut to the limits above, whole characters only. Bytes that are not UTF-8 are
// replaced, so the name is always valid text. Empty stays empty.
std::string boundedName(std::string_view name);

// The name a guest goes by: "Гость" for an empty name (or one with nothing left once cut),
// else boundedName().
std::string guestName(std::string_view name);

// Text that came from a peer, fit for one diagnostic-log line: control characters (C0, DEL
// and C1) are written as \n, \r, \t or \u{XX}, and a backslash as a double one, so a peer can
// neither start a line of its own in the log nor hide text behind terminal escapes; what runs
// past kMaxLogTextBytes is cut and marked with "…".
std::string forLog(std::string_view text);

// Roster order: by Unicode scalar values after canonical composition (NFC); no locale, no case
// folding. True when `a` comes before `b`.
bool lessByScalars(std::string_view a, std::string_view b);

}  // namespace qev::PeerText
