/*
 * Tests the camera-and-microphone capture source against a synthetic camera and a PulseAudio test
 * server. The camera half checks when frames arrive and on which queue, device-clock stamps, mode
 * lists, switching, frame-rate application, a vanishing device, and back-pressure from a slow
 * consumer. The microphone half checks listing, tone capture with its level, failure logging,
 * removal and re-attachment, plug events, the loss of the whole server, and teardown. Shared
 * helpers read the NetLog file and count lines by prefix, and `Received` records every callback
 * under a mutex. Before asserting, tests usually sync the session queue and then the sample queue
 * so that pending work has drained.
 */
#include "pipeline/capture/CameraMicSource.h"
#include "pipeline/capture/CaptureDeviceObserver.h"
#include "pipeline/capture/SyntheticCamera.h"
#include "pipeline/capture/TimeAligner.h"
#include "platform/HostClock.h"
#include "platform/MainQueue.h"
#include "settings/NetLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

using namespace qev;
using namespace std::chrono_literals;

namespace {

// Reads the log back as message texts. It flushes first so that buffered lines reach the file. A
// missing file gives an empty list, and a line without "] " is kept whole.
std::vector<std::string> logLines(const std::filesystem::path& file) {
    NetLog::flush();
    std::vector<std::string> out;
    if (!std::filesystem::exists(file)) return out;
    std::istringstream in(test::readFile(file));
    std::string line;
    while (std::getline(in, line)) {
        // "<time> [<pid>] <text>": keep the text.
        auto at = line.find("] ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
}

// `rfind(prefix, 0) == 0` is a starts-with test, and the bool adds 0 or 1. So "mic: using" matches
// "mic: using Cam" but not a line that only contains it further in.
size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

// A thread with no current serial queue counts as off the sample queue, as does any queue with
// another label.
bool onSampleQueue() {
    auto* q = SerialQueue::current();
    return q && q->label() == "qev.camera.samples";
}

// What the callbacks saw, in order. Declare it before the source it is wired to: the
// source's callbacks run until the source is destroyed.
struct Received {
    // Guards the three vectors, which the sample queue fills while the test thread reads them.
    std::mutex mutex;
    std::vector<VideoSampleRef> frames;
    std::vector<AudioSampleRef> buffers;
    std::vector<std::pair<size_t, float>> levels;  // (buffers seen so far, level)
    // Atomic and bumped before the lock is taken; every test that checks it expects zero.
    std::atomic<int> offQueue{0};

    // Overwrites all three callbacks of the source, and each one captures `this`.
    void wire(CameraMicSource& source) {
        source.onVideo = [this](VideoSampleRef s) {
            if (!onSampleQueue()) ++offQueue;
            std::lock_guard lock(mutex);
            frames.push_back(std::move(s));
        };
        source.onAudio = [this](AudioSampleRef s) {
            if (!onSampleQueue()) ++offQueue;
            std::lock_guard lock(mutex);
            buffers.push_back(std::move(s));
        };
        source.onAudioLevel = [this](float level) {
            if (!onSampleQueue()) ++offQueue;
            std::lock_guard lock(mutex);
            // Records how many buffers had arrived when the level came, so the pair for a level
            // sent right after the 2nd buffer is (2, level). The tone test relies on this.
            levels.emplace_back(buffers.size(), level);
        };
    }
    size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    size_t bufferCount() {
        std::lock_guard lock(mutex);
        return buffers.size();
    }
};

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override { NetLog::resetLocationForTesting(); }
    void TearDown() override {
        NetLog::flush();
        NetLog::resetLocationForTesting();
    }
    // Reads the net.log under the fixture's application-support path.
    std::vector<std::string> log() { return logLines(paths.applicationSupport() / "net.log"); }

    // Selects a camera and waits for the completion's mode list.
    std::vector<CaptureFormat> selectCamera(CameraMicSource& source, CaptureDeviceRef device) {
        // An optional, so that a completion with an empty mode list can be told apart from no
        // completion at all. On timeout the wait fails and an empty list is returned.
        std::optional<std::vector<CaptureFormat>> result;
        source.setCamera(std::move(device), [&](std::vector<CaptureFormat> list) {
            EXPECT_TRUE(isMainThread());
            result = std::move(list);
        });
        EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }));
        return result.value_or(std::vector<CaptureFormat>{});
    }

    test::IsolatedPaths paths;
};

