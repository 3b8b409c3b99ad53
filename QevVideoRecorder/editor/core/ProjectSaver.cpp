#include "ProjectSaver.h"

#include "platform/MainQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qev {

ProjectSaver::ProjectSaver(std::shared_ptr<EditScheduler> scheduler, double pause, double ceiling, Hooks hooks)
    : hooks_(std::move(hooks)),
      scheduler_(scheduler),
      debounce_(std::move(scheduler), pause, ceiling, [this] { due(); }) {}

ProjectSaver::~ProjectSaver() {
    drop();
    if (writer_.joinable()) {
        writer_.request_stop();
        writer_.join();
    }
    if (closedWriter_.joinable()) {
        closedWriter_.request_stop();
        closedWriter_.join();
    }
}

void ProjectSaver::changed(const std::filesystem::path& folder, std::uint64_t revision) {
    // A change of another folder's project: what is owed to the first goes now.
    if (pending_ && *pending_ != folder) due();
    pending_ = folder;
    owed_ = Owed{folder, revision};
    debounce_.poke();
}

void ProjectSaver::drop() {
    debounce_.cancel();
    if (retry_) scheduler_->cancel(*retry_);
    retry_.reset();
    pending_.reset();
    owed_.reset();
    retryPause_ = firstRetry;
}

void ProjectSaver::due() {
    debounce_.cancel();
    if (retry_) scheduler_->cancel(*retry_);
    retry_.reset();
    if (!pending_) return;
    const std::filesystem::path folder = *pending_;
    pending_.reset();
    handOver(folder);
}

void ProjectSaver::retryLater(const std::filesystem::path& folder) {
    // A change meanwhile, or a write of the folder still to come, carries what is owed.
    if (pending_ || queuedOrWriting(folder)) return;
    pending_ = folder;
    retry_ = scheduler_->after(retryPause_, [this] {
        retry_.reset();
        due();
    });
    retryPause_ = std::min(retryPause_ * 2, longestRetry);
}

bool ProjectSaver::queuedOrWriting(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    return writing_ == folder || std::find(queued_.begin(), queued_.end(), folder) != queued_.end();
}

void ProjectSaver::flush() {
    due();
    wait();
}

void ProjectSaver::handOver(const std::filesystem::path& folder) {
    if (hooks_.prepare && !hooks_.prepare(folder)) {
        retryLater(folder);
        return;
    }
    std::lock_guard lock(mutex_);
    // A write of the folder that has not begun yet takes the project as it is when it begins:
    // it carries this change too.
    if (std::find(queued_.begin(), queued_.end(), folder) != queued_.end()) return;
    queued_.push_back(folder);
    ++inFlight_;
    changed_.notify_all();
    startWriter();
}

void ProjectSaver::startWriter() {
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void ProjectSaver::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Whatever is queued is written before the thread ends.
        changed_.wait(lock, stop, [&] { return !queued_.empty() || fold_ || seed_ || divert_; });
        if (fold_) {
            // Before any write of another folder takes the place of what this one holds.
            const std::filesystem::path folder = std::move(*fold_);
            fold_.reset();
            writing_ = folder;
            lock.unlock();
            foldJournal(folder);
            lock.lock();
            writing_.reset();
            changed_.notify_all();
            continue;
        }
        if (divert_) {
            // Asked for before any later seed: it is of the project seeded now.
            if (divert_->first == seededFolder_) divertedTo_ = std::move(divert_->second);
            divert_.reset();
            continue;
        }
        if (seed_) {
            // Taken at once (after a fold of the project before, which needs its folder): the
            // folder of the project closed is let go now.
            Seed seed = std::move(*seed_);
            seed_.reset();
            seeding_ = true;
            lock.unlock();
            applySeed(std::move(seed));
            lock.lock();
            seeding_ = false;
            changed_.notify_all();
            continue;
        }
        if (queued_.empty()) return;
        Outcome outcome{std::move(queued_.front()), false, 0, std::this_thread::get_id(), false, {}, {}, 0};
        queued_.pop_front();
        writing_ = outcome.folder;
        lock.unlock();
        outcome.revision = hooks_.snapshot(next_);
        outcome.written = write(outcome.folder, outcome);
        if (outcome.written && retaken_ && outcome.folder == seededFolder_) outcome.retaken = std::move(retaken_);
        lock.lock();
        writing_.reset();
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
        onMain([this, alive = std::weak_ptr<int>(alive_)] {
            if (alive.lock()) deliver();
        });
    }
}

