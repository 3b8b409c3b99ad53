// The whole live studio recording every track: a 1920x1080 camera at 30 fps (coded frames the
// studio converts, as from a USB camera) with a colour look and the background blurred behind
// the person the installed segmentation models find, the X screen (scrolling text-like
// content, every frame new) with system audio, the microphone, and the programme (picture in
// picture, with a name plate), for 60 s.
//
// Measures, while recording: the programme frame interval as the stage receives frames, and the
// processor time of every thread of this process, grouped by the names their queues give them
// into capture, compositor, segmenter and encoders, plus the X server's, the sound server's and
// what other programs ran on the same processors. Afterwards it decodes each movie the
// recording wrote (ffprobe) and counts the frames missing from its timeline, next to the frames
// its writer dropped or lost before it. The last line holds the headline figures; goal=met
// means no track lost a frame and the programme's 99th-percentile interval stayed under 40 ms.
//
// Options: --seconds S (60); --scene camera|screen|pip|split (pip); --camera mjpeg|nv12|synthetic
// (mjpeg; synthetic: the test camera that draws every frame, whose drawing then counts as
// capture); --load N: N busy threads on the processors the bench does not run on, the loaded
// case (goal there: programme p99 under 50 ms, each raw track losing under 1% of its frames). Run it confined to the processors under test, `taskset -c 0,1 bench/run studio`:
// the X server and the sound server it starts are confined with it.
#include "../BusyLoad.h"
#include "../ScrollingPage.h"
#include "../ThreadProfile.h"
#include "pipeline/capture/CameraFrameConverter.h"
#include "pipeline/capture/CameraFrameWorker.h"
#include "pipeline/capture/SyntheticCamera.h"
#include "pipeline/recording/EncoderBudget.h"
#include "platform/CpuTime.h"
#include "platform/HostClock.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "settings/JsonCoding.h"
#include "studio/Studio.h"

#include <libyuv/convert_from_argb.h>
#include <linux/videodev2.h>
#include <xcb/xcb.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qev;

