#pragma once

#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <mutex>
#include <optional>

namespace qev {

// Moves one source's samples onto the host clock. The first sample fixes a constant
// offset (zero when the source is within half a second of the host clock already); every
// later sample is shifted by it. Drift is not corrected.
class TimeAligner {
public:
    TimeAligner() = default;

    // On the source's sample queue. Never fails: at worst the sample comes back unchanged.
    SampleRef align(const SampleRef& sample);
    VideoSampleRef align(const VideoSampleRef& sample);
    AudioSampleRef align(const AudioSampleRef& sample);

    // The owner clears the offset when the source behind the aligner changes (main thread).
    void clear();
    std::optional<MediaTime> offset() const;

private:
    mutable std::mutex mutex_;
    std::optional<MediaTime> offset_;
};

}  // namespace qev