void ProjectSaver::writeClosed(ClosedWrite write) {
    std::lock_guard lock(mutex_);
    closed_.push_back(std::move(write));
    changed_.notify_all();
    if (!closedWriter_.joinable()) closedWriter_ = std::jthread([this](std::stop_token stop) { runClosed(stop); });
}

void ProjectSaver::runClosed(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Every write handed over runs before the thread ends.
        changed_.wait(lock, stop, [&] { return !closed_.empty(); });
        if (closed_.empty()) return;
        ClosedWrite write = std::move(closed_.front());
        closed_.pop_front();
        writingClosed_ = true;
        lock.unlock();
        std::function<void()> done = write(*this);
        lock.lock();
        writingClosed_ = false;
        if (done) closedDone_.push_back(std::move(done));
        changed_.notify_all();
        onMain([this, alive = std::weak_ptr<int>(alive_)] {
            if (alive.lock()) deliver();
        });
    }
}

void ProjectSaver::fold(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    fold_ = folder;
    changed_.notify_all();
    startWriter();
}

void ProjectSaver::applySeed(Seed seed) {
    seededFolder_ = std::move(seed.folder);
    seededIn_ = std::move(seed.in);
    seededName_ = std::move(seed.name);
    durable_ = std::move(seed.durable);
    seenFile_ = seed.seen.file;
    seenJournal_ = seed.seen.journal;
    divertedTo_.reset();
    retaken_.reset();
    if (durable_ && durable_->wholeFirst) {
        journal_.end();
    } else if (durable_ && seededIn_ && durable_->journal) {
        // Another opening's steps (or a crash's) stay where they are, and this one's follow them.
        journal_.resume(seededIn_, seededName_, durable_->base, *durable_->journal);
    } else if (durable_ && seededIn_) {
        journal_.begin(seededIn_, seededName_, durable_->base);
    } else {
        journal_.end();
    }
}

ProjectSaver::Target ProjectSaver::targetOf(const std::filesystem::path& folder, int& error) {
    if (folder != seededFolder_) {
        // A folder no project was opened in here: held for this write alone.
        return Target{project_journal::Folder::open(folder, error), "project.json"};
    }
    // Not opened when the project was read: held from its first write that opens it.
    if (!seededIn_) {
        seededIn_ = project_journal::Folder::open(folder, error);
    } else {
        takeUpAgain();
    }
    return Target{seededIn_, seededName_};
}

