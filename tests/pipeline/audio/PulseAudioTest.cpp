#include "pipeline/audio/PulseAudio.h"
#include "pipeline/callmedia/AudioTestSupport.h"
#include "platform/HostClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

using namespace qev;
using namespace std::chrono_literals;

namespace {

// The test services run a PulseAudio daemon with a null sink "qev_null" (the default output)
// and a 440 Hz sine source "qev_sine" (the default input).
class PulseAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::serviceAddress("PULSE_SERVER")) {
            if (test::serviceAddress("QEV_TEST_SERVICES")) FAIL() << "PULSE_SERVER is not set by the test services";
            GTEST_SKIP() << "no PulseAudio test server (run through tools/test)";
        }
        std::string error;
        context = PulseContext::connect("qev-tests", &error);
        ASSERT_TRUE(context) << error;
    }
    std::shared_ptr<PulseContext> context;
};

struct Collected {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<MediaTime> times;
    std::vector<int64_t> frames;
};

// Zero crossings upwards per second: the frequency of a clean tone.
double frequencyOf(const std::vector<float>& s, double rate) {
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
    }
    return crossings * rate / double(s.size());
}

double rms(const std::vector<float>& s) {
    double sum = 0;
    for (float v : s) sum += double(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

// Records `device` until `howLong` has passed or `done` says enough arrived.
void record(const std::shared_ptr<PulseContext>& context, const std::string& device, Collected& out,
            std::chrono::milliseconds howLong, const std::function<void()>& meanwhile = {},
            const std::function<bool()>& done = {}) {
    PulseRecordStream stream(context, device, AudioFormat{48000, 1, SampleFormat::Float32});
    stream.setDataHandler([&](AudioSampleRef s) {
        std::lock_guard lock(out.mutex);
        auto* f = reinterpret_cast<const float*>(s->data());
        out.samples.insert(out.samples.end(), f, f + s->frameCount());
        out.times.push_back(s->presentationTime());
        out.frames.push_back(s->frameCount());
    });
    std::string error;
    ASSERT_TRUE(stream.start(&error)) << error;
    auto until = std::chrono::steady_clock::now() + howLong;
    while (std::chrono::steady_clock::now() < until) {
        if (done && done()) break;
        if (meanwhile) meanwhile();
        std::this_thread::sleep_for(5ms);
    }
    stream.stop();
}

}  // namespace

TEST_F(PulseAudioTest, ListsDevicesAndDefaults) {
    EXPECT_EQ(context->defaultSinkName(), "qev_null");
    EXPECT_EQ(context->defaultSourceName(), "qev_mic");
    auto sources = context->devices(PulseContext::DeviceKind::Source);
    bool mic = false, sine = false, monitor = false;
    for (const auto& d : sources) {
        if (d.name == "qev_mic") mic = !d.isMonitor;
        if (d.name == "qev_sine") sine = !d.isMonitor;
        if (d.name == "qev_null.monitor") monitor = d.isMonitor;
    }
    EXPECT_TRUE(mic);
    EXPECT_TRUE(sine);
    EXPECT_TRUE(monitor);
    auto sinks = context->devices(PulseContext::DeviceKind::Sink);
    ASSERT_FALSE(sinks.empty());
    EXPECT_EQ(sinks[0].monitorOf, "qev_null.monitor");
}

// The test microphone follows the 20 ms fragments the stream asks for; the sine source hands
// over two-second blocks whatever is asked, as some real inputs (wireless headsets) do. Both are
// stamped on the host clock: the first chunk when it was captured (for the block source, up to
// a block and its pre-fill back), later chunks in order, never overlapping.
TEST_F(PulseAudioTest, RecordsOnTheHostClockWhateverTheSourceLatency) {
    struct Case {
        const char* device;
        double tone;
        double reachBack;  // how far before the start the first stamp may lie
        std::chrono::milliseconds length;
    };
    for (const Case& c : {Case{"", 440, 0.5, 600ms}, Case{"qev_sine", 880, 4.5, 2500ms}}) {
        SCOPED_TRACE(*c.device ? c.device : "default source");
        Collected got;
        MediaTime before = HostClock::now();
        record(context, c.device, got, c.length);
        MediaTime after = HostClock::now();
        ASSERT_GT(got.samples.size(), 48000u / 5);
        // Skip the ramp-up and measure the tone.
        std::vector<float> steady(got.samples.begin() + got.samples.size() / 4, got.samples.end());
        EXPECT_NEAR(frequencyOf(steady, 48000), c.tone, 15);
        EXPECT_GT(rms(steady), 0.05);
        ASSERT_FALSE(got.times.empty());
        EXPECT_GT(got.times.front(), before - MediaTime::fromSeconds(c.reachBack, 1000));
        EXPECT_LT(got.times.front(), after);
        for (size_t i = 1; i < got.times.size(); ++i) {
            EXPECT_GE((got.times[i] - got.times[i - 1]).seconds(), got.frames[i - 1] / 48000.0 - 1e-6);
        }
        if (!*c.device) {
            // Small chunks: timing checks on the microphone mean something.
            size_t largest = *std::max_element(got.frames.begin(), got.frames.end());
            EXPECT_LT(largest, 48000u / 5) << "frames in the largest chunk";
        }
    }
}

TEST_F(PulseAudioTest, PlaybackReachesTheSinkMonitor) {
    // A sink of its own: whatever other tests play at the same time goes to the default sink,
    // and its monitor would hear their tones mixed with this one.
    test::ExtraSink sink("qev_playback_" + std::to_string(getpid()), "QevPlaybackTest");
    ASSERT_TRUE(sink.ok());
    PulsePlaybackStream player(context, sink.name(), AudioFormat{48000, 1, SampleFormat::Float32});
    std::string error;
    ASSERT_TRUE(player.start(&error)) << error;
    double phase = 0;
    auto feed = [&] {
        size_t frames = player.writableBytes() / 4;
        std::vector<float> tone(frames);
        for (auto& v : tone) {
            v = float(0.5 * std::sin(phase));
            phase += 2 * M_PI * 1000 / 48000;
        }
        size_t taken = player.write(tone.data(), tone.size() * 4);
        EXPECT_EQ(taken % 4, 0u);
    };
    Collected got;
    // The null sink renders in long blocks until a low-latency client arrives, and on a busy
    // machine this thread can feed the player late, so the monitor hears gaps: wait until a
    // tenth of a second of the tone has come through whole, every half wave of it loud (any
    // half wave of the tone has the same loudness, so a gap of a millisecond shows, where one
    // of a few milliseconds could hide in a louder 10 ms and cost the count its waves).
    auto heard = [&] {
        std::lock_guard lock(got.mutex);
        if (got.samples.size() < 4800) return false;
        for (auto block = got.samples.end() - 4800; block < got.samples.end(); block += 24)
            if (rms(std::vector<float>(block, block + 24)) < 0.2) return false;
        return true;
    };
    record(context, sink.monitor(), got, 10000ms, feed, heard);
    player.stop();
    ASSERT_GT(got.samples.size(), 4800u);
    std::vector<float> steady(got.samples.end() - 4800, got.samples.end());
    EXPECT_NEAR(frequencyOf(steady, 48000), 1000, 30);
    EXPECT_GT(rms(steady), 0.1);
}

TEST_F(PulseAudioTest, UnknownDeviceFailsToStartWithAReason) {
    PulseRecordStream stream(context, "no_such_source", AudioFormat{48000, 2, SampleFormat::Float32});
    std::string error;
    EXPECT_FALSE(stream.start(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(stream.isRunning());
}

TEST(PulseAudioConnect, NoServerIsAnErrorNotAHang) {
    const char* old = std::getenv("PULSE_SERVER");
    std::string saved = old ? old : "";
    test::TempDir dir;
    setenv("PULSE_SERVER", ("unix:" + (dir / "nothing").string()).c_str(), 1);
    std::string error;
    auto c = PulseContext::connect("qev-tests", &error, 2s);
    if (old)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    EXPECT_FALSE(c);
    EXPECT_FALSE(error.empty());
}