namespace {

constexpr double kFps = 30;

bool pumpUntil(const std::function<bool()>& condition, double seconds, const std::function<void()>& tick = {}) {
    int64_t deadline = HostClock::nowNanoseconds() + int64_t(seconds * 1e9);
    while (!condition()) {
        if (HostClock::nowNanoseconds() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (tick) tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pumpFor(double seconds, const std::function<void()>& tick = {}) {
    int64_t end = HostClock::nowNanoseconds() + int64_t(seconds * 1e9);
    pumpUntil([&] { return HostClock::nowNanoseconds() >= end; }, seconds + 1, tick);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// The synthetic camera's bar steps across the picture once a second: its left edge in a row
// above the name plate tells the camera frame's index modulo the frame rate; -1 when not found.
// Only meaningful while the camera fills the programme (the camera scene).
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

// The stage a thread works for, from the name its queue gave it. Threads inherit their
// creator's name, so the encoders' own threads (opened on "qev.recording") count as encoders
// and the camera's capture thread (started on "qev.camera.session") as capture; the camera's
// conversion worker ("qev.camera.decode") is a stage of its own, decode.
const char* stageOf(const std::string& name) {
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (starts("qev.camera.deco")) return "decode";
    if (starts("qev.camera") || starts("qev.screen") || starts("qev.studio.scre")) return "capture";
    if (starts("qev.compositor") || starts("qev.raster")) return "compositor";
    if (starts("qev.segmenter")) return "segmenter";
    if (starts("qev.recording")) return "encoders";
    return "other";
}

// --- The camera -----------------------------------------------------------------------------

// A 1920x1080 camera at 30 fps that sends what a USB camera sends: frames in a camera format
// (Motion JPEG, as cameras send 1080p30, or NV12), taken by its capture thread and turned into
// BGRA by the studio's CameraFrameWorker exactly as the V4L2 camera does. The frames are the synthetic
// camera's test picture (the bar crossing once a second), drawn and coded once at start-up, so
// that the picture costs the studio what a real camera's would and nothing for its drawing.
// A frame the reader is too late for is lost, as a camera's driver would lose it.
class ReplayCamera final : public CameraBackend {
public:
    enum class Format { mjpeg, nv12 };

    ReplayCamera(Format format, int width, int height) : format_(format) {
        device_ = SyntheticCamera::makeDevice("Bench Camera", {{width, height}}, kFps, "bench-camera");
        PixelBufferRef picture = PixelBuffer::create(PixelFormat::BGRA, width, height);
        for (int i = 0; i < int(kFps); ++i) {
            SyntheticCamera::drawFrame(*picture, i, kFps);
            std::vector<uint8_t> coded;
            if (format == Format::mjpeg) {
                QImage image(picture->data(), width, height, int(picture->bytesPerRow()), QImage::Format_RGB32);
                QByteArray bytes;
                QBuffer buffer(&bytes);
                buffer.open(QIODevice::WriteOnly);
                if (!image.save(&buffer, "JPG", 85)) fail("Qt cannot write JPEG here");
                coded.assign(bytes.begin(), bytes.end());
            } else {
                coded.resize(size_t(width) * height * 3 / 2);
                libyuv::ARGBToNV12(picture->data(), int(picture->bytesPerRow()), coded.data(), width,
                                   coded.data() + size_t(width) * height, width, width, height);
            }
            frames_.push_back(std::move(coded));
        }
    }

    std::vector<CaptureDeviceRef> devices() override { return {device_}; }
    std::unique_ptr<CameraStream> open(const CaptureDeviceRef&, std::string*) override {
        return std::make_unique<Stream>(*this);
    }

    int framesDelivered() const { return delivered_.load(); }
    int framesLost() const { return lost_.load(); }
    int framesDropped() const { return dropped_.load(); }
    const char* formatName() const { return format_ == Format::mjpeg ? "mjpeg" : "nv12"; }

private:
    class Stream final : public CameraStream {
    public:
        explicit Stream(ReplayCamera& camera) : camera_(camera) {}
        ~Stream() override { stop(); }
        bool configure(const DeviceFormatRef& format, const MediaTime& frameDuration, std::string*) override {
            const bool was = isStreaming();
            stop();
            width_ = format->width;
            height_ = format->height;
            if (frameDuration.isNumeric() && frameDuration.value > 0) duration_ = frameDuration;
            if (was) thread_ = std::thread([this] { run(); });
            return true;
        }
        bool start(FrameHandler onFrame, ErrorHandler, std::string*) override {
            onFrame_ = std::move(onFrame);
            if (!isStreaming()) thread_ = std::thread([this] { run(); });
            return true;
        }
        void stop() override {
            if (!thread_.joinable()) return;
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            wake_.notify_all();
            thread_.join();
            worker_.stop();
            stopping_ = false;
        }
        bool isStreaming() const override { return thread_.joinable(); }

    private:
        void run() {
            const auto period = std::chrono::nanoseconds(int64_t(duration_.seconds() * 1e9));
            const uint32_t fourcc = camera_.format_ == Format::mjpeg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_NV12;
            auto next = std::chrono::steady_clock::now();
            for (int64_t index = 0;; ++index) {
                {
                    std::unique_lock lock(mutex_);
                    if (wake_.wait_until(lock, next, [&] { return stopping_; })) return;
                }
                next += period;
                // Frames whose time has passed while this thread was busy never reach the reader.
                while (std::chrono::steady_clock::now() > next + period / 2) {
                    next += period;
                    ++index;
                    camera_.lost_.fetch_add(1);
                }
                const std::vector<uint8_t>& coded = camera_.frames_[size_t(index) % camera_.frames_.size()];
                // As the V4L2 camera's capture thread: hand the bytes to the worker that converts.
                MediaTime pts = HostClock::now() - duration_;
                worker_.submit({fourcc, width_, height_, 0}, coded.data(), coded.size(),
                               {duration_, pts, MediaTime::invalid()});
                camera_.dropped_.store(worker_.dropped());
            }
        }

        ReplayCamera& camera_;
        int width_ = 1920;
        int height_ = 1080;
        MediaTime duration_ = MediaTime(1, 30);
        FrameHandler onFrame_;
        CameraFrameWorker worker_{[this](VideoSampleRef sample) {
            if (onFrame_) onFrame_(std::move(sample));
            camera_.delivered_.fetch_add(1);
        }};
        std::thread thread_;
        std::mutex mutex_;
        std::condition_variable wake_;
        bool stopping_ = false;
    };

    Format format_;
    CaptureDeviceRef device_;
    std::vector<std::vector<uint8_t>> frames_;
    std::atomic<int> delivered_{0};
    std::atomic<int> lost_{0};
    std::atomic<int> dropped_{0};  // by the conversion worker, behind
};

// --- What the files hold --------------------------------------------------------------------

std::vector<std::string> runLines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    pclose(pipe);
    return lines;
}

std::string quoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct MovieFrames {
    std::string codec;
    std::vector<double> times;  // presentation times of the decoded frames, seconds
    int missing = 0;            // frames the timeline from the first to the last frame lacks
    double span = 0;
    double largestGapMs = 0;
    double p99GapMs = 0;
};

// Decodes the movie's video (every frame) and reads its frames' times.
MovieFrames decodeMovie(const std::filesystem::path& file) {
    MovieFrames movie;
    auto codec =
        runLines("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " + quoted(file));
    if (!codec.empty()) movie.codec = codec.front();
    for (const std::string& line :
         runLines("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of csv=p=0 " +
                  quoted(file))) {
        char* end = nullptr;
        double t = std::strtod(line.c_str(), &end);
        if (end != line.c_str()) movie.times.push_back(t);
    }
    if (movie.times.size() < 2) return movie;
    std::sort(movie.times.begin(), movie.times.end());
    movie.span = movie.times.back() - movie.times.front();
    const long expected = std::lround(movie.span * kFps) + 1;
    movie.missing = int(std::max(0L, expected - long(movie.times.size())));
    std::vector<double> gaps;
    for (size_t i = 1; i < movie.times.size(); ++i) gaps.push_back((movie.times[i] - movie.times[i - 1]) * 1000);
    movie.largestGapMs = percentile(gaps, 1.0);
    movie.p99GapMs = percentile(gaps, 0.99);
    return movie;
}

double audioSeconds(const std::filesystem::path& file) {
    auto lines =
        runLines("ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " + quoted(file));
    return lines.empty() ? 0 : std::atof(lines.front().c_str());
}

pid_t servicePid(const char* name) {
    const QByteArray folder = qgetenv("QEV_TEST_SERVICES");
    if (folder.isEmpty()) return 0;
    return pid_t(std::atoi(bench::readText(folder.toStdString() + "/" + name + ".pid").c_str()));
}

// Busy time, in seconds, of the processors this process may run on, from /proc/stat: what they
// ran for everyone, so that load from other programs on the same processors shows.
double allowedProcessorsBusy() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    std::istringstream lines(bench::readText("/proc/stat"));
    std::string line;
    double busy = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream fields(line.substr(3));
        int index = -1;
        fields >> index;
        if (index < 0 || index >= CPU_SETSIZE || !CPU_ISSET(index, &set)) continue;
        // user nice system idle iowait irq softirq steal
        unsigned long long value[8] = {};
        for (auto& v : value) fields >> v;
        busy += double(value[0] + value[1] + value[2] + value[5] + value[6] + value[7]);
    }
    return busy / double(sysconf(_SC_CLK_TCK));
}

int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return int(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int loadThreads = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--load") loadThreads = std::max(0, std::atoi(argv[i + 1]));
    // Before any thread starts; bounded well past the longest run.
    bench::BusyLoad load(loadThreads, 3600);
    QGuiApplication app(argc, argv);
    double duration = 60;
    SceneKind scene = SceneKind::pip;
    std::string cameraKind = "mjpeg";
    int encoderNice = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            duration = std::atof(argv[++i]);
        } else if (arg == "--scene" && i + 1 < argc) {
            auto parsed = fromRawValue<SceneKind>(argv[++i]);
            if (!parsed || *parsed == SceneKind::grid || *parsed == SceneKind::callStage)
                fail("--scene takes camera, screen, pip or split");
            scene = *parsed;
        } else if (arg == "--camera" && i + 1 < argc) {
            cameraKind = argv[++i];
            if (cameraKind != "mjpeg" && cameraKind != "nv12" && cameraKind != "synthetic")
                fail("--camera takes mjpeg, nv12 or synthetic");
        } else if (arg == "--load" && i + 1 < argc) {
            ++i;  // taken above
        } else if (arg == "--encoder-nice" && i + 1 < argc) {
            encoderNice = std::clamp(std::atoi(argv[++i]), 0, 19);
        } else if (std::atof(arg.c_str()) > 0) {
            duration = std::atof(arg.c_str());
        } else {
            fail(
                "usage: bench_studio [--seconds S] [--scene camera|screen|pip|split] [--camera mjpeg|nv12|synthetic] "
                "[--encoder-nice N] [--load N]");
        }
    }
    if (duration <= 0) duration = 60;
    const int processors = usableProcessors();

