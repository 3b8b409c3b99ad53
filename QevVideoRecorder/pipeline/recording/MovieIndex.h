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
// beside the movie (hidden, ".NAME.undo", owner-only) until then. Both readings take
// libavformat's index of the movie as it opens it (the fragment headers before, the tables
// after), never a sample's bytes: a small part of the file, however long the recording. The
// copy names the movie it was made for. A finish cut short by a crash leaves it; the next finish
// of the movie, or finishInterrupted after a restart, puts the movie back first. A copy that is
// not the movie's (a movie deleted and another recorded at its path), or not a regular file, is
// set aside (".NAME.undo.aside", logged) and never applied.
//
// Thread contract: any thread; the file must be closed by its writer.
namespace MovieIndex {
bool makeRegular(const std::filesystem::path& file, std::string* error);

// What became of one record of a finish cut short (see finishInterrupted).
struct Interrupted {
    enum class Outcome {
        finished,         // the movie was put back and finished again
        keptInFragments,  // the movie was put back, or left as it was; it stays in fragments (`why`)
        setAside,         // the record was not the movie's and was set aside; the movie was finished
        dropped,          // the movie is gone: its record is of no use any more and was removed
    };
    std::filesystem::path movie;
    Outcome outcome = Outcome::finished;
    std::string why;
    // The outcome in one line for a log.
    std::string describe() const;
};

// Finds in `folder` the records that finishes cut short by a crash, a kill or a power cut left,
// and deals with each: its movie is put back and finished again (the same file as a finish that
// was never cut short), a record of a movie that is gone is removed. Blocks for as long as those
// finishes take (a finish of the same movie running elsewhere is waited for); call it off the
// main thread. Nothing is followed through a link.
std::vector<Interrupted> finishInterrupted(const std::filesystem::path& folder);

// Whether `folder` holds a record of a finish cut short: one listing of the folder.
bool holdsInterruptedFinish(const std::filesystem::path& folder);

// Removes the records in `folder` whose movie is gone (one listing; nothing is finished), before
// a recording writes into the folder: one of its movies could take such a record's name.
std::vector<Interrupted> dropOrphanedRecords(const std::filesystem::path& folder);

// Packets libavformat reads from each stream, as a player opens and demuxes the whole file;
// empty when it does not open. For tests, which read small movies.
std::vector<int64_t> packetsPerStream(const std::filesystem::path& file);

// The packets of each stream that libavformat shows from the movie's start on (not discarded
// by its edits, presented at 0 or later), each by its place in the file and its presentation
// time, in the order read; empty when it does not open. For tests, which read small movies.
std::vector<std::vector<std::pair<int64_t, int64_t>>> packetsShownPerStream(const std::filesystem::path& file);
}  // namespace MovieIndex

}  // namespace qev
