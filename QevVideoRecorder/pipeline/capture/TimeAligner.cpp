#include "TimeAligner.h"

#include <cstdlib>

namespace qev {

namespace {

constexpr int64_t kNearHostNanoseconds = 500'000'000;

}  // namespace

TimeAligner::TimeAligner(SampleClock clock, std::function<int64_t()> now)
    : clock_(clock), now_(now ? std::move(now) : std::function<int64_t()>(&HostClock::nowNanoseconds)) {}

SampleRef TimeAligner::align(const SampleRef& sample) {
    if (!sample || clock_ == SampleClock::host) return sample;
    MediaTime shift;
    {
        std::lock_guard lock(mutex_);
        if (!settled_) {
            MediaTime pts = sample->presentationTime();
            // A sample without a usable time says nothing about the offset: it passes with the
            // estimate as it stands (unchanged before the first timed sample).
            if (!pts.isNumeric()) {
                if (!offset_) return sample;
            } else {
                // A sample cannot arrive before it is complete, so its end is what arrival is
                // measured against: a source delivering long blocks stamped at their first frame
                // would otherwise have a block's length added to every sample.
                MediaTime end = pts;
                const MediaTime duration = sample->duration();
                if (duration.isNumeric() && duration > MediaTime::zero()) end = pts + duration;
                const int64_t arrival = now_();
                const int64_t difference = arrival - end.convertScale(HostClock::kTimescale).value;
                if (samples_ == 0) {
                    firstArrival_ = arrival;
                    smallest_ = difference;
                } else if (difference < smallest_) {
                    smallest_ = difference;
                }
                ++samples_;
                offset_ = std::llabs(smallest_) < kNearHostNanoseconds ? MediaTime::zero()
                                                                       : MediaTime(smallest_, HostClock::kTimescale);
                settled_ = samples_ >= kSettleSamples && arrival - firstArrival_ >= kSettleNanoseconds;
            }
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
    smallest_ = 0;
    firstArrival_ = 0;
    samples_ = 0;
    settled_ = false;
}

std::optional<MediaTime> TimeAligner::offset() const {
    if (clock_ == SampleClock::host) return MediaTime::zero();
    std::lock_guard lock(mutex_);
    return offset_;
}

bool TimeAligner::settled() const {
    if (clock_ == SampleClock::host) return true;
    std::lock_guard lock(mutex_);
    return settled_;
}

}  // namespace qev