    QTemporaryDir dir;
    std::filesystem::path root(dir.path().toStdString());
    Paths::setRecordingsRoot(root / "recordings");
    Paths::setApplicationSupport(root / "support");
    Paths::setUserDefaultsFile(root / "defaults.ini");

    bench::ScrollingPage page;  // the screen's content

    // The camera: one that sends coded frames for the studio to convert (see ReplayCamera), or
    // the synthetic camera, which draws every frame on its own thread (capture then includes
    // the drawing, measured here on its own).
    std::shared_ptr<SyntheticCamera> synthetic;
    std::shared_ptr<ReplayCamera> replay;
    std::shared_ptr<CameraBackend> backend;
    double drawCores = 0;
    if (cameraKind == "synthetic") {
        synthetic = std::make_shared<SyntheticCamera>();
        synthetic->setDevices({SyntheticCamera::makeDevice("Synthetic Camera", {{1920, 1080}}, kFps, "bench-camera")});
        backend = synthetic;
        PixelBufferRef frame = PixelBuffer::create(PixelFormat::BGRA, 1920, 1080);
        const double start = threadCpuSeconds();
        for (int i = 0; i < int(kFps); ++i) SyntheticCamera::drawFrame(*frame, i, kFps);
        // kFps frames: one second of the camera.
        drawCores = threadCpuSeconds() - start;
    } else {
        replay = std::make_shared<ReplayCamera>(
            cameraKind == "nv12" ? ReplayCamera::Format::nv12 : ReplayCamera::Format::mjpeg, 1920, 1080);
        backend = replay;
    }
    auto framesDelivered = [&] { return synthetic ? synthetic->framesDelivered() : replay->framesDelivered(); };
    Studio::Options options;
    options.cameras = backend;
    options.defaults = std::make_shared<UserDefaults>(root / "defaults.ini");
    options.observeDevices = false;
    options.requestAccess = [](Studio::CaptureMedia, std::function<void(bool)> answer) { answer(true); };
    // options.segmenter stays empty: the installed segmentation models, as in the program.
    Studio studio(std::move(options));

