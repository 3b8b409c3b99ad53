#include "pipeline/capture/TimeAligner.h"
#include "platform/HostClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

using namespace qev;

namespace {

VideoSampleRef frameAt(const MediaTime& pts, const MediaTime& dts = MediaTime::invalid()) {
    static auto pixels = PixelBuffer::create(PixelFormat::BGRA, 4, 4);
    return VideoSample::make(pixels, {{MediaTime(1, 30), pts, dts}});
}

MediaTime secondsFromNow(double s) { return HostClock::now() + MediaTime::fromSeconds(s, 1000000000); }

constexpr int64_t kSecond = 1'000'000'000;

// A host clock the test moves by hand, so that arrival times are exact.
struct ManualClock {
    std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(5000 * kSecond);
    std::function<int64_t()> reader() const {
        return [ns = ns] { return ns->load(); };
    }
    void set(int64_t value) { ns->store(value); }
};

}  // namespace

TEST(TimeAligner, SourceNearTheHostClockIsLeftUntouched) {
    TimeAligner aligner;
    auto first = frameAt(secondsFromNow(-0.3));
    EXPECT_EQ(aligner.align(first), first);  // the very same object
    EXPECT_EQ(aligner.offset(), MediaTime::zero());
    auto later = frameAt(secondsFromNow(-30));  // a late sample does not raise the estimate
    EXPECT_EQ(aligner.align(later), later);
}

TEST(TimeAligner, HostClockSourcesPassUntouchedHoweverLate) {
    TimeAligner aligner(SampleClock::host);
    EXPECT_EQ(aligner.offset(), MediaTime::zero());
    EXPECT_TRUE(aligner.settled());
    // Delivered 0.6 s, 2 s and an hour after they were captured: still their own time.
    for (double late : {0.6, 2.0, 3600.0}) {
        auto frame = frameAt(secondsFromNow(-late));
        EXPECT_EQ(aligner.align(frame), frame) << late;
    }
    aligner.clear();
    auto audio = AudioSample::make(AudioFormat{48000, 1, SampleFormat::Float32}, std::vector<uint8_t>(4 * 480),
                                   secondsFromNow(-2));
    EXPECT_EQ(aligner.align(audio), audio);
}

TEST(TimeAligner, DistantClockGetsAFixedOffset) {
    ManualClock clock;
    TimeAligner aligner(SampleClock::own, clock.reader());
    // A device clock 1000 s in while the host reads 5000 s as the frame (1/30 s long) arrives:
    // it was complete by then, so it began at 5000 s - 1/30 s.
    auto first = frameAt(MediaTime(1000, 1));
    auto out = aligner.align(first);
    ASSERT_NE(out, first);
    const MediaTime offset = MediaTime(4000, 1) - MediaTime(1, 30);
    // (to the nanosecond the host clock counts in)
    EXPECT_NEAR((*aligner.offset() - offset).seconds(), 0, 1e-9);
    EXPECT_EQ(out->presentationTime(), MediaTime(1000, 1) + *aligner.offset());

    clock.set(5000 * kSecond + kSecond / 2);
    auto next = frameAt(MediaTime(10005, 10), MediaTime(10004, 10));
    auto moved = aligner.align(next);
    EXPECT_EQ(moved->presentationTime(), MediaTime(10005, 10) + *aligner.offset());
    EXPECT_EQ(moved->decodeTime(), MediaTime(10004, 10) + *aligner.offset());
    EXPECT_EQ(moved->duration(), MediaTime(1, 30));
    EXPECT_EQ(moved->pixelBuffer(), next->pixelBuffer());
    // Invalid decode times stay invalid.
    EXPECT_FALSE(aligner.align(frameAt(MediaTime(1000, 1)))->decodeTime().isValid());
}

