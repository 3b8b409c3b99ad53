#pragma once

#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qev {

// Turns the call's raw audio packets (16-bit signed little-endian mono PCM at 24000 Hz) into
// timed samples for the call-audio track. The packets are stamped by the amount of audio
// already made, not by when they arrive, so the track has no gaps and a late packet lands
// right after the one before. The mix can fall behind the host clock, though (its output ran
// dry on a busy machine and played silence meanwhile): a packet that comes more than kMaxLag
// after where the audio made so far ends is stamped when it comes, so what is heard later in a
// long take, a guest who joins late among it, stays where every other track has it. One
// builder per recording; not thread-safe (one packet at a time, on the call audio player's
// queue).
class PCMSampleBuilder {
public:
    static constexpr double kSampleRate = 24000;
    static constexpr double kMaxLag = 0.1;  // seconds
    // The format of every sample it makes, the call's mix as the player hands it over.
    static AudioFormat format() { return AudioFormat{kSampleRate, 1, SampleFormat::Int16, true}; }

    // None for fewer than 2 bytes; an odd last byte is not a whole sample and is left out.
    AudioSampleRef make(const uint8_t* bytes, size_t count);
    // As make(bytes, count), the packet having come at `now` on the host clock.
    AudioSampleRef make(const uint8_t* bytes, size_t count, const MediaTime& now);

    int64_t framesWritten() const { return framesWritten_; }
    const std::optional<MediaTime>& start() const { return start_; }

private:
    std::optional<AudioFormat> format_;
    int64_t framesWritten_ = 0;
    std::optional<MediaTime> start_;
    double sampleRate_ = kSampleRate;
};

}  // namespace qev
