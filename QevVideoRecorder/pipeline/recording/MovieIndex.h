#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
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
// than it showed the fragments (in any stream, its codec and the codec's set-up, the samples
// shown, their order or their times), it is put back as it was, byte for byte, from a copy of all
// that finishing overwrote, kept beside the movie (hidden, ".NAME.undo", owner-only) until then.
// Both readings open the file as a player does (libavformat, through the finish's own reading of
// the file: a page or so for each box header it walks), read each stream's first packet and take
// libavformat's index of the movie (the fragment headers before, the tables after): a small part
// of the file, however long the recording. A movie that another writer adds to or writes into
// while it is finished, or another file put at its name, is put back as well, what was added kept
// in its place: the finish keeps only the very file it read back. The
// copy names the movie it was made for. A finish cut short by a crash leaves it; the next finish
// of the movie, or finishInterrupted after a restart, puts the movie back first. A copy that is
// not the movie's (a movie deleted and another recorded at its path), or anything else at its
// name (a link, a pipe, a folder), is set aside (".NAME.undo.aside", or the next free
// ".NAME.undo.aside.N" when that name is taken by what cannot be replaced) and never applied.
//
// One finish of a movie at a time (a lock on the file, across processes). A finish that waits for
// another's says so in the log; `stop` ends that wait at once, and leaves beside the movie (in
// fragments, untouched) a record that finishInterrupted at a later start finishes it by (`error`
// says so). A movie with no fragments is left as it is, and counts as finished.
//
// Thread contract: any thread; the file must be closed by its writer.
namespace MovieIndex {
bool makeRegular(const std::filesystem::path& file, std::string* error, std::stop_token stop = {});

// What became of one record of a finish cut short (see finishInterrupted).
struct Interrupted {
    enum class Outcome {
        finished,            // the movie was put back and finished again (`left`: finished; `why` says when
                             // it was finished already)
        keptInFragments,     // the movie was put back, or left as it was; it stays in fragments (`why`)
        setAside,            // `what` stood at the record's name, of no use to the movie, and was set aside
                             // as `aside`; `why` says what became of the movie when not finished
        dropped,             // the movie is gone: its record is of no use any more and was removed
        waiting,             // another finish of the movie holds it: waited for (told as it begins)
        abandoned,           // a stop ended the wait or the finish before the index was written; the
                             // movie is as it was, its record in place, and is finished at a later start
        blocked,             // what stands at the record's name cannot be set aside (`why`, whole); the
                             // movie stays in fragments
        dealtWithElsewhere,  // another process's finish of the movie, waited for, dealt with its
                             // record; `why` says what the movie is now
    };
    std::filesystem::path movie;
    Outcome outcome = Outcome::finished;
    std::string why;
    std::string what;   // setAside: what stood at the record's name, in words
    std::string aside;  // setAside: the name it took
    bool left = false;  // the record was one a finish stopped before it began left for a later start
    // The outcome in one line for a log.
    std::string describe() const;
};

// Finds in `folder` the records that finishes cut short by a crash, a kill or a power cut left,
// and deals with each: its movie is put back and finished again (the same file as a finish that
// was never cut short), a record of a movie that is gone is removed, and a record another
// process's recovery dealt with while this one waited is left to what that one said. Blocks for
// as long as those finishes take, and waits for a finish of the same movie running elsewhere;
// call it off the main thread. `stop` ends it at once in such a wait, and between a finish's
// steps before it writes the index (the movie keeps its record for a later start); `report`, on
// the calling thread, hears each outcome as it is decided, the start of a wait included (the
// list returned holds the outcomes alone). Nothing is followed through a link.
std::vector<Interrupted> finishInterrupted(const std::filesystem::path& folder, std::stop_token stop = {},
                                           const std::function<void(const Interrupted&)>& report = {});

// Leaves beside `movie`, in fragments and no longer written, the record that finishInterrupted at a
// later start finishes it by (a writer that could not finish it before the process ends); nothing
// when a record stands there already. Empty when done, otherwise why not.
std::string leaveForLater(const std::filesystem::path& movie);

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

// The frames a player decodes and shows from each stream (as it opens the file; what ends before
// the movie's start is not shown), each by the time the decoder gives it, in the order decoded;
// a stream no decoder takes decodes none. Empty when it does not open. For tests, which read
// small movies.
std::vector<std::vector<int64_t>> framesDecodedPerStream(const std::filesystem::path& file);
}  // namespace MovieIndex

}  // namespace qev
