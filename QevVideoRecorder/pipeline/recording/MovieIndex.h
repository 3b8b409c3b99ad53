#pragma once

#include <filesystem>
#include <string>

namespace qev {

// Turns a finished fragmented movie into a regular one in place, without copying its media:
// a complete index (a movie box with full sample tables) is appended at the end, then the
// first, empty movie box, every fragment header and the fragment index are renamed into free
// space. The file is then an ordinary QuickTime movie with its index at the end, as players
// and editors expect, at the cost of reading the fragment headers and writing one index
// (a few megabytes for an hour). A file it does not fully understand is left as it is (still
// a playable fragmented movie) and the reason returned in `error`.
//
// Thread contract: any thread; the file must be closed by its writer.
namespace MovieIndex {
bool makeRegular(const std::filesystem::path& file, std::string* error);
}

}  // namespace qev
