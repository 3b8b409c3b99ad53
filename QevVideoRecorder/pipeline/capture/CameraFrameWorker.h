#pragma once

#include "CameraBackend.h"
#include "CameraFrameConverter.h"
#include "platform/SampleBuffer.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qev {

// Converts a camera's frames on a thread of its own ("qev.camera.decode"), so that the thread
// taking buffers from the device only copies the bytes and gives the buffer back. Decoding a
// 1080p Motion JPEG frame takes milliseconds, and on a busy machine a capture thread that also
// decoded came back too late for the device's next frames.
class CameraFrameWorker {
public:
    // Frames copied and waiting for conversion; a frame beyond them drops the oldest waiting.
    static constexpr int kMaxWaiting = 4;

    // How the bytes of a frame are laid out (a V4L2 fourcc; 0 bytes per line: packed).
    struct Layout {
        uint32_t pixelFormat = 0;
        int width = 0;
        int height = 0;
        int bytesPerLine = 0;
    };

    // `onFrame` runs on the worker's thread with every converted frame, in order.
    explicit CameraFrameWorker(CameraStream::FrameHandler onFrame);
    ~CameraFrameWorker();
    CameraFrameWorker(const CameraFrameWorker&) = delete;
    CameraFrameWorker& operator=(const CameraFrameWorker&) = delete;

    // Any one thread at a time (the capture thread): copies `size` bytes from `data` and
    // returns at once.
    void submit(const Layout& layout, const uint8_t* data, size_t size, const SampleTiming& timing);
    // Drops the frames waiting and waits for the one being converted: after it returns no
    // handler runs until the next submit. Not from the handler.
    void stop();

    // Frames dropped because conversion fell behind, and frames that did not convert
    // (damaged). Any thread.
    int dropped() const;
    int damaged() const;
    // Frames copied and not yet converted. Any thread.
    int waiting() const;

private:
    struct Frame {
        Layout layout;
        std::vector<uint8_t> bytes;
        SampleTiming timing;
    };

    void run();

    CameraStream::FrameHandler onFrame_;
    CameraFrameConverter converter_;  // worker thread only
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Frame> waiting_;
    std::vector<std::vector<uint8_t>> spare_;  // byte buffers of converted frames, reused
    bool converting_ = false;
    bool quitting_ = false;
    int dropped_ = 0;
    int damaged_ = 0;
    std::thread thread_;
};

}  // namespace qev
