#pragma once

#include "EditProject.h"
#include "EditScheduler.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace qev {

// The one owner of what a recording's project.json holds and of what is still owed to it.
//
// A change is written `pause` after the last change, or at the latest `ceiling` after the first
// change not yet handed to the writer, so a steady pace of editing that never pauses is saved all
// the same. The writing runs on a thread of the saver's own: it takes a copy of the project there
// at once (the owner's snapshot) and encodes and writes that copy, so the window's thread never
// encodes or writes, and a change made meanwhile changes nothing of a write under way. A write is
// never given up for a newer change: it completes, and the next one starts from the newest project
// (writes asked for while one is under way become one). A change stays owed until a write that
// holds it lands: a failed write is tried again, after a pause that grows with each failure, until
// one lands or the owner drops it. Main thread, except where said.
class ProjectSaver {
public:
    struct Outcome {
        std::filesystem::path folder;
        bool written = false;
        std::uint64_t revision = 0;
        std::thread::id thread;  // the thread that encoded and wrote it
    };
    struct Hooks {
        // Before a write of `folder` is handed over; false: it is not written this time.
        std::function<bool(const std::filesystem::path& folder)> prepare;
        // Copies the project as it is now into `into` (assigned over the copy before, so that
        // its storage is used again) and returns the owner's count of changes it holds. On the
        // writer thread.
        std::function<std::uint64_t(EditProject& into)> snapshot;
        // A write has ended, written or not.
        std::function<void(const Outcome&)> done;
    };

    ProjectSaver(std::shared_ptr<EditScheduler> scheduler, double pause, double ceiling, Hooks hooks);
    // Whatever was handed over is written before the writer ends; a pending change is not (its
    // owner flushes first).
    ~ProjectSaver();
    ProjectSaver(const ProjectSaver&) = delete;
    ProjectSaver& operator=(const ProjectSaver&) = delete;

    // The project of `folder` changed; `revision` is the owner's count of changes that holds it.
    void changed(const std::filesystem::path& folder, std::uint64_t revision);
    // Nothing of the changes so far is to be written (the project is not the stored one yet, or
    // its owner has kept it elsewhere).
    void drop();
    // A write is to be handed over: after the pause, or again after a failed one.
    bool hasPending() const { return pending_.has_value(); }
    // A change that no landed write holds yet: the folder it belongs to.
    std::optional<std::filesystem::path> owed() const {
        return owed_ ? std::optional<std::filesystem::path>(owed_->folder) : std::nullopt;
    }
    // A write was handed over and its outcome has not been delivered yet.
    bool isWriting() const { return inFlight_ > 0; }
    // Hands a pending change over now and waits for every write.
    void flush();
    // Waits for the writes handed over and delivers their outcomes.
    void wait();

private:
    void due();
    void retryLater(const std::filesystem::path& folder);
    bool queuedOrWriting(const std::filesystem::path& folder);
    void handOver(const std::filesystem::path& folder);
    void deliver();
    void run(std::stop_token stop);

    // The pause before a failed write is tried again: it doubles with each failure in a row.
    static constexpr double firstRetry = 0.5;
    static constexpr double longestRetry = 4.0;

    struct Owed {
        std::filesystem::path folder;
        std::uint64_t revision = 0;
    };

    Hooks hooks_;
    std::shared_ptr<EditScheduler> scheduler_;
    std::optional<std::filesystem::path> pending_;  // the folder whose write is still to be handed over
    std::optional<Owed> owed_;                      // the newest change not yet on disk
    CappedDebounce debounce_;
    std::optional<EditScheduler::Token> retry_;
    double retryPause_ = firstRetry;
    int inFlight_ = 0;
    // The delivery posted to the main thread finds the saver still there only while this lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::filesystem::path> queued_;      // folders to write, each once
    std::optional<std::filesystem::path> writing_;  // the folder being written
    std::vector<Outcome> outcomes_;                 // ended, not yet delivered
    EditProject copy_;                              // the writer thread's alone
    std::jthread writer_;                           // last: stopped and joined before the rest goes
};

}  // namespace qev
