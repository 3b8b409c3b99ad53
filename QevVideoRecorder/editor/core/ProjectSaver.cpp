#include "ProjectSaver.h"

#include "platform/MainQueue.h"

#include <algorithm>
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
        changed_.wait(lock, stop, [&] { return !queued_.empty() || fold_; });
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
        if (queued_.empty()) return;
        Outcome outcome{std::move(queued_.front()), false, 0, std::this_thread::get_id()};
        queued_.pop_front();
        writing_ = outcome.folder;
        std::optional<Seed> seed = std::move(seed_);
        seed_.reset();
        lock.unlock();
        if (seed) {
            seededFolder_ = std::move(seed->folder);
            seededFile_ = std::move(seed->file);
            durable_ = std::move(seed->durable);
            if (durable_) {
                journal_.begin(fileOf(durable_->folder), durable_->base);
            } else {
                journal_.end();
            }
        }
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

std::filesystem::path ProjectSaver::fileOf(const std::filesystem::path& folder) const {
    return folder == seededFolder_ ? seededFile_ : folder / "project.json";
}

void ProjectSaver::foldJournal(const std::filesystem::path& folder) {
    if (!durable_ || durable_->folder != folder || journal_.bytes() == 0 ||
        !project_journal::sameFile(fileOf(folder), durable_->base))
        return;
    // What the file and its journal hold, written whole.
    std::swap(next_, durable_->project);
    writeWhole(folder);
}

void ProjectSaver::seed(const std::filesystem::path& folder, const std::filesystem::path& file,
                        std::optional<Durable> durable) {
    std::lock_guard lock(mutex_);
    seed_ = Seed{folder, file, std::move(durable)};
}

bool ProjectSaver::write(const std::filesystem::path& folder, Outcome& outcome) {
    // Steps go on only over the very file they continue: another writer may have replaced it.
    const std::filesystem::path file = fileOf(folder);
    if (durable_ && durable_->folder == folder && durable_->base.size >= journalFrom() && journal_.ready() &&
        journal_.file() == file && project_journal::sameFile(file, durable_->base)) {
        const auto line = project_journal::record(durable_->project, next_);
        // A number with no JSON form: the whole file refuses it as well.
        if (!line) return false;
        if (line->empty()) return true;
        if (journal_.fits(*line) && journal_.append(*line)) {
            std::swap(durable_->project, next_);
            outcome.journaled = true;
            return true;
        }
    }
    return writeWhole(folder);
}

bool ProjectSaver::writeWhole(const std::filesystem::path& folder) {
    journal_.end();
    const std::filesystem::path file = fileOf(folder);
    const auto text = next_.encodedText();
    const project_journal::Written written =
        text ? project_journal::writeWhole(file, *text) : project_journal::Written{};
    if (!written.written || !written.base) {
        durable_.reset();
        return written.written;
    }
    if (!durable_) durable_.emplace();
    durable_->folder = folder;
    durable_->base = *written.base;
    std::swap(durable_->project, next_);
    journal_.begin(file, durable_->base);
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
