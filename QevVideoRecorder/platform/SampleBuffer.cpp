/*
 * Implements timing queries, retiming and construction for video and audio samples. Timing lives
 * in a vector of entries: the single-entry factories build one entry from a time and a duration,
 * and the queries read the first entry or sum them all. Retiming goes through the virtual clone,
 * so the copy keeps its subclass and media while only its timing entries change.
 */
#include "SampleBuffer.h"

#include <cmath>
#include <cstdint>

namespace qev {

MediaTime SampleBuffer::presentationTime() const {
    return timing_.empty() ? MediaTime::invalid() : timing_.front().presentationTime;
}

MediaTime SampleBuffer::decodeTime() const {
    return timing_.empty() ? MediaTime::invalid() : timing_.front().decodeTime;
}

MediaTime SampleBuffer::duration() const {
    if (timing_.empty()) return MediaTime::invalid();
    MediaTime total = timing_.front().duration;
    // Durations add by MediaTime rules, so mixed timescales are brought to a common one, and an
    // invalid entry makes the total invalid.
    for (size_t i = 1; i < timing_.size(); ++i) total = total + timing_[i].duration;
    return total;
}

SampleRef SampleBuffer::retimed(const MediaTime& offset) const {
    if (timing_.empty()) return nullptr;
    // clone copy-constructs the concrete subclass, whose pixel buffer or byte vector is held by
    // shared_ptr and so is shared rather than copied.
    auto copy = clone();
    if (!copy) return nullptr;
    for (auto& entry : copy->timing_) {
        entry.presentationTime = entry.presentationTime + offset;
        // Only valid decode times move, while the presentation time is shifted unconditionally.
        if (entry.decodeTime.isValid()) entry.decodeTime = entry.decodeTime + offset;
    }
    return copy;
}

VideoSampleRef VideoSample::make(PixelBufferRef pixels, const MediaTime& time, const MediaTime& duration) {
    // Aggregate order is duration, presentation time, decode time, and displayImmediately is set
    // to true.
    return make(std::move(pixels), {SampleTiming{duration, time, MediaTime::invalid()}}, true);
}

VideoSampleRef VideoSample::make(PixelBufferRef pixels, std::vector<SampleTiming> timing, bool displayImmediately) {
    if (!pixels) return nullptr;
    auto sample = std::make_shared<VideoSample>();
    sample->pixels_ = std::move(pixels);
    sample->timing_ = std::move(timing);
    sample->displayImmediately_ = displayImmediately;
    return sample;
}

VideoSampleRef VideoSample::retimedVideo(const MediaTime& offset) const {
    return std::static_pointer_cast<const VideoSample>(retimed(offset));
}

int bytesPerSample(SampleFormat format) {
    switch (format) {
    case SampleFormat::Float32: return 4;
    case SampleFormat::Int16: return 2;
    case SampleFormat::Int32: return 4;
    }
    return 0;
}

AudioSampleRef AudioSample::make(const AudioFormat& format, std::vector<uint8_t> bytes, const MediaTime& time) {
    if (!format.isValid()) return nullptr;
    size_t frameBytes = size_t(format.bytesPerFrame());
    // A trailing partial frame rejects the whole buffer. For example, 10 bytes of stereo Int16 (4
    // bytes a frame) fail.
    if (bytes.size() % frameBytes != 0) return nullptr;
    int64_t frames = int64_t(bytes.size() / frameBytes);
    // A whole rate that fits the time scale is the scale; any other (22050.5, or an absurd rate a
    // device may claim) gives the duration in nanoseconds. Checked before converting: a rate
    // beyond int can't be converted at all.
    const bool wholeRate = format.sampleRate <= double(INT32_MAX) && format.sampleRate == std::trunc(format.sampleRate);
    // At 48000 Hz, 480 frames become exactly 480/48000, which is 10 ms. At 22050.5 Hz the seconds
    // are instead rounded to nanoseconds.
    MediaTime duration = wholeRate ? MediaTime(frames, int32_t(format.sampleRate))
                                   : MediaTime::fromSeconds(double(frames) / format.sampleRate, 1'000'000'000);
    // The bytes move into a shared const vector so that retimed copies share them.
    return make(format, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)),
                {SampleTiming{duration, time, MediaTime::invalid()}});
}

AudioSampleRef AudioSample::make(const AudioFormat& format, std::shared_ptr<const std::vector<uint8_t>> bytes,
                                 std::vector<SampleTiming> timing) {
    if (!format.isValid() || !bytes) return nullptr;
    size_t frameBytes = size_t(format.bytesPerFrame());
    if (bytes->size() % frameBytes != 0) return nullptr;
    auto sample = std::make_shared<AudioSample>();
    sample->format_ = format;
    sample->frames_ = int64_t(bytes->size() / frameBytes);
    sample->bytes_ = std::move(bytes);
    sample->timing_ = std::move(timing);
    return sample;
}

AudioSampleRef AudioSample::retimedAudio(const MediaTime& offset) const {
    return std::static_pointer_cast<const AudioSample>(retimed(offset));
}

AudioSampleRef AudioSample::part(int64_t from, int64_t to, const MediaTime& time) const {
    // Requires 0 <= from < to <= frameCount. Anything else, including an empty span, yields null.
    if (from < 0 || to > frames_ || from >= to || !bytes_) return nullptr;
    const size_t sampleBytes = size_t(bytesPerSample(format_.sampleFormat));
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(to - from) * size_t(format_.bytesPerFrame()));
    if (format_.interleaved) {
        const size_t frameBytes = size_t(format_.bytesPerFrame());
        bytes.insert(bytes.end(), bytes_->begin() + ptrdiff_t(size_t(from) * frameBytes),
                     bytes_->begin() + ptrdiff_t(size_t(to) * frameBytes));
    } else {
        // One plane per channel, each the whole sample's frames long.
        const size_t plane = size_t(frames_) * sampleBytes;
        for (int channel = 0; channel < format_.channels; ++channel) {
            const auto start = bytes_->begin() + ptrdiff_t(size_t(channel) * plane);
            // Each channel's slice is appended in turn, so the result is planar again, with planes
            // of to - from frames.
            bytes.insert(bytes.end(), start + ptrdiff_t(size_t(from) * sampleBytes),
                         start + ptrdiff_t(size_t(to) * sampleBytes));
        }
    }
    // The part gets a fresh single entry whose duration comes from its own frame count and rate,
    // not from the parent's entries.
    return make(format_, std::move(bytes), time);
}

}  // namespace qev