bool ProjectSaver::changedElsewhere(const Target& target) {
    if (!target.in) return false;
    // Only a file of another's save is: nothing there (removed) is nothing to write over, and
    // what is not known or no file (a folder in the way) fails the write, which says why.
    const auto differs = [](const project_journal::Seen& was, const project_journal::Seen& now) {
        return now.known && now.present && now.base.inode != 0 && !project_journal::same(was, now);
    };
    const std::string journalName = target.name + ".journal";
    const project_journal::Seen journal = project_journal::look(*target.in, journalName);
    if (differs(seenJournal_, journal)) {
        // A `touch` or a `chmod` of it: the same file with the same bytes holds the same steps.
        const auto same = project_journal::holdingText(*target.in, journalName, seenJournal_, seenJournal_.base.size);
        if (!same) return true;
        seenJournal_ = *same;
    }
    const project_journal::Seen file = project_journal::look(*target.in, target.name);
    if (!differs(seenFile_, file)) return false;
    if (!seenFile_.present || !file.present) return true;
    // Another file with the very text seen (another opening's save of what it read, unchanged)
    // holds nothing this one would write over.
    if (file.base.size == seenFile_.base.size) {
        const project_journal::FileText text =
            project_journal::readFileAt(target.in->fd(), target.name, file.base.size);
        if (text.error == 0 && text.base.hash == seenFile_.base.hash) {
            seenFile_ = project_journal::seenAs(text.base);
            // The journal's steps continue that text, wherever it lies now.
            if (durable_ && durable_->folder == seededFolder_ && durable_->base.size == text.base.size &&
                durable_->base.hash == text.base.hash)
                durable_->base = text.base;
            return false;
        }
    }
    // Another opening wrote whole what it read, and what it read was all this one made durable
    // (the file and this one's steps since): nothing of another's is there. With a journal beside
    // it, that journal is of the new file, another's.
    if (!durable_ || durable_->folder != seededFolder_ || !journal.known || journal.present) return true;
    const project_journal::FileText text = project_journal::readFileAt(
        target.in->fd(), target.name, std::max<std::uint64_t>(file.base.size, std::uint64_t(1) << 20));
    if (text.error != 0) return true;
    const std::optional<EditProject> there = EditProject::decodeText(text.text);
    if (!there || *there != durable_->project) return true;
    seenFile_ = project_journal::seenAs(text.base);
    seenJournal_ = journal;
    durable_->base = text.base;
    durable_->journal.reset();
    durable_->wholeFirst = false;
    // This saver's steps are in that file now: the next one begins a journal of it.
    journal_.begin(target.in, target.name, text.base);
    return false;
}

void ProjectSaver::takeUpAgain() {
    // Only files known to be as this saver left them tell that the folder is the same one.
    if (!seenFile_.known || !seenJournal_.known || seededIn_->reachable() != ENODEV) return;
    int error = 0;
    std::shared_ptr<const project_journal::Folder> again = project_journal::Folder::open(seededIn_->path(), error);
    if (!again || again->reachable() != 0) return;
    // The folder itself keeps its number on its file system, as its files do; the device
    // number may be another for a disk put back.
    struct stat was {
    }, now{};
    if (::fstat(seededIn_->fd(), &was) != 0 || ::fstat(again->fd(), &now) != 0 || was.st_ino != now.st_ino ||
        !S_ISDIR(now.st_mode))
        return;
    project_journal::Seen file = project_journal::look(*again, seededName_);
    const project_journal::Seen journal = project_journal::look(*again, seededName_ + ".journal");
    if (!project_journal::same(seenFile_, file, true) || !project_journal::same(seenJournal_, journal, true)) return;
    if (file.present) {
        // And its text the one read or written: numbers and times alone a copy may carry over.
        const project_journal::FileText text =
            project_journal::readFileAt(again->fd(), seededName_, seenFile_.base.size);
        if (text.error != 0 || text.base.hash != seenFile_.base.hash ||
            !project_journal::same(seenFile_, project_journal::seenAs(text.base), true))
            return;
        file = project_journal::seenAs(text.base);
        if (durable_) durable_->base = text.base;
    }
    seenFile_ = file;
    seenJournal_ = journal;
    // The journal's descriptor writes on the disk as it was taken away: the next write is whole,
    // and the journal begins again from it.
    journal_.end();
    seededIn_ = std::move(again);
    retaken_ = seededIn_;
}

bool ProjectSaver::writeDiverted(Outcome& outcome) {
    outcome.diverted = true;
    outcome.writtenIn = *divertedTo_;
    outcome.fileName = "project.json";
    const auto text = next_.encodedText();
    if (!text) return false;
    std::error_code ec;
    std::filesystem::create_directories(*divertedTo_, ec);
    const project_journal::Written written = project_journal::writeWhole(*divertedTo_ / "project.json", *text);
    outcome.error = written.error;
    return written.written;
}

