#pragma once

#include "MediaTime.h"
#include "PixelBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qev {

// One timing entry of a sample: how long it lasts, when it is shown, when it is decoded
// (the decode time is often invalid).
struct SampleTiming {
    MediaTime duration;
    MediaTime presentationTime;
    MediaTime decodeTime;
};

class SampleBuffer;
class VideoSample;
class AudioSample;
using SampleRef = std::shared_ptr<const SampleBuffer>;
using VideoSampleRef = std::shared_ptr<const VideoSample>;
using AudioSampleRef = std::shared_ptr<const AudioSample>;

// A timed piece of media. Samples are immutable once made and shared by reference;
// retiming makes a new sample that shares the media data.
class SampleBuffer {
public:
    enum class MediaType { Video, Audio };

    virtual ~SampleBuffer() = default;
    virtual MediaType mediaType() const = 0;

    const std::vector<SampleTiming>& timingEntries() const { return timing_; }
    // The first entry's presentation time; invalid without entries.
    MediaTime presentationTime() const;
    // The first entry's decode time; invalid without entries.
    MediaTime decodeTime() const;
    // The sum of the entries' durations; invalid without entries.
    MediaTime duration() const;
    // Show at once rather than at the presentation time (display layers honour it).
    bool displayImmediately() const { return displayImmediately_; }

    // A copy whose presentation and valid decode times are moved by `offset`; durations
    // unchanged, media shared. None when the sample has no timing entries.
    SampleRef retimed(const MediaTime& offset) const;

protected:
    SampleBuffer() = default;
    SampleBuffer(const SampleBuffer&) = default;
    virtual std::shared_ptr<SampleBuffer> clone() const = 0;

    std::vector<SampleTiming> timing_;
    bool displayImmediately_ = false;
};

class VideoSample final : public SampleBuffer {
public:
    // A sample of `pixels` presented at `time`, no decode time, marked for immediate display.
    // None without pixels.
    static VideoSampleRef make(PixelBufferRef pixels, const MediaTime& time, const MediaTime& duration);
    // A sample with explicit timing entries (capture sources, tests).
    static VideoSampleRef make(PixelBufferRef pixels, std::vector<SampleTiming> timing,
                               bool displayImmediately = false);

    MediaType mediaType() const override { return MediaType::Video; }
    const PixelBufferRef& pixelBuffer() const { return pixels_; }
    int width() const { return pixels_ ? pixels_->width() : 0; }
    int height() const { return pixels_ ? pixels_->height() : 0; }

    VideoSampleRef retimedVideo(const MediaTime& offset) const;

private:
    std::shared_ptr<SampleBuffer> clone() const override { return std::make_shared<VideoSample>(*this); }
    PixelBufferRef pixels_;

public:
    VideoSample() = default;
    VideoSample(const VideoSample&) = default;
};

enum class SampleFormat {
    Float32,  // 32-bit float, nominal range -1..1
    Int16,    // 16-bit signed
    Int32,    // 32-bit signed (24-bit sources are delivered left-aligned in 32 bits)
};

int bytesPerSample(SampleFormat format);

struct AudioFormat {
    double sampleRate = 48000;
    int channels = 2;
    SampleFormat sampleFormat = SampleFormat::Float32;
    bool interleaved = true;  // planar data holds each channel's frames one plane after another

    int bytesPerFrame() const { return bytesPerSample(sampleFormat) * channels; }
    bool isValid() const { return sampleRate > 0 && channels > 0 && channels <= 32; }
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

class AudioSample final : public SampleBuffer {
public:
    // PCM frames of `format` starting at `time`; one timing entry lasting frames / rate.
    // None when the format is invalid or the bytes do not hold a whole number of frames.
    static AudioSampleRef make(const AudioFormat& format, std::vector<uint8_t> bytes, const MediaTime& time);
    static AudioSampleRef make(const AudioFormat& format, std::shared_ptr<const std::vector<uint8_t>> bytes,
                               std::vector<SampleTiming> timing);

    MediaType mediaType() const override { return MediaType::Audio; }
    const AudioFormat& format() const { return format_; }
    int64_t frameCount() const { return frames_; }
    const uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
    size_t byteCount() const { return bytes_ ? bytes_->size() : 0; }
    const std::shared_ptr<const std::vector<uint8_t>>& bytes() const { return bytes_; }

    AudioSampleRef retimedAudio(const MediaTime& offset) const;
    // Frames [from, to) as a sample of their own presented at `time` (a copy of their bytes).
    // None for an empty or out-of-range span.
    AudioSampleRef part(int64_t from, int64_t to, const MediaTime& time) const;

private:
    std::shared_ptr<SampleBuffer> clone() const override { return std::make_shared<AudioSample>(*this); }
    AudioFormat format_;
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    int64_t frames_ = 0;

public:
    AudioSample() = default;
    AudioSample(const AudioSample&) = default;
};

}  // namespace qev
