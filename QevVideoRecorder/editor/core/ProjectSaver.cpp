#include "ProjectSaver.h"

#include "platform/MainQueue.h"

#include <fcntl.h>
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
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void ProjectSaver::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Whatever is queued is written before the thread ends.
        changed_.wait(lock, stop, [&] { return !queued_.empty() || fold_ || seed_; });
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
        if (seed_) {
            // Taken at once (after a fold of the project before, which needs its folder): the
            // folder of the project closed is let go now.
            Seed seed = std::move(*seed_);
            seed_.reset();
            lock.unlock();
            applySeed(std::move(seed));
            lock.lock();
            continue;
        }
        if (queued_.empty()) return;
        Outcome outcome{std::move(queued_.front()), false, 0, std::this_thread::get_id(), false, {}, {}, 0};
        queued_.pop_front();
        writing_ = outcome.folder;
        lock.unlock();
        outcome.revision = hooks_.snapshot(next_);
        outcome.written = write(outcome.folder, outcome);
        lock.lock();
        writing_.reset();
        outcomes_.push_back(std::move(outcome));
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
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void ProjectSaver::applySeed(Seed seed) {
    seededFolder_ = std::move(seed.folder);
    seededIn_ = std::move(seed.in);
    seededName_ = std::move(seed.name);
    durable_ = std::move(seed.durable);
    if (durable_ && seededIn_) {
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
    if (!seededIn_) seededIn_ = project_journal::Folder::open(folder, error);
    return Target{seededIn_, seededName_};
}

void ProjectSaver::foldJournal(const std::filesystem::path& folder) {
    int error = 0;
    if (!durable_ || durable_->folder != folder || journal_.bytes() == 0) return;
    const Target target = targetOf(folder, error);
    if (!target.in || !project_journal::sameFile(*target.in, target.name, durable_->base)) return;
    // What the file and its journal hold, written whole.
    std::swap(next_, durable_->project);
    writeWhole(folder);
}

void ProjectSaver::seed(const std::filesystem::path& folder, std::shared_ptr<const project_journal::Folder> in,
                        const std::string& name, std::optional<Durable> durable) {
    heldFolder_ = folder;
    held_ = in;
    std::lock_guard lock(mutex_);
    seed_ = Seed{folder, std::move(in), name, std::move(durable)};
    changed_.notify_all();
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
    // Steps go on only over the very file they continue: another writer may have replaced it.
    int error = 0;
    const Target target = targetOf(folder, error);
    if (target.in && durable_ && durable_->folder == folder && durable_->base.size >= journalFrom() &&
        journal_.ready() && journal_.folder() == target.in && journal_.name() == target.name &&
        project_journal::sameFile(*target.in, target.name, durable_->base)) {
        const auto line = project_journal::record(durable_->project, next_);
        // A number with no JSON form: the whole file refuses it as well.
        if (!line) return false;
        if (line->empty()) return true;
        if (journal_.fits(*line) && journal_.append(*line)) {
            std::swap(durable_->project, next_);
            outcome.journaled = true;
            outcome.writtenIn = target.in->path();
            outcome.fileName = target.name;
            return true;
        }
    }
    return writeWhole(folder, &outcome);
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
    if (!written.written || !written.base) {
        durable_.reset();
        return written.written;
    }
    if (!durable_) durable_.emplace();
    durable_->folder = folder;
    durable_->base = *written.base;
    std::swap(durable_->project, next_);
    journal_.begin(target.in, target.name, durable_->base);
    return true;
}

void ProjectSaver::wait() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.empty() && !writing_ && !fold_; });
    }
    deliver();
}

void ProjectSaver::deliver() {
    std::vector<Outcome> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(outcomes_);
    }
    for (const Outcome& outcome : ended) {
        --inFlight_;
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
