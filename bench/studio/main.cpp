// The whole live studio recording: a 1920x1080 synthetic camera at 30 fps, the X screen with
// system audio, the microphone and the programme (with a name plate, so it is recorded), for
// 30 s (first argument: other seconds). Measures the process CPU use, the programme frame
// interval as the stage receives frames, the frames each track's writer dropped and the delay
// from a camera frame's capture time to its programme frame reaching the stage.
#include "pipeline/capture/SyntheticCamera.h"
#include "platform/HostClock.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "studio/Studio.h"

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace qev;

namespace {

double processCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

bool pumpUntil(const std::function<bool()>& condition, double seconds) {
    int64_t deadline = HostClock::nowNanoseconds() + int64_t(seconds * 1e9);
    while (!condition()) {
        if (HostClock::nowNanoseconds() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pumpFor(double seconds) {
    int64_t end = HostClock::nowNanoseconds() + int64_t(seconds * 1e9);
    pumpUntil([&] { return HostClock::nowNanoseconds() >= end; }, seconds + 1);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// The synthetic camera's bar steps across the picture once a second: its left edge in a row
// above the name plate tells the camera frame's index modulo the frame rate; -1 when not found.
int barPhase(const PixelBuffer& picture, int period) {
    const int w = picture.width();
    const uint8_t* row = picture.data() + size_t(picture.height() / 4) * size_t(picture.bytesPerRow());
    for (int x = 0; x < w; ++x) {
        const uint8_t* p = row + 4 * x;
        if (p[0] > 240 && p[1] > 240 && p[2] > 240) return int((int64_t(x) * period + w / 2) / w) % period;
    }
    return -1;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_studio: %s\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    double duration = argc > 1 ? std::atof(argv[1]) : 30;
    if (duration <= 0) duration = 30;

    QTemporaryDir dir;
    std::filesystem::path root(dir.path().toStdString());
    Paths::setRecordingsRoot(root / "recordings");
    Paths::setApplicationSupport(root / "support");
    Paths::setUserDefaultsFile(root / "defaults.ini");

    auto backend = std::make_shared<SyntheticCamera>();
    backend->setDevices({SyntheticCamera::makeDevice("Synthetic Camera", {{1920, 1080}}, 30, "bench-camera")});
    Studio::Options options;
    options.cameras = backend;
    options.defaults = std::make_shared<UserDefaults>(root / "defaults.ini");
    options.observeDevices = false;
    options.requestAccess = [](Studio::CaptureMedia, std::function<void(bool)> answer) { answer(true); };
    Studio studio(std::move(options));

    if (!pumpUntil([&] { return studio.permissionState() == Studio::PermissionState::granted; }, 20))
        fail("access was not granted");
    if (!pumpUntil([&] { return studio.selectedFormat().has_value() && studio.selectedMic().has_value(); }, 20))
        fail("no camera mode or microphone");
    studio.setSelectedResolutionID("1920x1080");
    studio.setSelectedFPS(30);
    studio.refreshScreenTargets();
    if (!pumpUntil([&] { return studio.selectedScreenTarget().has_value(); }, 20)) fail("no screen target");
    studio.setSystemAudioEnabled(true);
    studio.setScreenEnabled(true);
    if (!pumpUntil([&] { return studio.screenActive(); }, 20)) fail("the screen did not start");
    LowerThird plate = studio.lowerThird();
    plate.enabled = true;
    plate.name = "Имя Фамилия";
    studio.setLowerThird(plate);
    // The one-time scene thumbnails load the compositor for a moment after start-up.
    pumpUntil([&] { return studio.thumbnails().size() >= 14; }, 60);
    pumpFor(1);

    std::mutex mutex;
    std::vector<double> intervals;
    std::vector<double> latencies;
    int64_t lastArrival = 0;
    bool measuring = false;
    studio.displayLayer()->setOnFrame([&] {
        VideoSampleRef sample = studio.displayLayer()->latest();
        int64_t now = HostClock::nowNanoseconds();
        std::lock_guard lock(mutex);
        if (!measuring || !sample) return;
        if (lastArrival) intervals.push_back(double(now - lastArrival) / 1e6);
        lastArrival = now;
        // The newest camera frame has index delivered - 1; the frame on the stage is the latest
        // one before it with the bar's phase. Its age, plus half a frame for the time since the
        // newest frame was captured, is the delay from capture to the stage.
        int delivered = backend->framesDelivered();
        int phase = sample->pixelBuffer() ? barPhase(*sample->pixelBuffer(), 30) : -1;
        if (phase < 0 || delivered <= 0) return;
        int behind = ((delivered - 1 - phase) % 30 + 30) % 30;
        latencies.push_back((behind + 0.5) * 1000.0 / 30);
    });

    studio.startRecording();
    std::shared_ptr<RecordingSession> session = studio.recording();
    if (!session) fail("the recording did not start");
    {
        std::lock_guard lock(mutex);
        measuring = true;
    }
    double cpuStart = processCpu();
    int64_t wallStart = HostClock::nowNanoseconds();
    pumpFor(duration);
    double cpu = processCpu() - cpuStart;
    double wall = double(HostClock::nowNanoseconds() - wallStart) / 1e9;
    {
        std::lock_guard lock(mutex);
        measuring = false;
    }
    bool finished = false;
    studio.stopRecording([&](std::optional<std::filesystem::path>) { finished = true; });
    if (!pumpUntil([&] { return finished; }, 120)) fail("the recording did not finish");

    int dropped = 0;
    for (Studio::Track track : session->tracks()) {
        std::shared_ptr<TrackWriter> writer = session->writer(track);
        int trackDropped = writer ? writer->droppedFrames() : 0;
        std::printf("track %-16s dropped %d\n", RecordingSession::rawValue(track), trackDropped);
        dropped += trackDropped;
    }
    std::lock_guard lock(mutex);
    double p99 = percentile(intervals, 0.99);
    double latency = percentile(latencies, 0.5);
    std::printf("programme frames %zu in %.1f s, interval p50 %.1f ms p99 %.1f ms max %.1f ms\n", intervals.size() + 1,
                wall, percentile(intervals, 0.5), p99, percentile(intervals, 1.0));
    std::printf("capture to stage latency p50 %.1f ms p99 %.1f ms\n", latency, percentile(latencies, 0.99));
    std::printf("studio: cpu_cores=%.2f dropped=%d p99_interval_ms=%.1f latency_ms=%.1f\n", cpu / wall, dropped, p99,
                latency);
    return 0;
}