void ProjectSaver::foldJournal(const std::filesystem::path& folder) {
    int error = 0;
    if (!durable_ || durable_->folder != folder || journal_.bytes() == 0) return;
    const Target target = targetOf(folder, error);
    if (!target.in) return;
    // As any write: another opening's step appended while this one looked would be removed with
    // the journal.
    const project_journal::ProjectLock lock(*target.in, target.name, lockPatience());
    // Held long by another opening: left as it is, file and journal, which read back whole.
    if (lock.busy()) return;
    if (!project_journal::sameFile(*target.in, target.name, durable_->base) ||
        (folder == seededFolder_ && changedElsewhere(target)))
        return;
    betweenLookAndWrite(folder);
    // What the file and its journal hold, written whole.
    std::swap(next_, durable_->project);
    writeWhole(folder);
}

void ProjectSaver::seed(const std::filesystem::path& folder, std::shared_ptr<const project_journal::Folder> in,
                        const std::string& name, std::optional<Durable> durable, OnDisk seen) {
    heldFolder_ = folder;
    held_ = in;
    std::lock_guard lock(mutex_);
    seed_ = Seed{folder, std::move(in), name, std::move(durable), std::move(seen)};
    changed_.notify_all();
    // Taken up at once, so that what the project before held is let go now.
    startWriter();
}

void ProjectSaver::release() {
    heldFolder_.clear();
    held_.reset();
    // Nothing was ever seeded or written: the writer holds nothing.
    if (!writer_.joinable()) return;
    std::lock_guard lock(mutex_);
    // Behind a fold asked for before, which still needs the folder.
    seed_ = Seed{};
    changed_.notify_all();
}

