#pragma once

namespace qev {

// Which threads give way when the processors are short. Capture and the compositor's tick run
// at the ordinary rank: they must get a core the moment they wake, or frames are lost.
enum class ThreadRank {
    // Work whose backlog absorbs delays, such as encoding: it never preempts a thread that
    // wakes at the ordinary rank (SCHED_BATCH) and weighs less (nice +5). When the cores
    // suffice it still gets all it uses.
    batch,
    // Work a newer frame makes stale, such as person masks and thumbnails: it runs on the
    // processor time the other ranks leave (SCHED_IDLE), so it is what gives way first.
    background,
};

// How much nicer than the ordinary rank a batch thread runs.
constexpr int kBatchNiceness = 5;

// Puts the calling thread in `rank`; threads it starts afterwards inherit it. Any thread.
// False (with a system-log line) when the system refuses.
bool setCurrentThreadRank(ThreadRank rank);

}  // namespace qev
