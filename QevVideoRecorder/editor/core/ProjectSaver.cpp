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
        changed_.wait(lock, stop, [&] { return !queued_.empty(); });
        if (queued_.empty()) return;
        Outcome outcome{std::move(queued_.front()), false, 0, std::this_thread::get_id()};
        queued_.pop_front();
        writing_ = outcome.folder;
        lock.unlock();
        outcome.revision = hooks_.snapshot(copy_);
        outcome.written = copy_.save(outcome.folder);
        lock.lock();
        writing_.reset();
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
        onMain([this, alive = std::weak_ptr<int>(alive_)] {
            if (alive.lock()) deliver();
        });
    }
}

void ProjectSaver::wait() {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.empty() && !writing_; });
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
