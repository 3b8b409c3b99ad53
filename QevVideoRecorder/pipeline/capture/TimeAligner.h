#pragma once

#include "platform/HostClock.h"
#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qev {

// Moves one source's samples onto the host clock.
//
// A source stamped on the host clock already passes untouched: measuring it would only add
// the delivery delay of some sample to every sample. A source with a clock of its own gets a
// constant offset, estimated as the smallest difference between a sample's arrival and its
// end (timestamp plus duration: no sample arrives before it is complete) seen while the
// estimate settles (the first second after the first sample, and at least its first ten
// samples). A late first sample (a busy machine, a stall at start) therefore costs nothing once
// a prompt one has arrived. After that the offset stays fixed: lowering it later would move the
// rest of a running track against the others, and clock drift would only ever be followed one
// way. An estimate within half a second of zero is taken as zero (a device that stamps on the
// host clock without saying so). Drift is not corrected.
class TimeAligner {
public:
    static constexpr int64_t kSettleNanoseconds = 1'000'000'000;
    static constexpr int kSettleSamples = 10;

    // `now` reads the host clock in nanoseconds (a seam for tests); the real one by default.
    explicit TimeAligner(SampleClock clock = SampleClock::own, std::function<int64_t()> now = {});

    SampleClock clock() const { return clock_; }

    // On the source's sample queue. Never fails: at worst the sample comes back unchanged.
    SampleRef align(const SampleRef& sample);
    VideoSampleRef align(const VideoSampleRef& sample);
    AudioSampleRef align(const AudioSampleRef& sample);

    // The owner clears the offset when the source behind the aligner changes (main thread);
    // the next sample starts a new estimate.
    void clear();
    // The shift applied now: zero for a host-clock source, none before the first timed sample.
    std::optional<MediaTime> offset() const;
    // Whether the estimate is fixed for good (always for a host-clock source).
    bool settled() const;

private:
    const SampleClock clock_;
    const std::function<int64_t()> now_;

    mutable std::mutex mutex_;
    std::optional<MediaTime> offset_;  // the shift in use (after the half-second rule)
    int64_t smallest_ = 0;             // the smallest arrival - timestamp so far, ns
    int64_t firstArrival_ = 0;
    int samples_ = 0;
    bool settled_ = false;
};

}  // namespace qev
