#pragma once

#include "EditProject.h"
#include "EditScheduler.h"
#include "ProjectJournal.h"

#include <atomic>
#include <chrono>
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
// (writes asked for while one is under way become one). What a write costs follows the change,
// not the project: once the saver knows what the file holds (seeded when the project is opened,
// or after its own whole write), a write appends the step from there to the file's journal
// (ProjectJournal.h); the file is written whole only when that is not known, when the file is
// small enough that writing it whole costs little (below journalFrom(): then other readers of
// project.json see every saved edit at once), when the journal has grown past a quarter of the
// file, or when appending fails. A change stays owed until a write that
// holds it lands: a failed write is tried again, after a pause that grows with each failure, until
// one lands or the owner drops it. Main thread, except where said.
class ProjectSaver {
public:
    struct Outcome {
        std::filesystem::path folder;
        bool written = false;
        std::uint64_t revision = 0;
        std::thread::id thread;  // the thread that encoded and wrote it
        bool journaled = false;  // as a step in the journal, not the whole file
        // The folder it went to (held since the project was read: a link's target's folder) as
        // it was then, the file's name there, and why it was not written (an errno value; 0
        // when it was, or when the project has no file form).
        std::filesystem::path writtenIn;
        std::string fileName;
        int error = 0;
        // Not written: the file or its journal is no longer what this saver last read or wrote
        // there (another editor's save replaced or continued it). Nothing is written over it.
        bool changedElsewhere = false;
        // Written, or not, into the folder the project was diverted to (`writtenIn`).
        bool diverted = false;
        // The folder at the path the project's folder was opened at, taken up in its place once
        // the disk it lay on was taken away and put back: this write landed there.
        std::shared_ptr<const project_journal::Folder> retaken = nullptr;
    };
    // What stood at the project file's name and at its journal's when the project was read.
    struct OnDisk {
        project_journal::Seen file;
        project_journal::Seen journal;
    };
    // What a folder's file and journal hold, as read when its project was opened.
    struct Durable {
        std::filesystem::path folder;
        project_journal::Base base;
        EditProject project;
        // The journal beside the file, every step of which `project` holds too: the next step
        // goes on at its end. None: `project` is the file's alone, and the next step begins a
        // journal of its own.
        std::optional<project_journal::Seen> journal;
        // The journal beside the file ends in a step that could not be read (torn by a crash, or
        // still being written by another opening as it was read): `project` holds the steps
        // before it, and the first change is written whole, as a step after it would never be
        // read back. Value-initialized (false) by Durable(): a member initializer here would keep
        // clang from taking Durable for default-constructible within ProjectSaver.
        bool wholeFirst;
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

