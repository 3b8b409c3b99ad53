#include "pipeline/capture/TimeAligner.h"
#include "platform/HostClock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qev;

namespace {

VideoSampleRef frameAt(const MediaTime& pts, const MediaTime& dts = MediaTime::invalid()) {
    static auto pixels = PixelBuffer::create(PixelFormat::BGRA, 4, 4);
    return VideoSample::make(pixels, {{MediaTime(1, 30), pts, dts}});
}

MediaTime secondsFromNow(double s) { return HostClock::now() + MediaTime::fromSeconds(s, 1000000000); }

}  // namespace

TEST(TimeAligner, SourceNearTheHostClockIsLeftUntouched) {
    TimeAligner aligner;
    auto first = frameAt(secondsFromNow(-0.3));
    EXPECT_EQ(aligner.align(first), first);  // the very same object
    EXPECT_EQ(aligner.offset(), MediaTime::zero());
    auto later = frameAt(secondsFromNow(-30));  // later samples are never re-estimated
    EXPECT_EQ(aligner.align(later), later);
}

TEST(TimeAligner, DistantClockGetsAFixedOffset) {
    TimeAligner aligner;
    MediaTime host = HostClock::now();
    // A device clock 1000 s in: the offset is host - 1000 s.
    auto first = frameAt(MediaTime(1000, 1));
    auto out = aligner.align(first);
    ASSERT_NE(out, first);
    MediaTime offset = *aligner.offset();
    EXPECT_NEAR(offset.seconds(), host.seconds() - 1000, 0.25);
    EXPECT_EQ(out->presentationTime(), MediaTime(1000, 1) + offset);

    auto next = frameAt(MediaTime(10005, 10), MediaTime(10004, 10));
    auto moved = aligner.align(next);
    EXPECT_EQ(moved->presentationTime(), MediaTime(10005, 10) + offset);
    EXPECT_EQ(moved->decodeTime(), MediaTime(10004, 10) + offset);
    EXPECT_EQ(moved->duration(), MediaTime(1, 30));
    EXPECT_EQ(moved->pixelBuffer(), next->pixelBuffer());
    // Invalid decode times stay invalid.
    EXPECT_FALSE(aligner.align(frameAt(MediaTime(1001, 1)))->decodeTime().isValid());
}

TEST(TimeAligner, ClearingLetsTheNextSampleFixANewOffset) {
    TimeAligner aligner;
    aligner.align(frameAt(MediaTime(1000, 1)));
    MediaTime before = *aligner.offset();
    aligner.clear();
    EXPECT_FALSE(aligner.offset());
    // The new device's clock is hours away from the old one.
    aligner.align(frameAt(MediaTime(4 * 3600 + 1000, 1)));
    EXPECT_NEAR((before - *aligner.offset()).seconds(), 4 * 3600, 0.25);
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
    auto a = AudioSample::make(AudioFormat{48000, 1, SampleFormat::Float32}, std::vector<uint8_t>(4 * 480), MediaTime(7, 1));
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