void ProjectSaver::divert(const std::filesystem::path& folder, const std::filesystem::path& to) {
    // What is owed goes there with the failed write's next try.
    std::lock_guard lock(mutex_);
    divert_.emplace(folder, to);
    changed_.notify_all();
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

int ProjectSaver::keepAside(const std::filesystem::path& folder, const std::string& name, const std::string& aside) {
    int error = 0;
    std::shared_ptr<const project_journal::Folder> in = folder == heldFolder_ ? held_ : nullptr;
    if (!in) in = project_journal::Folder::open(folder, error);
    if (!in) return error;
    if ((error = in->reachable()) != 0) return error;
    if (::renameat(in->fd(), name.c_str(), in->fd(), aside.c_str()) != 0) return errno == ENOENT ? 0 : errno;
    project_journal::syncFolder(*in);
    return 0;
}

bool ProjectSaver::write(const std::filesystem::path& folder, Outcome& outcome) {
    if (divertedTo_ && folder == seededFolder_) return writeDiverted(outcome);
    // Steps go on only over the very file they continue: another writer may have replaced it.
    int error = 0;
    const Target target = targetOf(folder, error);
    if (!target.in) return writeWhole(folder, &outcome);
    const auto leftThere = [&] {
        outcome.writtenIn = target.in->path();
        outcome.fileName = target.name;
    };
    // From the look at the files to the write: every other opening's write of this project waits
    // meanwhile, and what this one looked at is what it writes after or over.
    const project_journal::ProjectLock lock(*target.in, target.name, lockPatience());
    if (lock.busy()) {
        // Another opening writes for longer than a write takes: tried again later.
        leftThere();
        outcome.error = EWOULDBLOCK;
        return false;
    }
    // Nothing of this opening's that it did not make durable: whatever stands there is left as
    // it is (another's later save too: this opening is told of it once it has an edit to keep).
    const bool nothingNew = durable_ && durable_->folder == folder && next_ == durable_->project;
    const auto elsewhere = [&] {
        if (nothingNew) {
            journal_.end();
            leftThere();
            return true;
        }
        // Another editor saved the project since: what it holds now is never written over, and
        // nothing more is journaled onto it.
        durable_.reset();
        journal_.end();
        outcome.changedElsewhere = true;
        leftThere();
        return false;
    };
    if (folder == seededFolder_ && changedElsewhere(target)) return elsewhere();
    if (nothingNew && project_journal::sameFile(*target.in, target.name, durable_->base) &&
        (folder != seededFolder_ ||
         project_journal::same(seenJournal_, project_journal::look(*target.in, target.name + ".journal")))) {
        // Nothing new: the file (with the journal beside it) holds it already. An opening that
        // changed nothing rewrites nobody's files, and leaves the journal of another where it is.
        leftThere();
        return true;
    }
    betweenLookAndWrite(folder);
    if (durable_ && durable_->folder == folder && durable_->base.size >= journalFrom() && journal_.ready() &&
        journal_.folder() == target.in && journal_.name() == target.name &&
        project_journal::sameFile(*target.in, target.name, durable_->base)) {
        const auto line = project_journal::record(durable_->project, next_);
        // A number with no JSON form: the whole file refuses it as well.
        if (!line) return false;
        if (line->empty()) return true;
        if (journal_.fits(*line)) {
            const bool appended = journal_.append(*line);
            // What the append left there is this saver's own, a torn step too.
            if (journal_.left().known) seenJournal_ = journal_.left();
            if (appended) {
                std::swap(durable_->project, next_);
                outcome.journaled = true;
                leftThere();
                return true;
            }
            // Another program wrote to the journal between the look above and the append.
            if (journal_.foundElsewhere() && folder == seededFolder_) return elsewhere();
        }
    }
    return writeWhole(folder, &outcome);
}

void ProjectSaver::betweenLookAndWrite(const std::filesystem::path& folder) const {
    std::function<void(const std::filesystem::path&)> hook;
    {
        std::lock_guard lock(hookMutex_);
        hook = betweenLookAndWrite_;
    }
    if (hook) hook(folder);
}

bool ProjectSaver::writeWhole(const std::filesystem::path& folder, Outcome* outcome) {
    journal_.end();
    int error = 0;
    const Target target = targetOf(folder, error);
    if (outcome) {
        outcome->writtenIn = target.in ? target.in->path() : folder;
        outcome->fileName = target.name;
    }
    const auto text = next_.encodedText();
    project_journal::Written written;
    if (!target.in) {
        written.error = error;
    } else if (text) {
        written = project_journal::writeWhole(*target.in, target.name, *text);
    }
    if (outcome) outcome->error = written.error;
    // Named where it is now: a folder moved since it was opened is told by its new place.
    if (outcome && !written.written && target.in) outcome->writtenIn = target.in->whereNow();
    if (folder == seededFolder_ && target.in && target.in == seededIn_) {
        // Renamed into place (stamped), the file there is this saver's, whether or not the write
        // could be made durable; the journal beside it is gone once it landed.
        if (written.base) seenFile_ = project_journal::seenAs(*written.base);
        if (written.written) seenJournal_ = project_journal::look(*target.in, target.name + ".journal");
    }
    if (!written.written || !written.base) {
        durable_.reset();
        return written.written;
    }
    if (!durable_) durable_.emplace();
    durable_->folder = folder;
    durable_->base = *written.base;
    // The journal beside it went with the write.
    durable_->journal.reset();
    durable_->wholeFirst = false;
    std::swap(durable_->project, next_);
    journal_.begin(target.in, target.name, durable_->base);
    return true;
}

void ProjectSaver::wait() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.empty() && !writing_ && !fold_ && !seed_ && !seeding_; });
    }
    deliver();
}

void ProjectSaver::waitForClosed() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_.empty() && !writingClosed_; });
    }
    deliver();
}

void ProjectSaver::deliver() {
    std::vector<Outcome> ended;
    std::vector<std::function<void()>> closedEnded;
    {
        std::lock_guard lock(mutex_);
        ended.swap(outcomes_);
        closedEnded.swap(closedDone_);
    }
    for (const auto& done : closedEnded) done();
    for (const Outcome& outcome : ended) {
        --inFlight_;
        // The folder taken up again is the one held here from now on too.
        if (outcome.retaken && outcome.folder == heldFolder_) held_ = outcome.retaken;
        if (owed_ && owed_->folder == outcome.folder) {
            if (!outcome.written) {
                retryLater(outcome.folder);
            } else if (outcome.revision >= owed_->revision) {
                owed_.reset();
                retryPause_ = firstRetry;
            }
        }
        if (hooks_.done) hooks_.done(outcome);
    }
}

}  // namespace qev