    if (!pumpUntil([&] { return studio.permissionState() == Studio::PermissionState::granted; }, 20))
        fail("access was not granted");
    if (!pumpUntil([&] { return studio.selectedFormat().has_value() && studio.selectedMic().has_value(); }, 20))
        fail("no camera mode or microphone");
    studio.setSelectedResolutionID("1920x1080");
    studio.setSelectedFPS(kFps);
    studio.refreshScreenTargets();
    if (!pumpUntil([&] { return studio.selectedScreenTarget().has_value(); }, 20)) fail("no screen target");
    studio.setSystemAudioEnabled(true);
    studio.setScreenEnabled(true);
    if (!pumpUntil([&] { return studio.screenActive(); }, 20)) fail("the screen did not start");
    studio.setScene(scene);
    CameraEffects effects = studio.effects();
    effects.filterID = "tealorange";
    effects.filterIntensity = 1.0;
    effects.background = CameraEffects::Background::blur;
    effects.blurAmount = 0.6;
    studio.setEffects(effects);
    LowerThird plate = studio.lowerThird();
    plate.enabled = true;
    plate.name = "Имя Фамилия";
    studio.setLowerThird(plate);
    // The one-time scene thumbnails and the first start's encoder measurement load the
    // machine for a moment after start-up; the recording plans on the measured encoder costs.
    pumpUntil([&] { return studio.thumbnails().size() >= 14; }, 60);
    if (!pumpUntil([] { return EncoderCosts::current().measured; }, 60))
        std::printf("encoder costs not measured in time; planning on the estimates\n");
    pumpFor(2);

