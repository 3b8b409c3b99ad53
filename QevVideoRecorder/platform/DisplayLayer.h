#pragma once

#include "AtomicSlot.h"
#include "SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace qev {

// Where a producer (the compositor, a call decoder) hands finished pictures to the views
// that show them. Only the newest picture is kept and at most one "new picture" note is
// on its way to the main thread, so a busy or slow UI never holds up the producer: frames
// it did not get round to showing are simply replaced.
class DisplayLayer : public std::enable_shared_from_this<DisplayLayer> {
public:
    static std::shared_ptr<DisplayLayer> create();

    DisplayLayer(const DisplayLayer&) = delete;
    DisplayLayer& operator=(const DisplayLayer&) = delete;

    // Any thread. Never waits for the UI.
    void enqueue(VideoSampleRef sample);
    // Any thread. Drops the current picture; views show black.
    void flush();
    // Any thread. The newest picture, none after flush() or before the first one.
    VideoSampleRef latest() const { return latest_.load(); }

    // Main thread. `listener` runs on the main thread after one or more pictures arrived
    // (or a flush), once per batch. Returns a token for removeListener().
    int addListener(std::function<void()> listener);
    void removeListener(int token);

    uint64_t enqueuedCount() const { return enqueued_.load(std::memory_order_relaxed); }
    // How many batches reached the main thread; at most enqueuedCount() + flushes.
    uint64_t notificationCount() const { return notifications_.load(std::memory_order_relaxed); }

private:
    DisplayLayer() = default;
    void notify();
    void deliver();

    AtomicSlot<const VideoSample> latest_;
    std::atomic<bool> pending_{false};
    std::atomic<uint64_t> enqueued_{0};
    std::atomic<uint64_t> notifications_{0};
    // Main thread only.
    std::map<int, std::function<void()>> listeners_;
    int nextToken_ = 1;
};

using DisplayLayerRef = std::shared_ptr<DisplayLayer>;

}  // namespace qev
