#include "pipeline/audio/AudioDevices.h"
#include "pipeline/audio/MicMonitor.h"
#include "pipeline/audio/SpeakerTester.h"
#include "pipeline/callmedia/AudioTestSupport.h"
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace qev;
using namespace std::chrono_literals;

namespace {

class AudioOutputTest : public test::PulseTest {};

}  // namespace

TEST(AudioOutputDevice, IdentityIsIdAndName) {
    EXPECT_EQ((AudioOutputDevice{"a", "Speakers"}), (AudioOutputDevice{"a", "Speakers"}));
    EXPECT_NE((AudioOutputDevice{"a", "Speakers"}), (AudioOutputDevice{"a", "Headphones"}));
    EXPECT_NE((AudioOutputDevice{"a", "Speakers"}), (AudioOutputDevice{"b", "Speakers"}));
}

TEST_F(AudioOutputTest, ListsSinksOnlyInServerOrder) {
    test::ExtraSink second("qev_list_second", "QevListSecond");
    ASSERT_TRUE(second.ok());
    auto devices = AudioDevices::outputDevices();
    auto find = [&](const std::string& id) {
        return std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
    };
    ASSERT_NE(find("qev_null"), devices.end());
    ASSERT_NE(find(second.name()), devices.end());
    EXPECT_EQ(find("qev_null")->name, "QevNullSink");
    EXPECT_EQ(find(second.name())->name, "QevListSecond");
    EXPECT_LT(find("qev_null"), find(second.name()));
    // Inputs and monitors are not outputs.
    EXPECT_EQ(find("qev_sine"), devices.end());
    EXPECT_EQ(find("qev_mic"), devices.end());
    EXPECT_EQ(find("qev_null.monitor"), devices.end());

    EXPECT_EQ(AudioDevices::resolveOutput(*context, second.name()), second.name());
    EXPECT_EQ(AudioDevices::resolveOutput(*context, std::string("no_such_sink")), "qev_null");
    EXPECT_EQ(AudioDevices::resolveOutput(*context, std::nullopt), "qev_null");
    EXPECT_EQ(AudioDevices::defaultOutputName(*context), "QevNullSink");
}

TEST_F(AudioOutputTest, SpeakerTestPlaysTheToneOnTheChosenOutputOnly) {
    test::ExtraSink second("qev_speaker_second", "QevSpeakerSecond");
    ASSERT_TRUE(second.ok());
    test::ExtraSink third("qev_speaker_third", "QevSpeakerThird");
    ASSERT_TRUE(third.ok());
    test::Recorder chosen(context, second.monitor());
    test::Recorder other(context, third.monitor());
    ASSERT_TRUE(chosen.waitForSound(false));
    ASSERT_TRUE(other.waitForSound(false));
    chosen.take();
    other.take();

    SpeakerTester tester;
    int completions = 0;
    bool onMainThread = false;
    tester.play(second.name(), [&] {
        ++completions;
        onMainThread = isMainThread();
    });
    EXPECT_TRUE(tester.isPlaying());
    EXPECT_EQ(completions, 0);
    ASSERT_TRUE(test::waitUntil([&] { return completions > 0; }, 30s));
    EXPECT_TRUE(onMainThread);
    EXPECT_FALSE(tester.isPlaying());
    test::pumpEvents(300ms);
    EXPECT_EQ(completions, 1);

    // The monitor delivers what was played with its own delay, longer on a busy machine: wait
    // until a fifth of a second of the tone has come through rather than taking what has
    // arrived when the tone ended.
    std::vector<float> tone;
    size_t loud = 0;
    const bool heard = test::waitUntil(
        [&] {
            auto more = chosen.take();
            tone.insert(tone.end(), more.begin(), more.end());
            while (loud < tone.size() && std::fabs(tone[loud]) < 0.05f) ++loud;
            return loud + 9600 < tone.size();
        },
        10s);
    auto quiet = other.take();
    ASSERT_TRUE(heard) << tone.size() << " samples, the tone from " << loud;
    const auto steady = test::loudestStretch({tone.begin() + ptrdiff_t(loud + 2400), tone.end()}, 7200);
    EXPECT_NEAR(test::frequencyOf(steady, 48000), 440, 10);
    EXPECT_NEAR(test::peak(steady), 0.18, 0.02);
    EXPECT_LT(test::peak(quiet), 0.01);
}

TEST_F(AudioOutputTest, SpeakerTestOnAnUnknownOutputUsesTheDefault) {
    test::Recorder fallback(context, "qev_null.monitor");
    ASSERT_TRUE(fallback.waitForSound(false));
    SpeakerTester tester;
    bool done = false;
    tester.play(std::string("qev_unplugged"), [&] { done = true; });
    ASSERT_TRUE(test::waitUntil([&] { return done; }, 30s));
    // The monitor delivers what was played with its own delay, and on a busy machine stretches
    // of it can be lost on the way: wait until a quarter of a second of the 0.8 s tone has
    // come through loud, then measure its loudest 0.15 s, rather than a fixed window from the
    // first loud sample.
    std::vector<float> heard;
    size_t loudSamples = 0;
    auto enoughOfTheTone = [&] {
        auto more = fallback.take();
        for (float v : more) loudSamples += std::fabs(v) >= 0.05f;
        heard.insert(heard.end(), more.begin(), more.end());
        return loudSamples > 12000;
    };
    ASSERT_TRUE(test::waitUntil(enoughOfTheTone, 10s)) << loudSamples << " loud samples of " << heard.size();
    const auto tone = test::loudestStretch(heard, 7200);
    EXPECT_NEAR(test::toneAmplitude(tone, 440, 48000), 0.18, 0.03);
}