    std::mutex mutex;
    std::vector<double> intervals;
    std::vector<double> latencies;
    int64_t lastArrival = 0;
    bool measuring = false;
    const bool cameraFills = scene == SceneKind::camera;
    studio.displayLayer()->setOnFrame([&] {
        VideoSampleRef sample = studio.displayLayer()->latest();
        int64_t now = HostClock::nowNanoseconds();
        std::lock_guard lock(mutex);
        if (!measuring || !sample) return;
        if (lastArrival) intervals.push_back(double(now - lastArrival) / 1e6);
        lastArrival = now;
        if (!cameraFills) return;
        // The newest camera frame has index delivered - 1; the frame on the stage is the latest
        // one before it with the bar's phase. Its age, plus half a frame for the time since the
        // newest frame was captured, is the delay from capture to the stage.
        int delivered = framesDelivered();
        int phase = sample->pixelBuffer() ? barPhase(*sample->pixelBuffer(), int(kFps)) : -1;
        if (phase < 0 || delivered <= 0) return;
        int behind = ((delivered - 1 - phase) % int(kFps) + int(kFps)) % int(kFps);
        latencies.push_back((behind + 0.5) * 1000.0 / kFps);
    });

    const pid_t xserver = servicePid("xvfb");
    const pid_t soundServer = servicePid("pulse");
    const double xStart = xserver ? bench::processSeconds(xserver) : 0;
    const double soundStart = soundServer ? bench::processSeconds(soundServer) : 0;
    const double busyStart = allowedProcessorsBusy();
    const int64_t segmenterDroppedStart = int64_t(studio.segmenter().droppedCount());

    studio.startRecording();
    std::shared_ptr<RecordingSession> session = studio.recording();
    if (!session) fail("the recording did not start");
    bench::ThreadProfile threads;
    // An experiment: the encoders' threads behind the real-time ones, to see what priorities
    // alone would change (their backlog then absorbs the delays).
    if (encoderNice > 0) {
        threads.onNewThread = [encoderNice](int tid, const std::string& name) {
            if (std::strcmp(stageOf(name), "encoders") == 0) setpriority(PRIO_PROCESS, id_t(tid), encoderNice);
        };
    }
    threads.sample();
    {
        std::lock_guard lock(mutex);
        measuring = true;
    }
    double cpuStart = processCpuSeconds();
    int64_t wallStart = HostClock::nowNanoseconds();
    int64_t nextSample = wallStart;
    pumpFor(duration, [&] {
        if (HostClock::nowNanoseconds() < nextSample) return;
        nextSample += 500'000'000;
        threads.sample();
    });
    threads.sample();
    double cpu = processCpuSeconds() - cpuStart;
    double wall = double(HostClock::nowNanoseconds() - wallStart) / 1e9;
    const double xCores = xserver ? (bench::processSeconds(xserver) - xStart) / wall : 0;
    const double soundCores = soundServer ? (bench::processSeconds(soundServer) - soundStart) / wall : 0;
    const int64_t segmenterDropped = int64_t(studio.segmenter().droppedCount()) - segmenterDroppedStart;
    // What ran on these processors besides this process and its services: other programs.
    const double foreignCores =
        std::max(0.0, (allowedProcessorsBusy() - busyStart) / wall - cpu / wall - xCores - soundCores);
    {
        std::lock_guard lock(mutex);
        measuring = false;
    }
    bool finished = false;
    studio.stopRecording([&](std::optional<std::filesystem::path>) { finished = true; });
    if (!pumpUntil([&] { return finished; }, 120)) fail("the recording did not finish");

    const std::string loadAverage = bench::BusyLoad::loadAverage();
    load.stop();
    std::printf("%d processors, %.1f s recorded, scene %s, camera %s, look tealorange, background blur\n", processors,
                wall, std::string(rawValue(scene)).c_str(), cameraKind.c_str());
    std::printf("%s; load average %s\n", load.describe().c_str(), loadAverage.c_str());

