#pragma once

#include "platform/HostClock.h"
#include "platform/MediaHeader.h"
#include "platform/PixelBuffer.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qev {

// Encodes programme frames into H.264 for the guests of a call: libx264, Main profile, no
// B-frames, tuned for latency. Each frame is fitted into the fixed encoded size over black.
// Output is one access unit per frame as 4-byte big-endian length-prefixed NAL units; the
// parameter sets are handed out separately before every key frame.
class CallVideoEncoder {
public:
    using FrameHandler = std::function<void(std::vector<uint8_t> frame, MediaHeader header)>;
    using ParameterSetHandler =
        std::function<void(int width, int height, std::vector<uint8_t> sps, std::vector<uint8_t> pps)>;

    // A pending key request older than this when the next frame arrives is dropped.
    static constexpr double kKeyRequestLifetime = 0.5;
    // At most one frame waits while another is encoded: a newer frame replaces the waiting
    // one, so a slow encoder sends the newest picture rather than queueing itself behind.
    static constexpr int kFramesInFlight = 2;

    CallVideoEncoder(int width, int height, int bitrate, int fps);
    // Lets the frame being encoded finish; output still pending is discarded.
    ~CallVideoEncoder();

    CallVideoEncoder(const CallVideoEncoder&) = delete;
    CallVideoEncoder& operator=(const CallVideoEncoder&) = delete;

    // Called on `queue()`. Set both before the first encode().
    FrameHandler onFrame;
    ParameterSetHandler onParameterSets;
    // The host clock in seconds that key requests are timed by; tests set their own. Set before
    // the first encode() or requestKeyFrame().
    std::function<double()> clock = HostClock::nowSeconds;

    // Scales and submits one frame (BGRA of any size); `time` in seconds becomes the header's
    // timestamp unchanged. Returns at once; called on the compositor's queue. Without a
    // working encoder the frame is dropped; a frame still waiting for the encoder is replaced
    // by this one (counted in droppedFrames(); a key request it carried passes on).
    void encode(PixelBufferRef pixels, double time);
    // Frames replaced while waiting, since creation. Any thread.
    int64_t droppedFrames() const { return dropped_.load(); }

    // A key request: the next frame encoded within kKeyRequestLifetime is a forced key frame.
    // Any thread. The time is on the host clock, in seconds.
    void requestKeyFrame();
    void setLastKeyRequest(double hostSeconds) { lastKeyRequest_.store(hostSeconds); }
    double lastKeyRequest() const { return lastKeyRequest_.load(); }
    bool sentParameterSets() const { return sentParameterSets_.load(); }

    bool isValid() const { return context_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    SerialQueue& queue() { return *queue_; }

    // Where a w x h picture lands when fitted, centred, into W x H (uniform scale, enlarging too).
    struct Placement {
        int x, y, width, height;
        friend bool operator==(const Placement&, const Placement&) = default;
    };
    static Placement fit(int w, int h, int W, int H);

    static constexpr double kDistantPast = -std::numeric_limits<double>::infinity();

private:
    void open(int bitrate, int fps);

    struct Waiting {
        PixelBufferRef pixels;
        double time = 0;
        bool forceKey = false;
    };
    void encodeNext();
    void encodeOnQueue(const PixelBufferRef& pixels, double time, bool forceKey);
    void emit(AVPacket* packet, double time);

    int width_ = 0;
    int height_ = 0;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::atomic<double> lastKeyRequest_{kDistantPast};
    std::atomic<bool> sentParameterSets_{false};
    std::atomic<bool> closing_{false};

    std::mutex waitingMutex_;
    std::optional<Waiting> waiting_;  // guarded by waitingMutex_
    std::atomic<int64_t> dropped_{0};

    // On queue_ only.
    AVFrame* frame_ = nullptr;         // the encoder's input picture
    PixelBufferRef canvas_;            // the fitted BGRA picture before conversion
    std::map<int64_t, double> times_;  // encoder pts -> the caller's time, until output
    int64_t lastPts_ = std::numeric_limits<int64_t>::min();

    std::unique_ptr<SerialQueue> queue_;  // last: stopped first, before the codec goes
};

}  // namespace qev
