#pragma once

#include <string>
#include <string_view>

namespace qev::PeerText {

// The name a guest goes by: "Гость" for an empty name, else its first 40 user-perceived
// characters. Bytes that are not UTF-8 are replaced, so the name is always valid text.
std::string guestName(std::string_view name);

// Text that came from a peer, fit for one diagnostic-log line: control characters (C0, DEL
// and C1) are written as \n, \r, \t or \u{XX}, and a backslash as a double one, so a peer can
// neither start a line of its own in the log nor hide text behind terminal escapes.
std::string forLog(std::string_view text);

// Roster order: by Unicode scalar values after canonical composition (NFC); no locale, no case
// folding. True when `a` comes before `b`.
bool lessByScalars(std::string_view a, std::string_view b);

}  // namespace qev::PeerText
