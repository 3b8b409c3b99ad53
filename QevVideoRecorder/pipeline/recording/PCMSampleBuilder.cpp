/*
 * Stamps each packet at the first packet's arrival time plus the frames made before it, moving
 * that start forward whenever the host clock gets ahead.
 */
#include "PCMSampleBuilder.h"

#include "platform/HostClock.h"

#include <vector>

namespace qev {

AudioSampleRef PCMSampleBuilder::make(const uint8_t* bytes, size_t count) {
    return make(bytes, count, HostClock::now());
}

AudioSampleRef PCMSampleBuilder::make(const uint8_t* bytes, size_t count, const MediaTime& now) {
    if (!format_) {
        const AudioFormat format = PCMSampleBuilder::format();
        if (!format.isValid()) return nullptr;
        format_ = format;
    }
    if (count < 2 || !bytes) return nullptr;
    if (!start_) start_ = now;
    const int64_t frames = int64_t(count / 2);
    const MediaTime made(framesWritten_, int32_t(sampleRate_));
    MediaTime time = *start_ + made;
    // Example: 48000 frames after a start of 0 give 2.0 s; a packet coming at 2.5 s lags 0.5 s, so
    // start_ becomes 0.5 and the packet is stamped 2.5. Audio ahead of the clock is never pulled
    // back.
    if ((now - time).seconds() > kMaxLag) {
        start_ = now - made;
        time = now;
    }
    framesWritten_ += frames;
    // Copying frames * 2 bytes leaves out an odd last byte.
    std::vector<uint8_t> copy(bytes, bytes + frames * 2);
    return AudioSample::make(*format_, std::move(copy), time);
}

}  // namespace qev