class CameraTest : public CaptureTest {
protected:
    // Shared with the source, so the test can steer the device and inspect its open streams and
    // configurations.
    std::shared_ptr<SyntheticCamera> camera = std::make_shared<SyntheticCamera>();
};

}  // namespace

TEST_F(CameraTest, FramesArriveOnTheSampleQueueWithTheDeviceClock) {
    // The 100 s offset lets the check below require stamps more than 95 s past host time, a 5 s
    // margin.
    camera->setClockOffset(MediaTime(100, 1));  // the device's clock runs 100 s ahead
    Received got;
    CameraMicSource source(camera);
    got.wire(source);
    auto device = CameraMicSource::cameras(*camera).at(0);
    auto modes = selectCamera(source, device);
    // The default synthetic device reports two modes, the larger one first.
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].id(), "854x480");
    EXPECT_EQ(modes[1].id(), "640x360");
    // Nothing is delivered before the session starts.
    test::pumpEvents(150ms);
    EXPECT_EQ(got.frameCount(), 0u);

    // Frames flow only once the session has started and a camera is selected.
    source.start();
    ASSERT_TRUE(test::waitUntil([&] { return got.frameCount() >= 6; }));
    // Drop the camera, then drain the session queue and after it the sample queue. That order lets
    // the stream close and the last callbacks finish before the counts are read.
    source.setCamera(nullptr, {});
    source.sessionQueue().sync([] {});
    source.sampleQueue().sync([] {});
    EXPECT_EQ(got.offQueue, 0);
    EXPECT_EQ(camera->openStreams(), 0);

    // The aligner maps device stamps onto the host clock, so stamps about 100 s ahead come back
    // within 5 s of `now`.
    TimeAligner aligner;
    MediaTime now = HostClock::now();
    std::lock_guard lock(got.mutex);
    for (size_t i = 0; i < got.frames.size(); ++i) {
        const auto& f = got.frames[i];
        EXPECT_EQ(f->pixelBuffer()->format(), PixelFormat::BGRA);
        EXPECT_EQ(f->width(), 854);  // the first format is active until one is applied
        EXPECT_GT(f->presentationTime(), now + MediaTime(95, 1));
        if (i) {
            EXPECT_GT(f->presentationTime(), got.frames[i - 1]->presentationTime());
        }
        // Aligned, the frames sit on the host clock.
        auto aligned = aligner.align(f);
        EXPECT_LT(std::abs((aligned->presentationTime() - now).seconds()), 5.0);
    }
    // The picture moves.
    const auto& a = *got.frames[0]->pixelBuffer();
    // Frames 0 and 3 are compared over the bytes of the first plane only.
    const auto& b = *got.frames[3]->pixelBuffer();
    EXPECT_NE(std::memcmp(a.data(), b.data(), a.planeSize(0)), 0);
}

TEST_F(CameraTest, SwitchingCamerasAndFailures) {
    // A one-mode camera at 60 fps, and a two-mode camera that `failOpen` makes fail with the given
    // message.
    auto other = SyntheticCamera::makeDevice("Second Cam", {{1280, 720}}, 60);
    auto broken = SyntheticCamera::makeDevice("Broken Cam", {{1920, 1080}, {640, 480}});
    camera->setDevices({CameraMicSource::cameras(*camera).at(0), other, broken});
    camera->failOpen(broken->uniqueID, "Device or resource busy");
    Received got;
    CameraMicSource source(camera);
    got.wire(source);
    source.start();

    // Removing the camera completes with no modes.
    EXPECT_TRUE(selectCamera(source, nullptr).empty());

    // A camera that cannot be opened still reports its modes, delivers nothing, logs nothing.
    auto modes = selectCamera(source, broken);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].id(), "1920x1080");
    test::pumpEvents(200ms);
    EXPECT_EQ(got.frameCount(), 0u);
    EXPECT_EQ(camera->openStreams(), 0);
    // A failed open is silent in the log: no "capture:" line at all.
    EXPECT_EQ(countLines(log(), "capture:"), 0u);

    // Another camera streams at once (the session is running).
    ASSERT_EQ(selectCamera(source, other).size(), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return got.frameCount() >= 2; }));
    {
        std::lock_guard lock(got.mutex);
        EXPECT_EQ(got.frames.back()->width(), 1280);
    }
    // Exactly one stream is open after the earlier selections, so none of them left a stream
    // behind.
    EXPECT_EQ(camera->openStreams(), 1);
}

