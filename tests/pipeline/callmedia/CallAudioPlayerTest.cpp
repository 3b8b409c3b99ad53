#include "AudioTestSupport.h"
#include "pipeline/callmedia/CallAudioPlayer.h"
#include "platform/HostClock.h"

#include <gtest/gtest.h>

using namespace qev;
using namespace std::chrono_literals;

namespace {

const QUuid kA = QUuid::fromString(QStringLiteral("{0b7c0d3e-5a61-4f0e-8d2b-11aa22bb33cc}"));
const QUuid kB = QUuid::fromString(QStringLiteral("{0b7c0d3e-5a61-4f0e-8d2b-11aa22bb33dd}"));

// Everything the player handed to onMixedSamples.
struct MixTap {
    std::mutex mutex;
    std::vector<uint8_t> pcm;
    void attach(CallAudioPlayer& player) {
        player.setOnMixedSamples([this](const std::vector<uint8_t>& chunk) {
            std::lock_guard lock(mutex);
            pcm.insert(pcm.end(), chunk.begin(), chunk.end());
        });
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex);
        return test::pcm16ToFloat(pcm);
    }
    size_t sampleCount() {
        std::lock_guard lock(mutex);
        return pcm.size() / 2;
    }
};

// The part of a signal from its first sound on.
std::vector<float> fromFirstSound(const std::vector<float>& s, size_t length) {
    size_t i = 0;
    while (i < s.size() && std::fabs(s[i]) < 0.02f) ++i;
    return std::vector<float>(s.begin() + ptrdiff_t(i), s.begin() + ptrdiff_t(std::min(s.size(), i + length)));
}

class CallAudioPlayerTest : public test::PulseTest {};

}  // namespace

// Each test plays on a sink of its own, so tests running side by side cannot hear each other.
TEST_F(CallAudioPlayerTest, MixesTwoSendersOnOneTimelineAndPlaysThem) {
    test::ExtraSink sink("qev_player_mix", "QevPlayerMix");
    ASSERT_TRUE(sink.ok());
    test::Recorder monitor(context, sink.monitor());
    ASSERT_TRUE(monitor.waitForSound(false));
    monitor.take();
    MixTap tap;  // before the player, whose queue feeds it until the player is gone
    CallAudioPlayer player;
    player.setOutputDevice(sink.name());
    tap.attach(player);
    const double start = HostClock::nowSeconds();
    // 0.3 s from each sender, arriving together: heard together, not one after the other.
    player.play(test::tonePcm16(300, 0.3, 24000, 7200), kA);
    player.play(test::tonePcm16(1100, 0.3, 24000, 7200), kB);
    // One continuous stream, silence included, long after both senders ran out: waited for as
    // the mix grows (a busy machine may hold the output back), never faster than real time.
    ASSERT_TRUE(test::waitUntil([&] { return tap.sampleCount() >= 24000; }, 30s)) << tap.sampleCount();
    const double elapsed = HostClock::nowSeconds() - start;
    player.stopAll();
    player.sync();

    EXPECT_FALSE(player.isEngineRunning());
    auto mix = tap.samples();
    EXPECT_LT(double(mix.size()), 1.1 * elapsed * 24000 + 4800);
    auto heard = fromFirstSound(mix, 6000);
    ASSERT_EQ(heard.size(), 6000u);
    EXPECT_NEAR(test::toneAmplitude(heard, 300, 24000), 0.3, 0.05);
    EXPECT_NEAR(test::toneAmplitude(heard, 1100, 24000), 0.3, 0.05);
    // After both senders ran out, the mix goes on as silence.
    auto tail = std::vector<float>(mix.end() - 2400, mix.end());
    EXPECT_LT(test::peak(tail), 0.01);

    // What reached the output is the same mix, at the device's 48 kHz. A busy machine may feed
    // the device late, and its monitor then hears holes in the sound: its loudest tenth of a
    // second is measured.
    auto heardOut = fromFirstSound(monitor.take(), 12000);
    ASSERT_EQ(heardOut.size(), 12000u);
    const auto out = test::loudestStretch(heardOut, 4800);
    EXPECT_NEAR(test::toneAmplitude(out, 300, 48000), 0.3, 0.08);
    EXPECT_NEAR(test::toneAmplitude(out, 1100, 48000), 0.3, 0.08);

    EXPECT_EQ(log.linesStartingWith("audio: engine started, output "),
              std::vector<std::string>{"audio: engine started, output 48000.0 Hz via QevPlayerMix"});
}

TEST_F(CallAudioPlayerTest, FlushesASenderThatFallsBehind) {
    CallAudioPlayer player;
    // 0.6 s arriving at once: the voice is cut back once more than 0.35 s waits.
    for (int i = 0; i < 30; ++i) player.play(test::tonePcm16(500, 0.2, 24000, 480, size_t(i) * 480), kA);
    player.sync();
    EXPECT_LE(player.backlog(kA), 8400 + 480);
    auto drops = log.linesStartingWith("audio: dropped ");
    ASSERT_FALSE(drops.empty());
    const std::string from = " ms backlog from 0B7C0D3E-5A61-4F0E-8D2B-11AA22BB33CC";
    for (const auto& d : drops) {
        ASSERT_TRUE(d.ends_with(from)) << d;
        const int ms = std::stoi(d.substr(std::string("audio: dropped ").size()));
        EXPECT_GT(ms, 350) << d;
        EXPECT_LE(ms, 370) << d;
    }
    player.stopAll();
}

