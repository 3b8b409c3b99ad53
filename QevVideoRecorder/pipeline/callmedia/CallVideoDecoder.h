#pragma once

#include "platform/MediaHeader.h"
#include "platform/PixelBuffer.h"

#include <array>
#include <cstdint>
#include <functional>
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
// kMaxPixels are refused. Not thread-safe: one participant's connection queue drives it.
class CallVideoDecoder {
public:
    using FrameHandler = std::function<void(PixelBufferRef picture, double timestamp)>;

    // The largest picture accepted from a peer (4096 x 2304).
    static constexpr int64_t kMaxPixels = 4096LL * 2304LL;
    static constexpr int kMaxDimension = 8192;

    CallVideoDecoder() = default;
    ~CallVideoDecoder();

    CallVideoDecoder(const CallVideoDecoder&) = delete;
    CallVideoDecoder& operator=(const CallVideoDecoder&) = delete;

    // Called on the thread that calls decode(), with the header's timestamp.
    FrameHandler onFrame;

    // Installs new parameter sets (one raw NAL unit each) and a fresh decoder, which then
    // waits for a key frame. Sets that cannot be read, or that describe a picture over
    // kMaxPixels, leave the decoder as it was; returns whether they were installed. The size comes from the SPS; width and height are unused.
    bool setParameterSets(int width, int height, std::span<const uint8_t> sps, std::span<const uint8_t> pps);

    // Decodes one frame. Dropped without parameter sets, while waiting for a key frame
    // (header flag bit 0), or when the NAL lengths do not match the bytes present.
    void decode(std::span<const uint8_t> frame, const MediaHeader& header);

    bool hasSession() const { return context_ != nullptr; }
    bool waitingForKeyframe() const { return waitingForKeyframe_; }

private:
    void deliver(AVFrame* frame);
    PixelBufferRef toBGRA(const AVFrame* frame);

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::vector<uint8_t> format_;  // the avcC record built from the installed SPS and PPS
    bool waitingForKeyframe_ = true;

    // Decoder pts -> header timestamp, so a picture carries its own frame's time.
    struct Stamp {
        int64_t pts = -1;
        double timestamp = 0;
    };
    std::array<Stamp, 32> stamps_{};
    int64_t nextPts_ = 0;
};

}  // namespace qev