TEST_F(AudioOutputTest, SpeakerTestThatCannotStartCompletesAtOnce) {
    const std::string saved = std::getenv("PULSE_SERVER");
    test::TempDir dir;
    setenv("PULSE_SERVER", ("unix:" + (dir / "nothing").string()).c_str(), 1);
    SpeakerTester tester;
    int completions = 0;
    tester.play(std::nullopt, [&] { ++completions; });
    setenv("PULSE_SERVER", saved.c_str(), 1);
    EXPECT_EQ(completions, 1);  // before play returned, on this thread
    EXPECT_FALSE(tester.isPlaying());
    auto failed = log.linesStartingWith("speaker test failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_GT(failed[0].size(), std::string("speaker test failed: ").size());
}

TEST_F(AudioOutputTest, MicMonitorPlaysTheMicrophoneUntilSwitchedOff) {
    test::ExtraSink speakers("qev_monitor_out", "QevMonitorOut");
    ASSERT_TRUE(speakers.ok());
    test::Recorder heard(context, speakers.monitor());
    ASSERT_TRUE(heard.waitForSound(false));

    MicMonitor monitor;
    monitor.player.setOutputDevice(speakers.name());
    monitor.packer.autoGain = false;  // manual 0.5: the microphone as it is
    // A microphone: 20 ms buffers of a 440 Hz tone, 48 kHz stereo float, delivered in real time
    // as the capture source would.
    std::atomic<bool> running{true};
    std::thread mic([&] {
        const AudioFormat format{48000, 2, SampleFormat::Float32};
        auto next = std::chrono::steady_clock::now();
        for (size_t offset = 0; running; offset += 960) {
            std::vector<uint8_t> bytes(960 * 8);
            auto* f = reinterpret_cast<float*>(bytes.data());
            for (size_t i = 0; i < 960; ++i) {
                f[2 * i] = f[2 * i + 1] = float(0.3 * std::sin(2 * M_PI * 440 * double(offset + i) / 48000));
            }
            monitor.monitor(AudioSample::make(format, std::move(bytes), MediaTime(int64_t(offset), 48000)));
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    // The microphone stops however the test ends.
    struct StopMic {
        std::atomic<bool>& running;
        std::thread& thread;
        ~StopMic() {
            running = false;
            thread.join();
        }
    } stopMic{running, mic};

    // Off: nothing is played.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(monitor.player.hasVoice(monitor.monitorID));

    monitor.enabled = true;
    // Once it sounds, it keeps sounding: wait for 0.3 s of the tone without a gap. A voice that
    // started dry would leave a gap between every two packets and never give one; a busy machine
    // running the tests may drop a moment now and then, which is not what this checks. The last
    // 0.2 s of it are measured, clear of the resampler's ringing where the sound set in.
    std::vector<float> on, clean;
    size_t scanned = 0, silent = 0, unbroken = 0;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto more = heard.take();
            on.insert(on.end(), more.begin(), more.end());
            for (; scanned < on.size(); ++scanned) {
                // A 440 Hz tone at 0.3 is this quiet for a sample at most, at its zero crossings.
                silent = std::fabs(on[scanned]) < 1e-4f ? silent + 1 : 0;
                unbroken = silent > 4 ? 0 : unbroken + 1;
                if (unbroken == 14400) {
                    clean.assign(on.begin() + ptrdiff_t(scanned + 1 - 9600), on.begin() + ptrdiff_t(scanned + 1));
                    return true;
                }
            }
            return false;
        },
        20s))
        << "no unbroken 0.3 s of the microphone in " << on.size() << " samples";
    EXPECT_NEAR(test::frequencyOf(clean, 48000), 440, 15);
    EXPECT_NEAR(test::peak(clean), 0.3, 0.03);

    monitor.switchOff();
    EXPECT_FALSE(monitor.player.hasVoice(monitor.monitorID));
    EXPECT_TRUE(monitor.player.isEngineRunning());
    // What was already in the output drains; from then on the output stays silent.
    std::vector<float> after;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto more = heard.take();
            after.insert(after.end(), more.begin(), more.end());
            return after.size() >= 4800 && test::peak({after.end() - 4800, after.end()}) < 0.01;
        },
        10s))
        << "the monitor still sounds after being switched off";
    heard.take();
    ASSERT_TRUE(test::waitUntil([&] { return heard.size() >= 14400; }, 10s));
    EXPECT_LT(test::peak(heard.take()), 0.01);
}