TEST_F(CallAudioPlayerTest, VolumeScalesTheOutputNotTheMix) {
    MixTap tap;
    CallAudioPlayer player;
    player.setVolume(1.5f);
    EXPECT_EQ(player.volume(), 1.0f);
    player.setVolume(-0.2f);
    EXPECT_EQ(player.volume(), 0.0f);

    test::ExtraSink sink("qev_player_volume", "QevPlayerVolume");
    ASSERT_TRUE(sink.ok());
    player.setOutputDevice(sink.name());
    test::Recorder monitor(context, sink.monitor());
    ASSERT_TRUE(monitor.waitForSound(false));
    tap.attach(player);
    player.play(test::tonePcm16(700, 0.4, 24000, 7200), kA);
    std::this_thread::sleep_for(700ms);
    player.stopAll();
    player.sync();
    auto heard = monitor.take();
    ASSERT_GT(heard.size(), 4800u);
    EXPECT_LT(test::peak(heard), 0.01);
    EXPECT_NEAR(test::toneAmplitude(fromFirstSound(tap.samples(), 4800), 700, 24000), 0.4, 0.05);
}

TEST_F(CallAudioPlayerTest, FollowsTheChosenOutput) {
    test::ExtraSink second("qev_player_second", "QevPlayerSecond");
    ASSERT_TRUE(second.ok());
    CallAudioPlayer player;
    player.setOutputDevice(second.name());
    player.play(test::tonePcm16(440, 0.2, 24000, 480), kA);
    EXPECT_EQ(player.outputSink(), second.name());
    EXPECT_TRUE(log.linesStartingWith("audio: engine restarted").empty());
    player.setOutputDevice(second.name());  // the same choice again: nothing restarts
    player.sync();
    EXPECT_TRUE(log.linesStartingWith("audio: engine restarted").empty());

    player.setOutputDevice(std::nullopt);  // back to the default output
    EXPECT_EQ(player.outputSink(), "qev_null");
    EXPECT_EQ(log.linesStartingWith("audio: engine restarted"),
              std::vector<std::string>{"audio: engine restarted (output device changed) via QevNullSink"});

    // An identifier that no longer exists plays on the default output.
    player.setOutputDevice(std::string("qev_gone_sink"));
    EXPECT_EQ(player.outputSink(), "qev_null");

    // After remove() the sender's next packet makes a new voice; the output keeps running.
    player.remove(kA);
    EXPECT_FALSE(player.hasVoice(kA));
    EXPECT_TRUE(player.isEngineRunning());
    player.play(test::tonePcm16(440, 0.2, 24000, 480), kA);
    EXPECT_TRUE(player.hasVoice(kA));
    player.stopAll();
    EXPECT_FALSE(player.isEngineRunning());
}

TEST_F(CallAudioPlayerTest, MovesWhenTheChosenOutputGoesAway) {
    auto second = std::make_unique<test::ExtraSink>("qev_player_vanishing", "QevVanishing");
    ASSERT_TRUE(second->ok());
    CallAudioPlayer player;
    player.setOutputDevice(second->name());
    player.play(test::tonePcm16(440, 0.2, 24000, 480), kA);
    EXPECT_EQ(player.outputSink(), second->name());
    second.reset();
    EXPECT_TRUE(test::waitUntil([&] { return player.outputSink() == "qev_null"; }, 10s));
    EXPECT_TRUE(player.isEngineRunning());
    auto restarts = log.linesStartingWith("audio: engine restarted (output changed) via ");
    EXPECT_FALSE(restarts.empty());
    player.stopAll();
}

TEST(CallAudioPlayerWithoutOutput, KeepsTheMixGoingOnTheHostClock) {
    test::LogCapture log;
    const char* old = std::getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    test::TempDir dir;
    setenv("PULSE_SERVER", ("unix:" + (dir / "nothing").string()).c_str(), 1);
    double elapsed = 0;
    {
        MixTap tap;
        CallAudioPlayer player;
        tap.attach(player);
        const double start = HostClock::nowSeconds();
        player.play(test::tonePcm16(600, 0.3, 24000, 7200), kA);
        // Nothing can be heard, yet the mix runs on the host clock past the sender's end and
        // carries it; never faster than real time. The sender goes on meanwhile; each packet
        // may retry the output.
        const bool ranOn = test::waitUntil(
            [&] {
                player.play({0, 0}, kA);
                return tap.sampleCount() >= 12000;
            },
            30s);
        player.sync();
        elapsed = HostClock::nowSeconds() - start;
        EXPECT_TRUE(ranOn) << tap.sampleCount();
        EXPECT_FALSE(player.isEngineRunning());
        player.stopAll();
        player.sync();
        auto mix = tap.samples();
        EXPECT_LT(double(mix.size()), 1.1 * elapsed * 24000 + 480);
        EXPECT_NEAR(test::toneAmplitude(fromFirstSound(mix, 4800), 600, 24000), 0.3, 0.05);
    }
    if (old)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    auto failed = log.linesStartingWith("audio: engine start failed: ");
    EXPECT_EQ(failed.size(), 1u);
    // Retries are spaced out rather than made for every packet (hundreds of them here).
    EXPECT_LE(double(log.linesStartingWith("audio: engine restart failed (not running): ").size()),
              1 + elapsed / CallAudioPlayer::kRetryInterval);
}