TEST_F(CameraTest, ApplySetsOneExactRateOrReports) {
    auto device = SyntheticCamera::makeDevice("Cam", {{1280, 720}, {640, 360}}, 30);
    auto stranger = SyntheticCamera::makeDevice("Other Cam", {{1280, 720}}, 30);
    camera->setDevices({device, stranger});
    CameraMicSource source(camera);
    source.start();
    auto modes = selectCamera(source, device);
    ASSERT_EQ(modes.size(), 2u);
    // The device's own frame duration: the minimum of the first range of the first format.
    const MediaTime own = device->formats[0]->frameRateRanges[0].minFrameDuration;

    std::vector<std::string> errors;
    auto onError = [&](std::string e) {
        EXPECT_TRUE(isMainThread());
        errors.push_back(std::move(e));
    };
    struct Case {
        double fps;
        MediaTime duration;
    } cases[] = {{25, MediaTime(1, 25)}, {30, own}, {24.5, MediaTime(1, 25)}, {120, own}, {0, MediaTime(1, 1)}};
    for (const auto& c : cases) {
        source.apply(modes[0], c.fps, onError);
        // `apply` works on the session queue, so syncing it makes `lastConfiguration` current.
        source.sessionQueue().sync([] {});
        auto config = camera->lastConfiguration();
        ASSERT_TRUE(config);
        EXPECT_EQ(config->format, modes[0].format);
        EXPECT_TRUE(config->frameDuration.identical(c.duration))
            << c.fps << ": " << config->frameDuration.description();
    }

    // A mode of a camera that is not in the session is ignored without a word.
    auto foreign = CameraMicSource::formats(stranger).at(0);
    // The two modes compare equal through their id, yet belong to different devices.
    ASSERT_EQ(foreign, modes[0]);  // same id, different device format
    source.apply(foreign, 25, onError);
    source.apply(modes[1], 30, onError);  // then a real change, to see the order held
    source.sessionQueue().sync([] {});
    // Only the second apply took effect, and the foreign one left no configuration behind.
    EXPECT_EQ(camera->lastConfiguration()->format, modes[1].format);

    // With configuration failing, the error reaches `onError` on the main thread and the last good
    // configuration stays.
    camera->failConfigure("Device or resource busy");
    source.apply(modes[0], 30, onError);
    ASSERT_TRUE(test::waitUntil([&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<std::string>{"Device or resource busy"});
    EXPECT_EQ(camera->lastConfiguration()->format, modes[1].format);  // the previous mode stays

    // Without a camera there is nothing to apply.
    camera->failConfigure("");
    selectCamera(source, nullptr);
    source.apply(modes[0], 25, onError);
    source.sessionQueue().sync([] {});
    EXPECT_EQ(camera->lastConfiguration()->format, modes[1].format);
    // Gives any late error a chance to arrive, so the count proves that nothing more was reported.
    test::pumpEvents(50ms);
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(CameraTest, ACameraThatDisappearsIsReportedOnceAndTheSessionRunsOn) {
    Received got;
    CameraMicSource source(camera);
    got.wire(source);
    source.start();
    auto device = CameraMicSource::cameras(*camera).at(0);
    selectCamera(source, device);
    ASSERT_TRUE(test::waitUntil([&] { return got.frameCount() >= 2; }));
    // Makes the streaming device fail; the later call with -1 brings it back.
    camera->disappearAfter(0);
    // Waits until exactly one runtime error line has been logged.
    ASSERT_TRUE(test::waitUntil([&] { return countLines(log(), "capture: runtime error") == 1; }));
    source.sessionQueue().sync([] {});
    source.sessionQueue().sync([] {});  // the restart check, had it been needed
    auto lines = log();
    EXPECT_EQ(countLines(lines, "capture: runtime error Synthetic Camera: No such device"), 1u);
    // The session itself never stopped, so no restart line appears.
    EXPECT_EQ(countLines(lines, "capture: session restarted"), 0u);
    EXPECT_TRUE(source.isRunning());
    EXPECT_EQ(camera->openStreams(), 0);  // the failed camera was let go

    // Plugged in again, it is selected again and streams.
    camera->disappearAfter(-1);
    auto before = got.frameCount();
    selectCamera(source, device);
    EXPECT_TRUE(test::waitUntil([&] { return got.frameCount() >= before + 2; }));
}

TEST_F(CameraTest, ASlowConsumerHoldsTheCameraBackInsteadOfQueueing) {
    // Each frame takes 100 ms to consume, about 10 fps against the camera's 30. By the 6th frame,
    // roughly 600 ms, a free-running camera would have produced about 18 frames, while the check
    // allows at most 6 + 5.
    std::atomic<int> consumed{0};
    auto source = std::make_unique<CameraMicSource>(camera);
    source->onVideo = [&](VideoSampleRef) {
        std::this_thread::sleep_for(100ms);
        ++consumed;
    };
    source->start();
    selectCamera(*source, CameraMicSource::cameras(*camera).at(0));
    ASSERT_TRUE(test::waitUntil([&] { return consumed.load() >= 6; }));
    // The camera runs at 30 fps, three times faster than the consumer, but produced only
    // what the consumer took, plus a few in flight.
    const int delivered = camera->framesDelivered();
    EXPECT_LE(delivered, consumed.load() + 5);
    // Tearing down with frames in flight does not hang.
    auto t0 = std::chrono::steady_clock::now();
    // Destroying the source while frames are still in flight must finish within 5 s and close the
    // stream.
    source.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(camera->openStreams(), 0);
}

// ---------------------------------------------------------------------------------------
// Microphone, against the test PulseAudio server (default source "qev_mic", 440 Hz, low latency).

namespace {

class MicrophoneTest : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        // Without PULSE_SERVER the test is skipped, unless it runs under the test services, where
        // that counts as a failure.
        if (!test::serviceAddress("PULSE_SERVER")) {
            if (test::serviceAddress("QEV_TEST_SERVICES")) FAIL() << "PULSE_SERVER is not set by the test services";
            GTEST_SKIP() << "no PulseAudio test server (run through tools/test)";
        }
    }

    // Looks the microphone up by unique id in the source's current list, or returns nullptr when
    // it is absent.
    CaptureDeviceRef microphone(CameraMicSource& source, const std::string& id) {
        for (auto& m : source.microphones()) {
            if (m->uniqueID == id) return m;
        }
        return nullptr;
    }
};

// Runs pactl with stderr merged into the output and trims trailing newlines and spaces. If popen
// fails it returns an empty string. The tests treat an all-digit result from load-module as a
// module index, and anything else as an error message.
std::string pactl(const std::string& args) {
    std::string out;
    FILE* p = popen(("pactl " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Counts upward zero crossings, one per cycle. For example, 440 crossings in 48000 samples at
// 48000 Hz gives 440 × 48000 / 48000 = 440 Hz.
double frequencyOf(const std::vector<float>& s, double rate) {
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) crossings += s[i - 1] < 0 && s[i] >= 0;
    return s.empty() ? 0 : crossings * rate / double(s.size());
}

}  // namespace

TEST_F(MicrophoneTest, ListsInputsButNotMonitors) {
    CameraMicSource source(std::make_shared<SyntheticCamera>());
    auto mics = source.microphones();
    EXPECT_EQ(source.defaultMicrophoneID(), "qev_mic");
    bool sine = false;
    for (const auto& m : mics) {
        // Monitor sources of outputs must not be listed as microphones.
        EXPECT_EQ(m->uniqueID.find(".monitor"), std::string::npos) << m->uniqueID;
        EXPECT_EQ(m->kindLabel(), "Микрофон");
        if (m->uniqueID == "qev_mic") {
            sine = true;
            ASSERT_TRUE(m->activeAudioFormat);
            EXPECT_EQ(m->activeAudioFormat->sampleRate, 48000);
            auto label = m->audioFormatLabel();
            ASSERT_TRUE(label);
            EXPECT_EQ(label->rfind("48 кГц · ", 0), 0u) << *label;
        }
    }
    EXPECT_TRUE(sine);
}

TEST_F(MicrophoneTest, CapturesTheToneWithItsLevel) {
    Received got;
    CameraMicSource source(std::make_shared<SyntheticCamera>());
    got.wire(source);
    auto mic = microphone(source, "qev_mic");
    ASSERT_TRUE(mic);
    MediaTime before = HostClock::now();
    source.setMicrophone(mic);
    source.start();
    ASSERT_TRUE(test::waitUntil([&] { return got.bufferCount() >= 8; }));
    // Deselecting must log "mic: none selected", which is checked below.
    source.setMicrophone(nullptr);
    source.sessionQueue().sync([] {});
    source.sampleQueue().sync([] {});
    MediaTime after = HostClock::now();

    auto lines = log();
    EXPECT_EQ(countLines(lines, "mic: using " + mic->localizedName), 1u);
    EXPECT_EQ(countLines(lines, "mic: none selected"), 1u);
    EXPECT_EQ(got.offQueue, 0);

    std::lock_guard lock(got.mutex);
    std::vector<float> mono;
    for (size_t i = 0; i < got.buffers.size(); ++i) {
        const auto& b = got.buffers[i];
        EXPECT_EQ(b->format().sampleFormat, SampleFormat::Float32);
        EXPECT_EQ(b->format().sampleRate, mic->activeAudioFormat->sampleRate);
        EXPECT_EQ(b->format().channels, mic->activeAudioFormat->channelsPerFrame);
        // Host clock: the test microphone delivers in small fragments, so no stamp reaches
        // far before the capture started.
        EXPECT_GT(b->presentationTime(), before - MediaTime(1, 2));
        if (i == 0) {
            // Only the first buffer is checked against `after`. It was stamped before capture was
            // stopped.
            EXPECT_LT(b->presentationTime(), after);
        }
        if (i) {
            EXPECT_GE(b->presentationTime(), got.buffers[i - 1]->presentationTime());
        }
        auto* f = reinterpret_cast<const float*>(b->data());
        // Buffers are interleaved, so sample `k * channels` is the first channel of frame k.
        for (int64_t k = 0; k < b->frameCount(); ++k) mono.push_back(f[k * b->format().channels]);
    }
    EXPECT_NEAR(frequencyOf(mono, mic->activeAudioFormat->sampleRate), 440, 20);

    // One level per second buffer, right after it, from that buffer's channel power.
    ASSERT_FALSE(got.levels.empty());
    // Integer division: 9 buffers would allow 4 levels.
    EXPECT_EQ(got.levels.size(), got.buffers.size() / 2);
    for (size_t i = 0; i < got.levels.size(); ++i) {
        auto [seen, level] = got.levels[i];
        // The levels followed buffers 2, 4, 6 and so on, which gives 2 × (i + 1).
        EXPECT_EQ(seen, 2 * (i + 1));
        const auto& buffer = *got.buffers[seen - 1];
        // Recomputes the level from that same buffer with the public helpers and expects the same
        // float.
        EXPECT_FLOAT_EQ(level, CameraMicSource::level(CameraMicSource::averagePowerLevels(buffer)));
        // A steady sine well above -50 dBFS reads well up the meter.
        EXPECT_GT(level, 0.3f);
        EXPECT_LE(level, 1.0f);
    }
}

TEST_F(MicrophoneTest, AMicrophoneThatCannotBeUsedIsLoggedAndLeavesNone) {
    Received got;
    CameraMicSource source(std::make_shared<SyntheticCamera>());
    got.wire(source);
    source.start();
    // A device whose source name does not exist on the server.
    auto missing = std::make_shared<CaptureDevice>();
    missing->uniqueID = missing->address = "qev_no_such_source";
    missing->localizedName = "Nowhere Mic";
    missing->deviceType = CaptureDevice::DeviceType::Microphone;
    missing->activeAudioFormat = AudioStreamDescription{48000, 1};
    auto t0 = std::chrono::steady_clock::now();
    source.setMicrophone(missing);
    // A camera passed as a microphone is refused, which logs "session refused".
    source.setMicrophone(SyntheticCamera::makeDevice("Synthetic Camera", {{640, 360}}));
    source.setMicrophone(nullptr);
    source.sessionQueue().sync([] {});
    // All three selections, the failing open included, must complete within 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    test::pumpEvents(200ms);
    EXPECT_EQ(got.bufferCount(), 0u);

    auto lines = log();
    ASSERT_EQ(countLines(lines, "mic: cannot open Nowhere Mic: "), 1u);
    for (const auto& l : lines) {
        if (l.rfind("mic: cannot open", 0) == 0) {
            // Each "cannot open" line carries a reason after the name.
            EXPECT_GT(l.size(), std::string("mic: cannot open Nowhere Mic: ").size());
        }
    }
    EXPECT_EQ(countLines(lines, "mic: session refused Synthetic Camera"), 1u);
    EXPECT_EQ(countLines(lines, "mic: none selected"), 1u);
    EXPECT_EQ(countLines(lines, "mic: using"), 0u);
}

TEST_F(MicrophoneTest, AMicrophoneRemovedMidCaptureIsReportedAndCanBeAttachedAgain) {
    // The pid makes the source name unique among tests that share the server.
    const std::string name = "qev_capture_test_" + std::to_string(getpid());
    std::string module = pactl("load-module module-sine-source source_name=" + name + " rate=48000 frequency=880");
    ASSERT_FALSE(module.empty());
    // The digit check tells a module index apart from a pactl error.
    ASSERT_TRUE(std::all_of(module.begin(), module.end(), ::isdigit)) << module;

    Received got;
    CameraMicSource source(std::make_shared<SyntheticCamera>());
    got.wire(source);
    source.start();
    auto mic = microphone(source, name);
    ASSERT_TRUE(mic);
    source.setMicrophone(mic);
    ASSERT_TRUE(test::waitUntil([&] { return got.bufferCount() >= 3; }));

    // Unloading the source during capture must log one runtime error that names the microphone.
    const std::string unloaded = pactl("unload-module " + module);
    ASSERT_TRUE(test::waitUntil([&] { return countLines(log(), "capture: runtime error " + mic->localizedName) == 1; }))
        << "pactl: " << unloaded;
    source.sessionQueue().sync([] {});
    EXPECT_EQ(countLines(log(), "capture: session restarted"), 0u);
    source.sampleQueue().sync([] {});
    auto stopped = got.bufferCount();
    test::pumpEvents(200ms);
    // After the removal no more buffers arrive.
    EXPECT_EQ(got.bufferCount(), stopped);

    // Back again: attaching it anew (as the studio's watchdog does) resumes capture.
    module = pactl("load-module module-sine-source source_name=" + name + " rate=48000 frequency=880");
    ASSERT_TRUE(std::all_of(module.begin(), module.end(), ::isdigit)) << module;
    source.setMicrophone(microphone(source, name));
    EXPECT_TRUE(test::waitUntil([&] { return got.bufferCount() >= stopped + 3; }));
    source.sessionQueue().sync([] {});  // samples may overtake the line that follows the opening
    // Two "using" lines: the first attach and the re-attach.
    EXPECT_EQ(countLines(log(), "mic: using " + mic->localizedName), 2u);
    source.setMicrophone(nullptr);
    source.sessionQueue().sync([] {});
    // Unloads the source this test loaded.
    pactl("unload-module " + module);
}

TEST_F(MicrophoneTest, PluggingAndUnpluggingIsObserved) {
    // Other tests may plug sources into the shared server meanwhile: only ours count.
    const std::string name = "qev_observer_test_" + std::to_string(getpid());
    std::vector<std::pair<CaptureDeviceObserver::Change, CaptureDeviceRef>> events;
    auto t0 = std::chrono::steady_clock::now();
    {
        // Other tests may add sources to the shared server, so only events for this test's source
        // name are kept.
        CaptureDeviceObserver observer([&](CaptureDeviceObserver::Change change, CaptureDeviceRef device) {
            EXPECT_TRUE(isMainThread());
            ASSERT_TRUE(device);
            if (device->uniqueID == name) events.emplace_back(change, std::move(device));
        });
        EXPECT_TRUE(observer.watchingMicrophones());
        std::string module = pactl("load-module module-sine-source source_name=" + name + " rate=44100");
        ASSERT_TRUE(std::all_of(module.begin(), module.end(), ::isdigit)) << module;
        ASSERT_TRUE(test::waitUntil([&] { return !events.empty(); }));
        pactl("unload-module " + module);
        ASSERT_TRUE(test::waitUntil([&] { return events.size() >= 2; }));
        // Extra time for any stray event, so that exactly two can be asserted.
        test::pumpEvents(100ms);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].first, CaptureDeviceObserver::Change::Connected);
        EXPECT_EQ(events[1].first, CaptureDeviceObserver::Change::Disconnected);
        for (const auto& [change, device] : events) {
            EXPECT_TRUE(device->hasAudio());
            // The source was loaded at rate=44100, and the label must reflect that rate.
            EXPECT_EQ(device->audioFormatLabel().value_or("").rfind("44.1 кГц", 0), 0u);
        }
    }
    // Whether or not udev events can be received here, stopping never waits long.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

namespace {

// Passed to posix_spawnp, so the shell inherits the test's environment, PULSE_SERVER included.
extern "C" char** environ;

// A sound server of the test's own, so that it can be stopped under a running session.
class PrivateSoundServer {
public:
    // Writes a config with a unix-socket native protocol that allows anonymous access and one sine
    // source, then runs pulseaudio through `sh -c`. HOME, runtime and state all point into the
    // temp dir. Because of `exec`, `pid_` ends up as the server's own pid, and with
    // `--daemonize=no` it stays a child that `stop` can signal and reap. `-n` skips the default
    // script, and `--exit-idle-time=-1` keeps the server up while idle.
    PrivateSoundServer() {
        std::filesystem::create_directories(dir_ / "runtime");
        std::filesystem::create_directories(dir_ / "state");
        std::ofstream(dir_ / "default.pa")
            << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string() << " auth-anonymous=1\n"
            << "load-module module-sine-source source_name=private_sine rate=48000\n";
        std::string d = dir_.path().string();
        std::string command = "exec env HOME=" + d + " XDG_RUNTIME_DIR=" + d + "/runtime PULSE_RUNTIME_PATH=" + d +
                              "/runtime PULSE_STATE_PATH=" + d + "/state pulseaudio --daemonize=no --use-pid-file=no " +
                              "--exit-idle-time=-1 -n --file=" + d + "/default.pa --log-target=file:" + d + "/log";
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        // A failed spawn leaves `pid_` at -1, so `started()` reports false.
        if (posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    ~PrivateSoundServer() { stop(); }
    std::string address() const { return "unix:" + (dir_ / "native").string(); }
    bool started() const { return pid_ > 0; }
    // Sends SIGTERM and waits for the exit. A second call, including the one from the destructor,
    // does nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    test::TempDir dir_;
    pid_t pid_ = -1;
};

// Points new sound-server connections somewhere else for the life of the object.
class ServerOverride {
public:
    // Saves any previous PULSE_SERVER, which the destructor writes back.
    explicit ServerOverride(const std::string& address) {
        if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
        setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~ServerOverride() { setenv("PULSE_SERVER", saved_.c_str(), 1); }

private:
    std::string saved_;
};

}  // namespace

TEST_F(MicrophoneTest, LosingTheSoundServerStopsTheSessionWhichRestarts) {
    // Declared first, so it is destroyed last: the source goes first, then the override, then the
    // server.
    PrivateSoundServer server;
    ASSERT_TRUE(server.started());
    ServerOverride useIt(server.address());
    Received got;
    CameraMicSource source(std::make_shared<SyntheticCamera>());
    got.wire(source);
    CaptureDeviceRef mic;
    // The private server may still be starting, so listing is retried until its sine source shows
    // up.
    ASSERT_TRUE(test::waitUntil([&] { return (mic = microphone(source, "private_sine")) != nullptr; }));
    source.start();
    source.setMicrophone(mic);
    ASSERT_TRUE(test::waitUntil([&] { return got.bufferCount() >= 2; }));

    // Stopping the server during capture must log one runtime error and a session restart, then a
    // failed reopen of the microphone.
    server.stop();
    ASSERT_TRUE(test::waitUntil([&] { return countLines(log(), "mic: cannot open") == 1; }));
    source.sessionQueue().sync([] {});  // the restart logs its line after the microphone's
    auto lines = log();
    // One runtime error (the connection), the restart, and the microphone that could not come back.
    EXPECT_EQ(countLines(lines, "capture: runtime error "), 1u);
    EXPECT_EQ(countLines(lines, "capture: runtime error PulseAudio: "), 1u);
    EXPECT_EQ(countLines(lines, "capture: session restarted"), 1u);
    EXPECT_EQ(countLines(lines, "mic: cannot open " + mic->localizedName + ": "), 1u);
    EXPECT_TRUE(source.isRunning());
}

TEST_F(MicrophoneTest, TearingDownWhileCapturingLeavesNothingRunning) {
    // What the callbacks see outlives every source on purpose: a callback that ran after its
    // source was destroyed is counted here instead of touching freed memory.
    struct Seen {
        std::atomic<bool> gone{false};
        std::atomic<int> frames{0}, buffers{0}, late{0};
    };
    // Held through a shared_ptr that every callback captures by value, so it outlives each source.
    auto seen = std::make_shared<Seen>();
    auto camera = std::make_shared<SyntheticCamera>();
    auto device = SyntheticCamera::makeDevice("Fast Cam", {{160, 120}}, 120);
    camera->setDevices({device});
    CaptureDeviceRef mic;
    {
        CameraMicSource lister(camera);
        // A throwaway source just for listing, destroyed before the rounds begin.
        mic = microphone(lister, "qev_sine");
    }
    ASSERT_TRUE(mic);

    // Eight rounds, alternating between teardown during delivery and teardown during opening.
    for (int round = 0; round < 8; ++round) {
        auto source = std::make_unique<CameraMicSource>(camera);
        source->onVideo = [seen](VideoSampleRef) {
            seen->late += seen->gone.load();
            ++seen->frames;
        };
        source->onAudio = [seen](AudioSampleRef) {
            seen->late += seen->gone.load();
            ++seen->buffers;
        };
        source->onAudioLevel = [seen](float) { seen->late += seen->gone.load(); };
        seen->gone = false;
        // Snapshots taken so that deliveries in this round can be told apart from those of earlier
        // rounds.
        const int frames = seen->frames, buffers = seen->buffers;
        source->start();
        source->setCamera(device, {});
        source->setMicrophone(mic);
        // Every other round goes while both inputs deliver; the others while they still open.
        if (round % 2) {
            ASSERT_TRUE(test::waitUntil([&] { return seen->frames > frames && seen->buffers > buffers; }));
        }
        source.reset();
        // Set only after `reset` has returned, so any callback that runs later counts as late.
        seen->gone = true;
        EXPECT_EQ(camera->openStreams(), 0) << "round " << round;
    }
    // Gives stray callbacks time to run before the late count is checked.
    test::pumpEvents(100ms);
    EXPECT_EQ(seen->late, 0);
}
