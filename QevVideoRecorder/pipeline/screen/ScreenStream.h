#pragma once

#include "pipeline/screen/ScreenCropper.h"
#include "pipeline/screen/ScreenTarget.h"
#include "platform/SampleBuffer.h"

#include <QRectF>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qev {

class SerialQueue;

// What a stream captures. A display filter reads the display's rectangle of the screen; the
// applications it names cannot be hidden or isolated by an X server, so for an application
// capture they only decide the crop (see ScreenSource). A window filter follows one window
// wherever it moves and puts it at the frame's top-left corner.
struct ScreenFilter {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    ScreenDisplay display;
    std::vector<ScreenApp> excludedApps;
    std::vector<ScreenApp> includedApps;
    std::optional<ScreenWindow> window;
    QRectF contentRect;  // window filters: the window's rectangle in points, at the origin
    double pointPixelScale = 1;
};

// What comes with each frame: whether it is complete and, for window captures, where the
// window lies in it (points) and the pixels per point.
struct ScreenFrameInfo {
    enum Status { complete = 0, idle = 1 };
    int status = complete;
    // Frames of the configured rate lost since the previous frame handed over: ticks the
    // capture thread did not get to, grabs dropped for a full queue, grabs that failed.
    int lostBefore = 0;
    std::optional<QRectF> contentRect;
    std::optional<double> scaleFactor;
};

// Grabs the screen through X at the configured rate on a thread of its own ("qev.screen.capture")
// and hands frames and system audio to a delivery queue. Grabs keep to a fixed grid of frame
// times: a late grab does not push the later ones back, and the grid times it missed are counted
// as lost. Keeps at most `queueDepth` frames waiting there and drops grabs beyond that. Frames
// identical to the previous one go out with the idle status.
class ScreenStream {
public:
    using FrameHandler = std::function<void(VideoSampleRef, const ScreenFrameInfo&)>;  // on the delivery queue
    using AudioHandler = std::function<void(AudioSampleRef)>;                          // on the delivery queue
    using StopHandler = std::function<void(const std::string&)>;                       // on the capture thread

    ScreenStream(ScreenFilter filter, ScreenStreamConfig config, SerialQueue& delivery);
    ~ScreenStream();  // stops; must not run on the capture thread

    ScreenStream(const ScreenStream&) = delete;
    ScreenStream& operator=(const ScreenStream&) = delete;

    // Set before start().
    void setFrameHandler(FrameHandler h);
    void setAudioHandler(AudioHandler h);
    void setStopHandler(StopHandler h);

    // Blocks until the first grab is scheduled and system audio (when configured) records.
    bool start(std::string* error);
    // Blocks until no grab runs; nothing is delivered afterwards. Any thread but the capture thread.
    void stop();
    // Both apply from the next grab; any thread.
    void updateConfiguration(const ScreenStreamConfig& config);
    void updateFilter(const ScreenFilter& filter);

    struct Counts {
        uint64_t delivered = 0;  // complete frames
        uint64_t idle = 0;       // unchanged frames
        uint64_t dropped = 0;    // grabs skipped because the delivery queue was full
        uint64_t missed = 0;     // frame times the capture thread was too late for
        uint64_t failed = 0;     // grabs that gave no picture (no buffer, X refused)
    };
    Counts counts() const;
    bool usesSharedMemory() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace qev
