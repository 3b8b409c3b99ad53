#include "AudioTestSupport.h"
#include "pipeline/callmedia/CallAudioMixer.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace qev;

namespace {

std::vector<uint8_t> constant(int16_t v, size_t frames) {
    std::vector<uint8_t> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) out[2 * i] = uint8_t(uint16_t(v)), out[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
    return out;
}

const QUuid kA = QUuid::fromString(QStringLiteral("{6a1f6f2e-2c7e-4b57-9d0e-3f5b8f0c1a01}"));
const QUuid kB = QUuid::fromString(QStringLiteral("{6a1f6f2e-2c7e-4b57-9d0e-3f5b8f0c1a02}"));

}  // namespace

TEST(CallAudioMixer, SumsVoicesOnOneTimeline) {
    CallAudioMixer mixer(0);
    mixer.push(kA, constant(1000, 300));
    mixer.push(kB, constant(2000, 100));
    std::vector<float> out;
    mixer.mix(200, out);
    ASSERT_EQ(out.size(), 200u);
    EXPECT_EQ(CallAudioMixer::toInt16(out[0]), 3000);
    EXPECT_EQ(CallAudioMixer::toInt16(out[99]), 3000);
    EXPECT_EQ(CallAudioMixer::toInt16(out[100]), 1000);  // B ran out: silence from it
    EXPECT_EQ(mixer.backlog(kA), 100);
    EXPECT_EQ(mixer.backlog(kB), 0);
    mixer.mix(150, out);
    EXPECT_EQ(CallAudioMixer::toInt16(out[99]), 1000);
    EXPECT_EQ(CallAudioMixer::toInt16(out[100]), 0);
    // The sum is limited only on the way to 16 bits.
    mixer.push(kA, constant(30000, 10));
    mixer.push(kB, constant(30000, 10));
    mixer.mix(10, out);
    EXPECT_EQ(CallAudioMixer::toInt16(out[0]), 32767);
}

TEST(CallAudioMixer, PacketsBecomeSamples) {
    struct Case {
        std::vector<uint8_t> packet;
        std::vector<float> samples;
    } cases[] = {
        {{0x00, 0x80}, {-1.0f}},
        {{0xff, 0x7f}, {32767.0f / 32768.0f}},
        {{0x01, 0x00, 0xff, 0xff}, {1.0f / 32768.0f, -1.0f / 32768.0f}},
        {{0x00, 0x40, 0x55}, {0.5f}},  // an odd last byte is ignored
        {{0x12}, {}},                  // too short: nothing
    };
    for (const auto& c : cases) {
        CallAudioMixer mixer(0);
        EXPECT_FALSE(mixer.push(kA, c.packet));
        EXPECT_TRUE(mixer.hasVoice(kA));
        EXPECT_EQ(mixer.backlog(kA), int64_t(c.samples.size()));
        std::vector<float> out;
        mixer.mix(c.samples.size(), out);
        EXPECT_EQ(out, c.samples);
    }
    EXPECT_EQ(CallAudioMixer::toInt16(-1.0f), -32768);
    EXPECT_EQ(CallAudioMixer::toInt16(32767.0f / 32768.0f), 32767);
}

TEST(CallAudioMixer, FlushesABacklogOverThreeHundredFiftyMilliseconds) {
    struct Case {
        int64_t waiting;
        std::optional<int64_t> droppedMs;
    } cases[] = {
        {8400, std::nullopt},  // exactly 0.35 s stays
        {8401, 350},
        {18 * 480, 360},  // 18 packets of 20 ms
        {0, std::nullopt},
    };
    for (const auto& c : cases) {
        CallAudioMixer mixer(0);
        if (c.waiting) mixer.push(kA, constant(1, size_t(c.waiting)));
        mixer.push(kB, constant(1, 9000));  // another sender is never touched
        EXPECT_EQ(mixer.push(kA, constant(7, 480)), c.droppedMs) << c.waiting;
        EXPECT_EQ(mixer.backlog(kA), c.droppedMs ? 480 : c.waiting + 480);
        EXPECT_EQ(mixer.generation(kA), c.droppedMs ? 1 : 0);
        EXPECT_EQ(mixer.backlog(kB), 9000);
        if (c.droppedMs) {
            // Playback continues with the packet that caused the cut.
            std::vector<float> out;
            mixer.mix(1, out);
            EXPECT_EQ(CallAudioMixer::toInt16(out[0]), 7 + 1);
        }
    }
}

TEST(CallAudioMixer, RemovedVoiceStartsAfresh) {
    CallAudioMixer mixer;
    mixer.push(kA, constant(5, 100));
    mixer.remove(kA);
    EXPECT_FALSE(mixer.hasVoice(kA));
    EXPECT_EQ(mixer.backlog(kA), 0);
    mixer.push(kA, constant(5, 10));
    EXPECT_EQ(mixer.backlog(kA), 10);
}

TEST(CallAudioMixer, VoicesStartOnceThirtyMillisecondsHaveArrived) {
    CallAudioMixer mixer;
    std::vector<float> out;
    mixer.push(kA, constant(100, 480));  // 20 ms: not yet
    mixer.mix(240, out);
    EXPECT_EQ(CallAudioMixer::toInt16(out[0]), 0);
    EXPECT_EQ(mixer.backlog(kA), 480);
    mixer.push(kA, constant(200, 480));  // 40 ms: plays
    mixer.mix(600, out);
    EXPECT_EQ(CallAudioMixer::toInt16(out[0]), 100);
    EXPECT_EQ(CallAudioMixer::toInt16(out[599]), 200);
    // Running dry stops the voice until it holds 30 ms again.
    mixer.mix(600, out);
    EXPECT_EQ(CallAudioMixer::toInt16(out[359]), 200);
    EXPECT_EQ(CallAudioMixer::toInt16(out[360]), 0);
    mixer.push(kA, constant(300, 480));
    mixer.mix(10, out);
    EXPECT_EQ(CallAudioMixer::toInt16(out[0]), 0);
    mixer.push(kA, constant(300, 480));
    mixer.mix(10, out);
    EXPECT_EQ(CallAudioMixer::toInt16(out[0]), 300);
}

TEST(CallAudioMixer, CutsABacklogThatOutlastsAStall) {
    // Packets of 20 ms arrive as fast as they are played, 10 ms mixed at a time; a stall first
    // piles up `burst` frames, which the steady pace alone would never work off.
    struct Case {
        int64_t burst;
        bool cut;
    } cases[] = {{7200, true}, {960, false}, {0, false}};
    for (const auto& c : cases) {
        CallAudioMixer mixer;
        std::vector<float> out;
        mixer.push(kA, constant(3, size_t(c.burst)));
        mixer.push(kA, constant(3, 960));
        mixer.push(kB, constant(1, 960));
        int64_t highestLater = 0;
        for (int step = 0; step < 200; ++step) {  // 2 s
            if (step % 2 == 0) {
                mixer.push(kA, constant(3, 480));
                mixer.push(kB, constant(1, 480));
            }
            mixer.mix(240, out);
            if (step >= 100) highestLater = std::max(highestLater, mixer.backlog(kA));
        }
        // After a second the backlog is back under 100 ms; the other voice is untouched.
        EXPECT_LE(highestLater, CallAudioMixer::kTargetBacklogFrames) << c.burst;
        EXPECT_EQ(mixer.trimmedFrames() > 0, c.cut) << c.burst;
        EXPECT_EQ(mixer.generation(kA), 0) << c.burst;
        EXPECT_LE(mixer.backlog(kB), 960 + 480);
    }
}
