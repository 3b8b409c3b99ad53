#pragma once

#include "platform/SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qev {

// A programme picture shown by a view: frames are enqueued from the compositor's queue and the
// view (supplied by the UI) draws the latest one. The layer is the engine-side half; it knows
// nothing of widgets. A view whose drawing fails marks the layer failed; the producer then
// flushes it before the next frame, which drops the held picture and clears the failure.
class SampleDisplayLayer {
public:
    // How the picture is fitted into the view.
    enum class Gravity { resize, resizeAspect, resizeAspectFill };

    SampleDisplayLayer() = default;
    SampleDisplayLayer(const SampleDisplayLayer&) = delete;
    SampleDisplayLayer& operator=(const SampleDisplayLayer&) = delete;

    // Main thread.
    void setVideoGravity(Gravity gravity) { gravity_.store(gravity); }
    Gravity videoGravity() const { return gravity_.load(); }
    // Called by the view (any thread) with nothing but a wake-up: it reads latest() itself.
    // Set before frames flow.
    void setOnFrame(std::function<void()> handler);

    // Any thread (the compositor's queue).
    void enqueue(const VideoSampleRef& sample);
    void flush();
    bool failed() const { return failed_.load(); }
    // The view reports that it could not show the picture.
    void markFailed() { failed_.store(true); }

    // The picture to show now; none after a flush until the next frame.
    VideoSampleRef latest() const;
    uint64_t enqueuedCount() const { return enqueued_.load(); }
    uint64_t flushCount() const { return flushes_.load(); }

private:
    std::atomic<Gravity> gravity_{Gravity::resizeAspect};
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> enqueued_{0};
    std::atomic<uint64_t> flushes_{0};
    mutable std::mutex mutex_;
    VideoSampleRef latest_;
    std::function<void()> onFrame_;
};

}  // namespace qev
