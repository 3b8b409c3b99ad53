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
// it did not get round to showing are simply replaced. The layer knows nothing of widgets;
// views listen to it. It may be held by value or shared (views share it through
// DisplayLayerRef); a note still on its way when the layer goes is dropped.
//
// A view whose drawing fails marks the layer failed; the producer then flushes it before
// the next picture, which drops the held picture and clears the failure.
class DisplayLayer {
public:
    // How the picture is fitted into the view.
    enum class Gravity { resize, resizeAspect, resizeAspectFill };

    DisplayLayer();
    ~DisplayLayer();
    DisplayLayer(const DisplayLayer&) = delete;
    DisplayLayer& operator=(const DisplayLayer&) = delete;
    static std::shared_ptr<DisplayLayer> create() { return std::make_shared<DisplayLayer>(); }

    // Main thread.
    void setVideoGravity(Gravity gravity) { gravity_.store(gravity); }
    Gravity videoGravity() const { return gravity_.load(); }

    // Any thread. Never waits for the UI. An empty sample changes nothing.
    void enqueue(VideoSampleRef sample);
    // Any thread. Drops the current picture (views show black) and clears a failure.
    void flush();
    // Any thread. The newest picture, none after flush() or before the first one.
    VideoSampleRef latest() const { return latest_.load(); }
    bool failed() const { return failed_.load(); }
    // Any thread: the view could not show the picture.
    void markFailed() { failed_.store(true); }

    // Any thread. `handler` runs inside every enqueue(), on the producer's thread, for the few
    // observers that must see each picture as it comes (measurements, wiring checks); it reads
    // latest() itself and must return quickly. None removes it.
    void setOnFrame(std::function<void()> handler);

    // Main thread. `listener` runs on the main thread after one or more pictures arrived
    // (or a flush), once per batch. Returns a token for removeListener().
    int addListener(std::function<void()> listener);
    void removeListener(int token);

    uint64_t enqueuedCount() const { return enqueued_.load(std::memory_order_relaxed); }
    uint64_t flushCount() const { return flushes_.load(std::memory_order_relaxed); }
    // How many batches reached the main thread; at most enqueuedCount() + flushCount().
    uint64_t notificationCount() const;

private:
    // What a note on its way to the main thread needs; it may outlive the layer.
    struct Notes;

    void notify();

    AtomicSlot<const VideoSample> latest_;
    std::atomic<Gravity> gravity_{Gravity::resizeAspect};
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> enqueued_{0};
    std::atomic<uint64_t> flushes_{0};
    AtomicSlot<const std::function<void()>> onFrame_;
    std::shared_ptr<Notes> notes_;
};

using DisplayLayerRef = std::shared_ptr<DisplayLayer>;

}  // namespace qev
