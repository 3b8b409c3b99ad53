#pragma once

#include "platform/MediaHeader.h"
#include "platform/PixelBuffer.h"
#include "platform/PixelBufferPool.h"
#include "platform/SerialQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace qev {

// Decodes one remote participant's H.264 frames (4-byte length-prefixed NAL units, the
// parameter sets given separately) into BGRA pictures. Everything it is given comes from a
// peer: malformed frames and parameter sets are dropped, and pictures larger than
// kMaxPixels are refused.
//
// Two ways to drive it, never both on one decoder: decode() and setParameterSets() decode on
// the calling thread; submit() and submitParameterSets() hand the work to the decoder's own
// queue "qev.call.decoder" and return at once, so the connection that receives the frames is
// never held up by decoding. There, a live call never queues itself behind: a key frame makes
// every frame waiting before it stale, and when more than kMaxWaiting frames wait the waiting
// ones are dropped and the decoder skips to the next key frame; a picture is converted and
// handed on only when no newer frame is waiting.
class CallVideoDecoder {
public:
    using FrameHandler = std::function<void(PixelBufferRef picture, double timestamp)>;

    // The largest picture accepted from a peer (4096 x 2304).
    static constexpr int64_t kMaxPixels = 4096LL * 2304LL;
    static constexpr int kMaxDimension = 8192;

    // Frames that may wait for the decoder's queue before it skips to the next key frame.
    static constexpr int kMaxWaiting = 3;

    CallVideoDecoder();
    ~CallVideoDecoder();

    CallVideoDecoder(const CallVideoDecoder&) = delete;
    CallVideoDecoder& operator=(const CallVideoDecoder&) = delete;

    // Called on the thread that calls decode(), or on queue() for submitted frames, with the
    // header's timestamp. Set before the first frame.
    FrameHandler onFrame;

    // Installs new parameter sets (one raw NAL unit each) and a fresh decoder, which then
    // waits for a key frame. Sets that cannot be read, or that describe a picture over
    // kMaxPixels, leave the decoder as it was; returns whether they were installed. The size comes from the SPS; width and height are unused.
    bool setParameterSets(int width, int height, std::span<const uint8_t> sps, std::span<const uint8_t> pps);

    // Decodes one frame. Dropped without parameter sets, while waiting for a key frame
    // (header flag bit 0), or when the NAL lengths do not match the bytes present.
    void decode(std::span<const uint8_t> frame, const MediaHeader& header);

    // The same on the decoder's queue, in the order submitted. Any one thread at a time.
    void submit(std::vector<uint8_t> frame, const MediaHeader& header);
    void submitParameterSets(int width, int height, std::vector<uint8_t> sps, std::vector<uint8_t> pps);
    // Waits for the work submitted before (nothing once stopped).
    void sync();
    // Ends the decoder's queue and thread and frees the codec, at once: a participant that left
    // must not hold a thread and descriptors until whoever keeps its entry lets go. Work still
    // waiting is dropped and later submits are ignored. Any thread but the decoder's queue.
    void stop();

    // Submitted frames thrown away before decoding because newer ones made them stale.
    int64_t droppedFrames() const { return dropped_.load(); }
    // Decoded pictures not converted nor handed on because a newer frame was waiting.
    int64_t skippedPictures() const { return skipped_.load(); }

    // Read on the thread that decodes (the decoder's queue for submitted work).
    bool hasSession() const { return context_ != nullptr; }
    bool waitingForKeyframe() const { return waitingForKeyframe_; }

    // Not after stop().
    SerialQueue& queue() { return *queue_; }

private:
    struct Work {
        enum class Kind { frame, parameterSets, skipToKeyFrame } kind = Kind::frame;
        std::vector<uint8_t> bytes;  // the frame, or the SPS
        std::vector<uint8_t> pps;
        MediaHeader header;
    };
    void drain();
    void decodeFrame(std::span<const uint8_t> frame, const MediaHeader& header, bool convert);
    void deliver(AVFrame* frame);
    PixelBufferRef toBGRA(const AVFrame* frame);

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwsContext* sws_ = nullptr;
    // The pictures handed on, reused once their users let go: a call does not allocate a
    // picture per frame, and what it holds goes with the decoder.
    PixelBufferPool pictures_{PixelFormat::BGRA, 2};
    std::vector<uint8_t> format_;  // the avcC record built from the installed SPS and PPS
    bool waitingForKeyframe_ = true;

    // Decoder pts -> header timestamp, so a picture carries its own frame's time.
    struct Stamp {
        int64_t pts = -1;
        double timestamp = 0;
    };
    std::array<Stamp, 32> stamps_{};
    int64_t nextPts_ = 0;

    std::mutex waitingMutex_;
    std::deque<Work> waiting_;          // guarded by waitingMutex_
    int waitingFrames_ = 0;             // frames in waiting_; guarded by waitingMutex_
    bool draining_ = false;             // a drain is posted; guarded by waitingMutex_
    bool skipping_ = false;             // delta frames go until a key frame; guarded by waitingMutex_
    std::atomic<bool> closing_{false};  // written under waitingMutex_
    std::atomic<int64_t> dropped_{0};
    std::atomic<int64_t> skipped_{0};
    // Last: stopped first, before the codec goes. Replaced (by stop()) under waitingMutex_.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace qev
