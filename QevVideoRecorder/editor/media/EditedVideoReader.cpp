#include "EditedVideoReader.h"

#include "platform/ThreadRank.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace qev {

// The look-ahead's state; every field but `stop` and `thread` under `mutex`.
struct EditedVideoReader::Lookahead {
    std::filesystem::path source;
    mutable std::mutex mutex;
    std::condition_variable wake;              // new work for the thread; a job's end for frameAt()
    std::unique_ptr<VideoTrackReader> reader;  // the look-ahead's own, while no job holds it
    int target = -1;                           // the span to prepare; -1 for none
    double targetTime = 0;                     // source second its first picture shows
    int working = -1;                          // the span the running job moves the reader to; -1 between jobs
    int ready = -1;                            // the span `reader` stands at the start of
    int failed = -1;                           // the span the last job could not reach (not tried again)
    bool quit = false;
    std::atomic<bool> stop{false};  // ends the running job between two frames
    int64_t decoded = 0;
    int cancelled = 0;
    std::thread thread;

    void run();
    // Ends the running job early (the lock held); false when none runs.
    bool stopJob() {
        if (working < 0) return false;
        stop.store(true);
        return true;
    }
};

void EditedVideoReader::Lookahead::run() {
    pthread_setname_np(pthread_self(), "qev.edit.ahead");
    // The reader opened here starts its decoder's threads at this rank too: preparing never
    // takes a core from the frames being shown.
    setCurrentThreadRank(ThreadRank::batch);
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return quit || (target >= 0 && target != ready && target != failed); });
        if (quit) return;
        const int job = target;
        const double at = targetTime;
        auto moving = std::move(reader);
        working = job;
        stop.store(false);
        lock.unlock();

        std::string error;
        if (!moving) moving = VideoTrackReader::open(source, &error);
        bool reached = false;
        int64_t count = 0;
        if (moving) {
            const int64_t before = moving->framesDecoded();
            reached = moving->frameAt(at, &error, &stop) != nullptr;
            count = moving->framesDecoded() - before;
        }

        lock.lock();
        working = -1;
        decoded += count;
        const bool stopped = stop.exchange(false);
        reader = std::move(moving);
        if (reached && !stopped && target == job)
            ready = job;
        else if (!reached && !stopped)
            failed = job;  // the reading will meet the failure itself, with its own seek
        wake.notify_all();
    }
}

std::unique_ptr<EditedVideoReader> EditedVideoReader::open(const EditComposition& composition, std::string* error) {
    auto reader = VideoTrackReader::open(composition.source, error);
    if (!reader) return nullptr;
    std::unique_ptr<EditedVideoReader> edited(new EditedVideoReader);
    edited->composition_ = composition;
    edited->reader_ = std::move(reader);
    edited->ahead_ = std::make_unique<Lookahead>();
    edited->ahead_->source = composition.source;
    edited->ahead_->thread = std::thread([ahead = edited->ahead_.get()] { ahead->run(); });
    return edited;
}

EditedVideoReader::~EditedVideoReader() {
    if (!ahead_) return;
    {
        std::lock_guard lock(ahead_->mutex);
        ahead_->quit = true;
        ahead_->stopJob();
    }
    ahead_->wake.notify_all();
    if (ahead_->thread.joinable()) ahead_->thread.join();
}

int EditedVideoReader::spanAt(double edited) const {
    const auto& spans = composition_.segments;
    for (size_t i = 0; i < spans.size(); ++i) {
        const double end = double(spans[i].editedStart + spans[i].length) / CompositionSegment::kTimescale;
        if (edited < end) return int(i);
    }
    return int(spans.size()) - 1;
}

void EditedVideoReader::aimLookahead(int span) {
    const int next = span + 1;
    const bool any = span >= 0 && next < int(composition_.segments.size());
    const int target = any ? next : -1;
    {
        std::lock_guard lock(ahead_->mutex);
        if (ahead_->target == target) return;
        if (ahead_->working != target) ahead_->stopJob();
        ahead_->target = target;
        ahead_->targetTime = any ? composition_.segments[size_t(next)].sourceStartSeconds() : 0;
        ahead_->ready = -1;
        ahead_->failed = -1;
    }
    ahead_->wake.notify_all();
}

void EditedVideoReader::cancelLookahead() {
    {
        std::lock_guard lock(ahead_->mutex);
        if (ahead_->stopJob() || ahead_->ready >= 0) ++ahead_->cancelled;
        ahead_->target = -1;
        ahead_->ready = -1;
        ahead_->failed = -1;
    }
    // The next read aims the look-ahead anew, even within the span read last.
    span_ = -1;
}

const AVFrame* EditedVideoReader::frameAt(double edited, std::string* error) {
    const int span = spanAt(edited);
    if (span != span_) {
        bool taken = false;
        if (span >= 0) {
            std::unique_lock lock(ahead_->mutex);
            if (ahead_->ready == span) {
                ++preparedCrossings_;
                taken = true;
            } else if (ahead_->working == span) {
                // Still on its way: stop it between two frames and go on from where it is
                // (with no target, the thread does not start over once stopped).
                ahead_->target = -1;
                ahead_->stop.store(true);
                ahead_->wake.wait(lock, [&] { return ahead_->working < 0; });
                taken = ahead_->reader != nullptr;
                if (taken) ++takenOverCrossings_;
            }
            if (taken) std::swap(reader_, ahead_->reader);
            ahead_->ready = -1;
        }
        if (!taken && span_ >= 0 && span == span_ + 1) ++unpreparedCrossings_;
        span_ = span;
        aimLookahead(span);
    }
    const int64_t before = reader_->framesDecoded();
    const AVFrame* frame = reader_->frameAt(composition_.sourceTime(edited), error);
    decodedReading_ += reader_->framesDecoded() - before;
    return frame;
}

int EditedVideoReader::preparedSpan() const {
    std::lock_guard lock(ahead_->mutex);
    return ahead_->ready;
}

int64_t EditedVideoReader::framesDecodedAhead() const {
    std::lock_guard lock(ahead_->mutex);
    return ahead_->decoded;
}

int EditedVideoReader::lookaheadsCancelled() const {
    std::lock_guard lock(ahead_->mutex);
    return ahead_->cancelled;
}

}  // namespace qev