    // Files smaller than this are written whole at every save; larger ones take steps in the
    // journal. Below about 8 MB a whole write takes a fraction of a second.
    static constexpr std::uint64_t kJournalFrom = std::uint64_t(8) << 20;
    std::uint64_t journalFrom() const { return journalFrom_.load(); }
    void setJournalFrom(std::uint64_t bytes) { journalFrom_.store(bytes); }
    // How long a write waits for another opening's write of the same project
    // (project_journal::ProjectLock) before it is given up and tried again later.
    std::chrono::milliseconds lockPatience() const { return std::chrono::milliseconds(lockPatience_.load()); }
    void setLockPatience(std::chrono::milliseconds patience) { lockPatience_.store(patience.count()); }
    // Called on the writer thread, holding the project's lock, once a write has looked at the
    // project's files and before it writes them (tests hold a write there).
    void setBetweenLookAndWrite(std::function<void(const std::filesystem::path& folder)> hook) {
        std::lock_guard lock(hookMutex_);
        betweenLookAndWrite_ = std::move(hook);
    }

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
    // The project of `folder` was opened; it is written as `name` in `in`, the folder held open
    // since the project was read (its own folder, or that of the file a link at project.json
    // named then: the writes go on in the file and folder that were opened, wherever the link
    // points later and whatever comes to stand at their paths; none: opened at the first
    // write); `durable` is what that file holds (none: unknown, and the first write is whole);
    // `seen` what stood at the file's and the journal's names as they were read: a write finding
    // another file there (another editor saved the project since) writes nothing and says so
    // (Outcome::changedElsewhere). Before any change of it is handed over. The saver holds `in`
    // until another project is seeded, it is released, or it ends. Should the disk `in` lies on be taken away, a
    // folder at the path `in` was opened at that is `in` again, holding the very files seen or
    // last written there, is held in its place (Outcome::retaken).
    void seed(const std::filesystem::path& folder, std::shared_ptr<const project_journal::Folder> in,
              const std::string& name, std::optional<Durable> durable, OnDisk seen = {});
    // The project of `folder` (seeded last) is written whole as project.json of `to` from now on,
    // never into its own folder again: it was changed elsewhere. What is owed goes there with the
    // next try of the write that found it so.
    void divert(const std::filesystem::path& folder, const std::filesystem::path& to);
    // The project seeded last is closed: its folder, its file's folder and its journal are let
    // go (a disk they lie on can then be taken away), after a fold asked for before. Nothing is
    // held until the next seed(); a write of that folder meanwhile opens it for that write alone.
    void release();
    // Renames `name` of the folder seeded for `folder` to `aside` there (through the held
    // folder), before its first write: 0 when it was done or nothing stands at `name`, else why
    // not (an errno value).
    int keepAside(const std::filesystem::path& folder, const std::string& name, const std::string& aside);
    // The folder held for `folder` since its project was read (where its writes go: a link's
    // target's folder), none when none is held.
    std::shared_ptr<const project_journal::Folder> held(const std::filesystem::path& folder) const {
        return folder == heldFolder_ ? held_ : nullptr;
    }
    // What `folder`'s journal holds is written into its file whole, in the background (the
    // project is closed: its file alone is what others read). Before a write of another folder.
    void fold(const std::filesystem::path& folder);
    // A write of a project that is not open here (a transcription's words for a closed
    // recording): `write` runs on a thread of its own, in the order handed over, taking the
    // project's lock from its look to its write as every write of the saver does (lockPatience(),
    // betweenLookAndWrite()); what it returns runs on the main thread once it ended. Apart from
    // the open project's writer: a write of the open project (and flush()) never waits behind
    // one kept waiting by another opening. The saver ends only once every one handed over ran.
    using ClosedWrite = std::function<std::function<void()>(const ProjectSaver&)>;
    void writeClosed(ClosedWrite write);
    // Holding the project's lock, on the thread that writes: the hook tests hold a write in, between
    // its look at the project's files and its write of them.
    void betweenLookAndWrite(const std::filesystem::path& folder) const;
    // Hands a pending change over now and waits for every write.
    void flush();
    // Waits for the writes handed over (and for the writer to take up what was seeded or let go)
    // and delivers their outcomes.
    void wait();
    // Waits for the writes of closed projects handed over, and delivers their ends.
    void waitForClosed();

private:
    void due();
    void retryLater(const std::filesystem::path& folder);
    bool queuedOrWriting(const std::filesystem::path& folder);
    void handOver(const std::filesystem::path& folder);
    void deliver();
    void run(std::stop_token stop);
    void runClosed(std::stop_token stop);
    void startWriter();
    // On the writer thread: what is written from now on.
    struct Seed;
    void applySeed(Seed seed);
    // On the writer thread: the copy in next_ to `folder`, as a journal step or whole.
    bool write(const std::filesystem::path& folder, Outcome& outcome);
    bool writeWhole(const std::filesystem::path& folder, Outcome* outcome = nullptr);
    void foldJournal(const std::filesystem::path& folder);
    // A folder held open and the project file's name in it.
    struct Target {
        std::shared_ptr<const project_journal::Folder> in;
        std::string name;
    };
    // On the writer thread: where a write of `folder` goes; no folder when it cannot be opened
    // (`error` says why).
    Target targetOf(const std::filesystem::path& folder, int& error);
    // On the writer thread: whether the seeded file or its journal in `target` is not what was
    // last seen there. Judged by what they hold: the same text (its times or mode changed, or
    // another file with the same bytes) is what was seen; so is a file that holds exactly what
    // this saver made durable (its file with its journal's steps, written whole by another
    // opening that changed nothing), which the journal then starts from.
    bool changedElsewhere(const Target& target);
    // On the writer thread: the seeded folder's disk is gone; the folder at its path is held
    // instead when it is the same one, holding the same files.
    void takeUpAgain();
    bool writeDiverted(Outcome& outcome);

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
    std::deque<ClosedWrite> closed_;                // writes of closed projects, in order
    bool writingClosed_ = false;
    std::vector<std::function<void()>> closedDone_;  // their ends, not yet delivered
    mutable std::mutex hookMutex_;
    std::function<void(const std::filesystem::path&)> betweenLookAndWrite_;  // under hookMutex_
    struct Seed {                                                            // what seed() was given
        std::filesystem::path folder;
        std::shared_ptr<const project_journal::Folder> in;
        std::string name;
        std::optional<Durable> durable;
        OnDisk seen;
    };
    // The main thread's: the folder seeded last, held for keepAside().
    std::filesystem::path heldFolder_;
    std::shared_ptr<const project_journal::Folder> held_;
    std::optional<Seed> seed_;                   // taken by the writer before its next write
    bool seeding_ = false;                       // the writer is taking one up
    std::optional<std::filesystem::path> fold_;  // a journal to fold in, before anything else
    // A project to divert (its folder, and where to): before the next seed.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> divert_;
    // The writer thread's alone: the copy being written, what the disk holds, the journal.
    EditProject next_;
    std::atomic<std::uint64_t> journalFrom_{kJournalFrom};  // read on the writer thread
    std::atomic<std::int64_t> lockPatience_{project_journal::lockPatience.count()};
    std::optional<Durable> durable_;
    // The folder seeded last, where it is written and as what.
    std::filesystem::path seededFolder_;
    std::shared_ptr<const project_journal::Folder> seededIn_;
    std::string seededName_;
    // What this saver last read or wrote at the seeded file's name and its journal's.
    project_journal::Seen seenFile_;
    project_journal::Seen seenJournal_;
    // Where the seeded project goes instead, once it was changed elsewhere.
    std::optional<std::filesystem::path> divertedTo_;
    // The folder taken up again, not told yet (by the next write that lands).
    std::shared_ptr<const project_journal::Folder> retaken_;
    project_journal::Writer journal_;
    std::jthread closedWriter_;
    std::jthread writer_;  // last: stopped and joined before the rest goes
};

}  // namespace qev
