#pragma once

#include "call/transport/Utf8.h"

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

// A name cut to the limits above, whole characters only. Bytes that are not UTF-8 are
// replaced, so the name is always valid text. Empty stays empty.
std::string boundedName(std::string_view name);

// The name a guest goes by: "Гость" for an empty name (or one with nothing left once cut),
// else boundedName().
std::string guestName(std::string_view name);

// Text that came from a peer, fit for one diagnostic-log line (qev::forLog, which the
// connection's own lines use too): control characters escaped, cut to qev::kMaxLogTextBytes.
inline std::string forLog(std::string_view text) { return qev::forLog(text); }

// Roster order: by Unicode scalar values after canonical composition (NFC); no locale, no case
// folding. True when `a` comes before `b`.
bool lessByScalars(std::string_view a, std::string_view b);

}  // namespace qev::PeerText
