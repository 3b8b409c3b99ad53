/*
 * Moves camera frame conversion off the stream's thread. submit copies each frame into a bounded
 * queue, and one worker thread converts frames in order and hands each sample to onFrame. When
 * kMaxWaiting frames are queued, the oldest is dropped and counted. Byte vectors are recycled
 * through spare_. mutex_ guards the queue, the counters and converting_, which stop() waits on.
 */
#include "CameraFrameWorker.h"

#include <pthread.h>

#include <cstring>
#include <utility>

namespace qev {

CameraFrameWorker::CameraFrameWorker(CameraStream::FrameHandler onFrame)
    : onFrame_(std::move(onFrame)), thread_([this] { run(); }) {}

CameraFrameWorker::~CameraFrameWorker() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
        // Queued frames are discarded, not converted; a conversion in progress still finishes
        // before join returns.
        waiting_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void CameraFrameWorker::submit(const Layout& layout, const uint8_t* data, size_t size, const SampleTiming& timing) {
    if (!data || size == 0) return;
    std::vector<uint8_t> bytes;
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            bytes = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // The copy happens outside the lock, so the worker is never held up by it.
    bytes.resize(size);
    std::memcpy(bytes.data(), data, size);
    {
        std::lock_guard lock(mutex_);
        if (int(waiting_.size()) >= kMaxWaiting) {
            // The oldest frame makes room, so the newest is kept; its buffer is kept in spare_ for
            // reuse.
            spare_.push_back(std::move(waiting_.front().bytes));
            waiting_.pop_front();
            ++dropped_;
        }
        waiting_.push_back({layout, std::move(bytes), timing});
    }
    wake_.notify_one();
}

void CameraFrameWorker::stop() {
    std::unique_lock lock(mutex_);
    for (auto& frame : waiting_) spare_.push_back(std::move(frame.bytes));
    waiting_.clear();
    // Waits only for the conversion in progress; frames submitted afterwards still queue.
    idle_.wait(lock, [this] { return !converting_; });
}

int CameraFrameWorker::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

int CameraFrameWorker::damaged() const {
    std::lock_guard lock(mutex_);
    return damaged_;
}

int CameraFrameWorker::waiting() const {
    std::lock_guard lock(mutex_);
    return int(waiting_.size());
}

void CameraFrameWorker::run() {
    pthread_setname_np(pthread_self(), "qev.camera.deco");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quitting_ || !waiting_.empty(); });
        // quitting_ wins over queued frames.
        if (quitting_) return;
        Frame frame = std::move(waiting_.front());
        waiting_.pop_front();
        converting_ = true;
        // Unlocked during conversion and the handler, so submit is never blocked and onFrame may
        // wait.
        lock.unlock();
        const Layout& l = frame.layout;
        PixelBufferRef pixels = converter_.convert(l.pixelFormat, l.width, l.height, frame.bytes.data(),
                                                   frame.bytes.size(), l.bytesPerLine, nullptr);
        const bool converted = pixels != nullptr;
        // A damaged frame is skipped; the next one usually decodes.
        if (converted && onFrame_) {
            if (auto sample = VideoSample::make(std::move(pixels), {frame.timing})) onFrame_(std::move(sample));
        }
        lock.lock();
        if (!converted) ++damaged_;
        // At most kMaxWaiting + 1 spare buffers are kept; any more are freed.
        if (spare_.size() < size_t(kMaxWaiting) + 1) spare_.push_back(std::move(frame.bytes));
        converting_ = false;
        // Wakes stop(), which waits for converting_ to clear.
        idle_.notify_all();
    }
}

}  // namespace qev
