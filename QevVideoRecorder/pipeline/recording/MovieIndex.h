#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qev {

// Turns a finished fragmented movie into a regular one in place, without copying its media:
// a complete index (a movie box with full sample tables) is appended at the end, then the
// first, empty movie box, every fragment header and the fragment index are renamed into free
// space. The file is then an ordinary QuickTime movie with its index at the end, as players
// and editors expect, at the cost of reading the fragment headers and writing one index
// (a few megabytes for an hour). A file it does not fully understand is left as it is (still
// a playable fragmented movie) and the reason returned in `error`.
//
// A finished movie is read back before it is kept: should a player show anything otherwise
// than it showed the fragments (in any stream, the samples shown, their order or their times),
// it is put back as it was, byte for byte, from a copy of all that finishing overwrote, kept
// beside the movie (hidden, ".NAME.undo") until then. A finish cut short by a crash leaves that
// copy; the next finish of the movie puts it back first. Both readings take libavformat's index
// of the movie as it opens it (the fragment headers before, the tables after), never a
// sample's bytes: a small part of the file, however long the recording.
//
// Thread contract: any thread; the file must be closed by its writer.
namespace MovieIndex {
bool makeRegular(const std::filesystem::path& file, std::string* error);

// Packets libavformat reads from each stream, as a player opens and demuxes the whole file;
// empty when it does not open. For tests, which read small movies.
std::vector<int64_t> packetsPerStream(const std::filesystem::path& file);

// The packets of each stream that libavformat shows from the movie's start on (not discarded
// by its edits, presented at 0 or later), each by its place in the file and its presentation
// time, in the order read; empty when it does not open. For tests, which read small movies.
std::vector<std::vector<std::pair<int64_t, int64_t>>> packetsShownPerStream(const std::filesystem::path& file);
}  // namespace MovieIndex

}  // namespace qev
