#include "TimeAligner.h"

#include "platform/HostClock.h"

#include <cmath>

namespace qev {

SampleRef TimeAligner::align(const SampleRef& sample) {
    if (!sample) return sample;
    MediaTime shift;
    {
        std::lock_guard lock(mutex_);
        if (!offset_) {
            MediaTime pts = sample->presentationTime();
            // A sample without a usable time gives no basis for a shift: it passes unchanged
            // and the next timed sample fixes the offset.
            if (!pts.isNumeric()) return sample;
            MediaTime d = HostClock::now() - pts;
            // A source already on the host clock (or within half a second of it) is left
            // untouched, so the first sample's delivery delay is not added to every sample.
            offset_ = std::fabs(d.seconds()) < 0.5 ? MediaTime::zero() : d;
        }
        shift = *offset_;
    }
    if (shift == MediaTime::zero()) return sample;
    SampleRef moved = sample->retimed(shift);
    return moved ? moved : sample;
}

VideoSampleRef TimeAligner::align(const VideoSampleRef& sample) {
    return std::static_pointer_cast<const VideoSample>(align(SampleRef(sample)));
}

AudioSampleRef TimeAligner::align(const AudioSampleRef& sample) {
    return std::static_pointer_cast<const AudioSample>(align(SampleRef(sample)));
}

void TimeAligner::clear() {
    std::lock_guard lock(mutex_);
    offset_.reset();
}

std::optional<MediaTime> TimeAligner::offset() const {
    std::lock_guard lock(mutex_);
    return offset_;
}

}  // namespace qev
