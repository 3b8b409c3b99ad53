#include "PCMSampleBuilder.h"

#include "platform/HostClock.h"

#include <vector>

namespace qev {

AudioSampleRef PCMSampleBuilder::make(const uint8_t* bytes, size_t count) {
    if (!format_) {
        AudioFormat format{sampleRate_, 1, SampleFormat::Int16, true};
        if (!format.isValid()) return nullptr;
        format_ = format;
    }
    if (count < 2 || !bytes) return nullptr;
    if (!start_) start_ = HostClock::now();
    const int64_t frames = int64_t(count / 2);
    const MediaTime time = *start_ + MediaTime(framesWritten_, int32_t(sampleRate_));
    framesWritten_ += frames;
    std::vector<uint8_t> copy(bytes, bytes + frames * 2);
    return AudioSample::make(*format_, std::move(copy), time);
}

}  // namespace qev
