#pragma once

#include "platform/PixelBuffer.h"
#include "platform/PixelBufferPool.h"

#include <QSizeF>
#include <QTransform>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace qev {

// What a source movie holds, as the edit composition needs it.
struct SourceInfo {
    bool hasVideo = false;
    int width = 0;  // stored frame size of the first video track
    int height = 0;
    QTransform transform;   // the track's display transform (rotation), identity when none
    double frameRate = 30;  // of the first video track; 30 when the file gives no usable rate
    int audioTracks = 0;
    std::vector<int> audioChannels;  // per audio track, in file order
    double duration = 0;             // seconds
    bool durationKnown = false;      // false: the container does not say (duration stays 0)

    // Displayed size: the stored size through the transform, both sides positive.
    QSizeF displaySize() const;
    // Quarter turns clockwise the transform shows the picture with (0 to 3); other angles
    // count as upright.
    int quarterTurns() const;
};

// Opens `file` and lists its tracks; the error's description when it cannot be read.
std::optional<SourceInfo> readSourceInfo(const std::filesystem::path& file, std::string* error);

// Decodes the first video track of a movie for random access by source time. Reading forward
// decodes in order; a jump backwards or far ahead seeks to the key frame before the target.
// Not thread-safe: one reader per thread.
class VideoTrackReader {
public:
    static std::unique_ptr<VideoTrackReader> open(const std::filesystem::path& file, std::string* error);
    ~VideoTrackReader();

    // The frame on screen at source second `t`: the last frame presented at or before it (the
    // first frame when `t` lies before it, the last one past the end). Null only when the track
    // has no decodable frame; `error` then says why. With `stop`, the reading gives up between
    // two decoded frames once it is set, returning null with `error` untouched; the reader
    // stays consistent, and a later call for the same time goes on from where it stopped.
    const AVFrame* frameAt(double t, std::string* error, const std::atomic<bool>* stop = nullptr);
    // Presentation time of the frame frameAt() last returned, in seconds.
    double currentTime() const { return currentTime_; }
    // Frames decoded since opening: what reading has cost.
    int64_t framesDecoded() const { return decoded_; }

private:
    VideoTrackReader() = default;
    bool decodeInto(AVFrame* frame, double* time, std::string* error);
    void seek(double t);
    // True when the file's index has a key frame before `t` well past the current frame, so
    // a seek skips decoding what lies between.
    bool keyFrameAhead(double t) const;

    struct Av;
    std::unique_ptr<Av> av_;
    bool haveCurrent_ = false;
    bool haveNext_ = false;
    bool eof_ = false;
    bool sought_ = false;  // seek() has placed the file; until then it stands at its start
    double currentTime_ = 0;
    double nextTime_ = 0;
    int64_t decoded_ = 0;
};

// Decodes one audio track of a movie to interleaved float at a fixed rate, for reading spans of
// source samples. Where the track has no sound (before its first sample, past its end, in gaps)
// it reads silence. Not thread-safe.
class AudioTrackReader {
public:
    // `track` counts the file's audio tracks from 0.
    static std::unique_ptr<AudioTrackReader> open(const std::filesystem::path& file, int track, int sampleRate,
                                                  std::string* error);
    ~AudioTrackReader();

    int channels() const { return channels_; }
    int sampleRate() const { return sampleRate_; }
    // Fills `out` with `count` frames (channels() floats each) starting at source sample `start`
    // (source seconds times the rate). False with `error` when decoding fails.
    bool read(int64_t start, int64_t count, float* out, std::string* error);
    // Where the track's sound ends, in frames at the reader's rate, once a read has reached the
    // end of the stream; none before. Readers of files whose length the container does not
    // give read on until this is known.
    std::optional<int64_t> endSample() const;

private:
    AudioTrackReader() = default;
    bool decodeMore(std::string* error);
    void seek(int64_t start);

    struct Av;
    std::unique_ptr<Av> av_;
    int channels_ = 1;
    int sampleRate_ = 48000;
    std::vector<float> buffer_;  // decoded frames from bufferStart_
    int64_t bufferStart_ = 0;
    bool positioned_ = false;  // bufferStart_ known (a frame arrived since the last seek)
    int64_t seekTarget_ = -1;  // nothing before it can be in the buffer; -1 before the first seek
    bool eof_ = false;
};

// The stored BGRA picture turned upright for `quarterTurns` clockwise quarter turns; the same
// buffer when there is nothing to turn, none when the new buffer cannot be made.
PixelBufferRef upright(const PixelBufferRef& stored, int quarterTurns);

// Converts decoded frames into the pixel buffers the writer and the render engine take (BGRA
// opaque, or NV12), scaling to the size asked. Keeps its scaler between frames; one per thread.
// Pictures come from its own pools: a fresh 1080p picture costs thousands of page faults, which
// on some machines take longer than the conversion itself.
class FrameConverter {
public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;
    // None when the buffer cannot be made.
    PixelBufferRef convert(const AVFrame& frame, PixelFormat format, int width, int height);

private:
    SwsContext* sws_ = nullptr;
    PixelBufferPool bgra_{PixelFormat::BGRA, 3};
    PixelBufferPool nv12_{PixelFormat::NV12, 3};
};

}  // namespace qev
