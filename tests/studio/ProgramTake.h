#pragma once

// What a recording's programme movie holds however still its picture is: picture from the
// recording's start to its stop, as long as its sound, decoding without an error.

#include "pipeline/recording/MediaProbe.h"
#include "platform/HostClock.h"
#include "studio/Studio.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace qev::test {

// Where a recording's stop lies on its files' timeline (paused time left out): between the
// moments just before and just after stopRecording() was called.
struct StopWindow {
    double from = 0;
    double to = 0;
};

// Stops the studio's recording and waits until its files are finished.
inline StopWindow stopAndFinish(Studio& studio) {
    std::shared_ptr<RecordingSession> session = studio.recording();
    EXPECT_TRUE(session);
    if (!session) return {};
    const MediaTime start = session->startTime();
    const MediaTime paused = session->pausedTotal();
    const MediaTime before = HostClock::now();
    bool finished = false;
    studio.stopRecording([&](std::optional<std::filesystem::path>) { finished = true; });
    const MediaTime after = HostClock::now();
    EXPECT_TRUE(waitUntil([&] { return finished; }, kHungRun));
    return {(before - start - paused).seconds(), (after - start - paused).seconds()};
}

// The programme movie of a finished take that was stopped within `stop`.
inline void expectProgrammeCoversTheTake(const std::filesystem::path& file, const StopWindow& stop) {
    SCOPED_TRACE(file.string());
    constexpr double kFrame = 1 / 30.0;
    ASSERT_TRUE(std::filesystem::exists(file));
    std::optional<ProbedFile> probed = probe(file);
    ASSERT_TRUE(probed);
    ASSERT_FALSE(probed->streams.empty());
    ASSERT_EQ(probed->streams[0].type, "video");
    // The picture is written again at least once a second while it stands still.
    const std::vector<double>& times = probed->streams[0].packetTimes;
    ASSERT_FALSE(times.empty());
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i], times[i - 1]) << i;
        EXPECT_LE(times[i] - times[i - 1], 1.0) << "at " << times[i - 1];
    }

    std::optional<std::vector<DecodedStream>> streams = decodeEveryStream(file);
    ASSERT_TRUE(streams);
    ASSERT_GE(streams->size(), 2u) << "no sound";
    const DecodedStream& video = (*streams)[0];
    EXPECT_NEAR(video.begin, 0.0, 0.001);
    EXPECT_GE(video.end, stop.from - kFrame - 0.001);
    EXPECT_LE(video.end, stop.to + 0.001);
    // Its own sound, the microphone's, comes first: the picture lasts as long, within a frame
    // (and the sound's last AAC frame, which may run past the stop).
    const DecodedStream& sound = (*streams)[1];
    EXPECT_EQ(sound.type, "audio");
    EXPECT_GE(video.end, sound.end - kFrame - 1024 / 48000.0) << "the sound runs until " << sound.end;
    EXPECT_EQ(ffmpegErrors(file), "");
}

}  // namespace qev::test