    // Processor time per thread name and per stage.
    std::map<std::string, double> stages;
    double threadTotal = 0;
    std::printf("thread            threads  cores  stage\n");
    for (const auto& row : threads.byName()) {
        const char* stage = stageOf(row.name);
        stages[stage] += row.seconds;
        threadTotal += row.seconds;
        if (row.seconds / wall >= 0.005)
            std::printf("%-16s  %7d  %5.2f  %s\n", row.name.c_str(), row.threads, row.seconds / wall, stage);
    }
    // Threads that ended between two samples leave a little time only the process account has.
    stages["other"] += std::max(0.0, cpu - threadTotal);
    auto share = [&](const char* stage) { return cpu > 0 ? stages[stage] / cpu : 0.0; };
    std::printf("stage        cores  share\n");
    for (const char* stage : {"capture", "decode", "compositor", "segmenter", "encoders", "other"})
        std::printf("%-11s  %5.2f  %5.2f\n", stage, stages[stage] / wall, share(stage));
    std::printf("X server %.2f cores, sound server %.2f cores (outside this process)\n", xCores, soundCores);
    std::printf("other programs on these processors: %.2f cores%s\n", foreignCores,
                foreignCores > 0.1 ? " (the machine was not quiet: the figures are pessimistic)" : "");
    if (synthetic)
        std::printf("the synthetic camera's drawing, included in capture, costs %.2f cores by itself\n", drawCores);
    else
        std::printf(
            "camera: %s frames converted by the camera's worker; %d lost because the capture thread was late, %d "
            "dropped because conversion fell behind\n",
            replay->formatName(), replay->framesLost(), replay->framesDropped());
    std::printf("segmenter skipped %lld camera frames while busy (%.1f masks/s)\n", (long long)segmenterDropped,
                std::max(0.0, wall * kFps - double(segmenterDropped)) / wall);

    // What the files hold: each movie decoded back, each sound file's length.
    int dropped = 0;
    std::string perTrack;
    std::map<std::string, int> rawLost;  // camera and screen movies
    for (Studio::Track track : session->tracks()) {
        const char* name = RecordingSession::rawValue(track);
        std::shared_ptr<TrackWriter> writer = session->writer(track);
        const int writerDropped = writer ? writer->droppedFrames() : 0;
        const int lost = session->lostBeforeWriter(track);
        const std::filesystem::path file = session->folder() / name;
        int trackDropped = writerDropped + lost;
        if (file.extension() == ".mov") {
            MovieFrames movie = decodeMovie(file);
            trackDropped = std::max(trackDropped, movie.missing);
            std::printf(
                "%-18s %-5s %5zu frames over %.2f s, %d missing, gap p99 %.1f ms max %.1f ms; writer dropped "
                "%d, lost before it %d%s%s\n",
                name, movie.codec.c_str(), movie.times.size(), movie.span, movie.missing, movie.p99GapMs,
                movie.largestGapMs, writerDropped, lost, writer ? ", encoder " : "",
                writer ? (writer->videoEncoder() + " " + writer->videoPreset()).c_str() : "");
        } else {
            std::printf("%-18s       %.2f s of sound; writer dropped %d, lost before it %d\n", name, audioSeconds(file),
                        writerDropped, lost);
        }
        dropped += trackDropped;
        if (file.extension() == ".mov" && file.stem().string() != "program")
            rawLost[file.stem().string()] = trackDropped;
        if (!perTrack.empty()) perTrack += ",";
        perTrack += std::string(file.stem().string()) + ":" + std::to_string(trackDropped);
    }

    std::lock_guard lock(mutex);
    double p99 = percentile(intervals, 0.99);
    std::printf("programme frames %zu in %.1f s, interval p50 %.1f ms p99 %.1f ms max %.1f ms\n", intervals.size() + 1,
                wall, percentile(intervals, 0.5), p99, percentile(intervals, 1.0));
    if (!latencies.empty())
        std::printf("capture to stage latency p50 %.1f ms p99 %.1f ms\n", percentile(latencies, 0.5),
                    percentile(latencies, 0.99));
    // Loaded, the programme keeps its cadence and each raw track loses under 1% of its frames.
    bool rawWithinOnePercent = true;
    for (const auto& [track, lost] : rawLost)
        if (lost > 0.01 * wall * kFps) rawWithinOnePercent = false;
    const bool met = load.threads() > 0 ? (p99 < 50 && rawWithinOnePercent) : (dropped == 0 && p99 < 40);
    std::printf(
        "studio: cores=%d dropped=%d per_track_dropped=%s p99_interval_ms=%.1f cpu_cores=%.2f "
        "share_capture=%.2f share_decode=%.2f share_compositor=%.2f share_segmenter=%.2f share_encoders=%.2f "
        "share_other=%.2f "
        "xserver_cores=%.2f foreign_cores=%.2f load=%d loadavg=%s goal=%s\n",
        processors, dropped, perTrack.c_str(), p99, cpu / wall, share("capture"), share("decode"), share("compositor"),
        share("segmenter"), share("encoders"), share("other"), xCores, foreignCores, load.threads(),
        loadAverage.substr(0, loadAverage.find(' ')).c_str(), met ? "met" : "missed");
    return 0;
}