// The first samples of each source are stalled (a busy machine at start): the first one
// arrives `stall` late, those captured meanwhile follow in a burst, then delivery is prompt.
// Host-clock sources keep their stamps; sources with their own clock settle on the prompt
// samples' offset. Afterwards one instant (the marker) comes out at the same host time on every
// source within one frame, and each source's first sample after the stall is where it was taken.
TEST(TimeAligner, StalledFirstSamplesDoNotShiftAnySource) {
    struct Source {
        const char* name;
        SampleClock clock;
        int64_t deviceOffset;  // device stamp - host capture time
        int64_t period;        // between samples
        bool audio;
    };
    const std::vector<Source> sources{
        {"camera on its own clock", SampleClock::own, -4000 * kSecond, kSecond / 30, false},
        {"camera stamping on the host clock unannounced", SampleClock::own, 0, kSecond / 30, false},
        {"microphone", SampleClock::host, 0, kSecond / 50, true},
        {"screen", SampleClock::host, 0, kSecond / 30, false},
        {"system audio", SampleClock::host, 0, kSecond / 50, true},
        {"high-latency microphone on its own clock", SampleClock::own, 77 * kSecond, kSecond / 5, true},
    };
    const int64_t oneFrame = kSecond / 30;
    const int64_t start = 5000 * kSecond;
    const int64_t marker = start + 3 * kSecond;  // long after every estimate settled
    const int64_t promptDelay = 4'000'000;       // delivery delay once nothing stalls
    for (double stallSeconds : {0.6, 2.0}) {
        const int64_t stall = int64_t(stallSeconds * kSecond);
        for (const Source& source : sources) {
            SCOPED_TRACE(std::string(source.name) + ", stall " + std::to_string(stallSeconds));
            ManualClock clock;
            TimeAligner aligner(source.clock, clock.reader());
            std::optional<int64_t> markerOut;
            for (int64_t k = 0;; ++k) {
                const int64_t captured = start + k * source.period;
                if (captured > marker + kSecond) break;
                // Delivered once complete (the high-latency source in blocks of 0.2 s).
                int64_t arrival = captured + source.period + promptDelay;
                if (captured < start + stall) arrival = std::max(arrival, start + stall + k * 100'000);
                clock.set(arrival);
                const MediaTime stamp(captured + source.deviceOffset, HostClock::kTimescale);
                SampleRef in;
                if (source.audio) {
                    const int frames = int(source.period * 48000 / kSecond);
                    in = AudioSample::make(AudioFormat{48000, 1, SampleFormat::Float32},
                                           std::vector<uint8_t>(size_t(4 * frames)), stamp);
                } else {
                    in = frameAt(stamp);
                }
                SampleRef out = aligner.align(in);
                ASSERT_TRUE(out);
                const int64_t at = out->presentationTime().convertScale(HostClock::kTimescale).value;
                if (source.clock == SampleClock::host) {
                    EXPECT_EQ(out, in);  // untouched, the first (stalled) one included
                    EXPECT_EQ(at, captured);
                } else if (aligner.settled()) {
                    EXPECT_LE(std::llabs(at - captured), oneFrame) << "sample " << k;
                }
                if (!markerOut && captured >= marker) markerOut = at - (captured - marker);
            }
            EXPECT_TRUE(aligner.settled());
            ASSERT_TRUE(markerOut);
            EXPECT_LE(std::llabs(*markerOut - marker), oneFrame);
        }
    }
}

TEST(TimeAligner, TheEstimateIsFixedOnceSettled) {
    ManualClock clock;
    TimeAligner aligner(SampleClock::own, clock.reader());
    int64_t host = 5000 * kSecond;
    // Prompt frames for more than the settling time, each 10 ms after it was complete.
    for (int k = 0; k <= 40; ++k) {
        clock.set(host + (k + 1) * kSecond / 30 + 10'000'000);
        aligner.align(frameAt(MediaTime(1000 * kSecond + k * kSecond / 30, HostClock::kTimescale)));
    }
    ASSERT_TRUE(aligner.settled());
    const MediaTime fixed = *aligner.offset();
    EXPECT_NEAR(fixed.seconds(), 4000.010, 1e-6);
    // A sample that seems to arrive even sooner (device clock drift) leaves the offset as it is.
    clock.set(host + 2 * kSecond);
    auto out = aligner.align(frameAt(MediaTime(1002 * kSecond + 200'000'000, HostClock::kTimescale)));
    EXPECT_EQ(*aligner.offset(), fixed);
    EXPECT_EQ(out->presentationTime(), MediaTime(1002 * kSecond + 200'000'000, HostClock::kTimescale) + fixed);
}

TEST(TimeAligner, ClearingLetsTheNextSampleFixANewOffset) {
    ManualClock clock;
    TimeAligner aligner(SampleClock::own, clock.reader());
    for (int k = 0; k <= 40; ++k) {
        clock.set(5000 * kSecond + k * kSecond / 30);
        aligner.align(frameAt(MediaTime(1000 * kSecond + k * kSecond / 30, HostClock::kTimescale)));
    }
    ASSERT_TRUE(aligner.settled());
    MediaTime before = *aligner.offset();
    aligner.clear();
    EXPECT_FALSE(aligner.offset());
    EXPECT_FALSE(aligner.settled());
    // The new device's clock is hours away from the old one.
    clock.set(5002 * kSecond);
    aligner.align(frameAt(MediaTime(4 * 3600 + 1000 + 2, 1)));
    EXPECT_NEAR((before - *aligner.offset()).seconds(), 4 * 3600, 0.1);
}

TEST(TimeAligner, SamplesWithoutTimingPassUnchanged) {
    TimeAligner aligner;
    auto untimed = VideoSample::make(PixelBuffer::create(PixelFormat::BGRA, 2, 2), std::vector<SampleTiming>{});
    EXPECT_EQ(aligner.align(untimed), untimed);
    // It did not fix the offset: the next timed sample does.
    EXPECT_FALSE(aligner.offset());
    aligner.align(frameAt(MediaTime(50, 1)));
    ASSERT_TRUE(aligner.offset());
    EXPECT_EQ(aligner.align(untimed), untimed);
}

TEST(TimeAligner, AudioKeepsItsType) {
    TimeAligner aligner;
    auto a =
        AudioSample::make(AudioFormat{48000, 1, SampleFormat::Float32}, std::vector<uint8_t>(4 * 480), MediaTime(7, 1));
    AudioSampleRef out = aligner.align(a);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frameCount(), 480);
    EXPECT_EQ(out->format().channels, 1);
}

TEST(TimeAligner, ClearRacingWithAlignNeverTearsTheOffset) {
    TimeAligner aligner;
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop) aligner.clear();
    });
    for (int i = 0; i < 20000; ++i) {
        auto out = aligner.align(frameAt(MediaTime(1000 + i, 1)));
        ASSERT_TRUE(out->presentationTime().isNumeric());
        ASSERT_GT(out->presentationTime().seconds(), 0);
    }
    stop = true;
    clearer.join();
}
