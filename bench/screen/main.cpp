// Screen capture benchmark: grab cost per 1920x1080 frame (MIT-SHM and plain GetImage), the
// frame rate ScreenSource sustains at 30 and 60 fps while the screen changes every frame, the
// CPU it uses meanwhile, and ffmpeg's x11grab doing the same capture as the reference. Then
// the screen recorded to a file at 30 fps: the frame rate and the largest gap between frames
// the capture delivered, the frames lost before the writer and those the writer dropped.
// `--cores N` runs the whole benchmark on the first N processors it may use (the X server is
// another process and is not confined), `--seconds S` sets the recording's length.
#include "pipeline/recording/RecordingSession.h"
#include "pipeline/recording/TrackWriter.h"
#include "pipeline/screen/ScreenSource.h"
#include "pipeline/screen/XcbScreen.h"
#include "platform/CpuTime.h"
#include "platform/HostClock.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QTransform>

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp so that ffmpeg inherits this process's environment, DISPLAY included.
extern char** environ;

using namespace qev;

namespace {

// User plus system time from one rusage record, in seconds.
double cpuSeconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A large window whose colour changes 120 times a second, so that every captured frame is new.
class Animator {
public:
    // xcb_connect with no display name uses DISPLAY. The window covers 1920x1080 from the top-left
    // corner.
    Animator() {
        conn_ = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        // Values follow the mask bits in ascending order, as XCB requires: first the initial
        // background pixel, then override-redirect set, so no window manager reparents or moves
        // the window.
        uint32_t values[] = {0x202020, 1};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1920, 1080, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        // The animation thread shares the connection. Each step changes the background and clears
        // the window, so the server repaints it in the new colour.
        thread_ = std::thread([this] {
            uint32_t colour = 0;
            while (!stop_) {
                // Adding 0x030507 and keeping the low 24 bits means each colour differs from the
                // one before.
                colour = (colour + 0x030507) & 0xffffff;
                xcb_change_window_attributes(conn_, window_, XCB_CW_BACK_PIXEL, &colour);
                xcb_clear_area(conn_, 0, window_, 0, 0, 0, 0);
                xcb_flush(conn_);
                // 8,333 µs per step is about 120 changes a second, four per frame at 30 fps.
                std::this_thread::sleep_for(std::chrono::microseconds(8333));
            }
        });
    }
    ~Animator() {
        // The thread is joined before the connection closes, since it still uses conn_.
        stop_ = true;
        thread_.join();
        xcb_disconnect(conn_);
    }

private:
    xcb_connection_t* conn_;
    xcb_window_t window_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Average milliseconds per full-screen grab plus cursor drawing over count timed iterations. Ten
// untimed grabs first warm up the path.
double grabMilliseconds(bool sharedMemory, int count) {
    std::string error;
    auto screen = XcbScreen::connect(&error);
    XcbGrabber grabber(screen, sharedMemory);
    auto buffer = PixelBuffer::create(PixelFormat::BGRA, 1920, 1080);
    for (int i = 0; i < 10; ++i) grabber.grab(QRect(0, 0, 1920, 1080), *buffer, QPoint(0, 0));
    auto t0 = HostClock::nowSeconds();
    for (int i = 0; i < count; ++i) {
        // A failed grab ends the process rather than skewing the average.
        if (!grabber.grab(QRect(0, 0, 1920, 1080), *buffer, QPoint(0, 0))) {
            std::fprintf(stderr, "screen: a grab failed\n");
            std::exit(1);
        }
        grabber.drawCursor(*buffer, QPoint(0, 0));
    }
    // Checked after the loop: the grabber must have used shared memory exactly when asked, so the
    // two figures really measure different paths.
    if (grabber.usesSharedMemory() != sharedMemory) {
        std::fprintf(stderr, "screen: MIT-SHM %s\n", sharedMemory ? "unavailable" : "used unasked");
        std::exit(1);
    }
    return (HostClock::nowSeconds() - t0) * 1000 / count;
}

// cpuPercent is 100 per busy core; dropped is the source's own count.
struct Sustained {
    double fps = 0;
    double cpuPercent = 0;
    uint64_t dropped = 0;
};

// Counts frames delivered over seconds of wall time, after 500 ms for the capture to settle.
Sustained sustain(const ScreenTarget& display, double fps, double seconds) {
    ScreenSource source;
    std::atomic<int> frames{0};
    // The counter is atomic because this thread reads it while the source is still running.
    source.onVideo = [&](VideoSampleRef) { ++frames; };
    std::string error;
    if (!source.start(display, false, fps, &error)) {
        std::fprintf(stderr, "screen: cannot start: %s\n", error.c_str());
        std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int f0 = frames;
    double c0 = processCpuSeconds(), t0 = HostClock::nowSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int f1 = frames;
    double c1 = processCpuSeconds(), t1 = HostClock::nowSeconds();
    source.stop();
    // Covers the whole process; for example, 1.2 s of CPU over 4 s gives 30%. The dropped count is
    // read after stop.
    return {(f1 - f0) / (t1 - t0), (c1 - c0) / (t1 - t0) * 100, source.counts().dropped};
}

// ffmpeg's x11grab at `fps` for `seconds`: CPU percent of its process.
double ffmpegCpuPercent(double fps, double seconds) {
    // main has already checked that DISPLAY is set; its value names the x11grab input.
    std::string display = std::getenv("DISPLAY");
    std::string rate = std::to_string(int(fps)), duration = std::to_string(int(seconds));
    const char* argv[] = {"ffmpeg",     "-hide_banner",   "-loglevel", "fatal",       "-f", "x11grab", "-framerate",
                          rate.c_str(), "-video_size",    "1920x1080", "-draw_mouse", "1",  "-i",      display.c_str(),
                          "-t",         duration.c_str(), "-f",        "null",        "-",  nullptr};
    pid_t pid = 0;
    auto t0 = HostClock::nowSeconds();
    // A spawn failure gives -1, as a nonzero exit does, and main turns that into a ratio of 0.
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    // wait4 reports the resource use of this one child, so no other child's time is counted.
    wait4(pid, &status, 0, &usage);
    double wall = HostClock::nowSeconds() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    // Wall time includes ffmpeg's start-up; -f null discards the frames, so no file is written.
    return cpuSeconds(usage) / wall * 100;
}

// largestGapMs is the widest interval between consecutive frame timestamps. lostBeforeWriter
// counts only losses while the session was open, writerDropped is the writer's own count, and
// cpuCores is processor seconds per wall second.
struct Recorded {
    double fps = 0;
    double largestGapMs = 0;
    uint64_t lostBeforeWriter = 0;
    ScreenStream::Counts counts;  // over the recording
    int writerDropped = 0;
    double cpuCores = 0;
    std::string encoder;
};

// The screen recorded into a file for `seconds`, as the studio does while recording it.
Recorded record(QCoreApplication& app, const ScreenTarget& display, double seconds) {
    namespace fs = std::filesystem;
    // Folder named by process id and removed once the session is released.
    const fs::path folder = fs::temp_directory_path() / ("qev-bench-screen-" + std::to_string(getpid()));
    ScreenSource source;
    std::mutex mutex;
    std::vector<int64_t> stamps;
    std::shared_ptr<RecordingSession> session;
    std::atomic<uint64_t> lost{0};
    // The mutex guards session and stamps against the capture callbacks. While session is null,
    // frames are neither timestamped nor appended, so only the recording window is measured.
    source.onVideo = [&](VideoSampleRef sample) {
        std::lock_guard lock(mutex);
        if (!session) return;
        // Timestamps are kept in HostClock::kTimescale units; the divisions by 1e9 and 1e6 below
        // treat them as nanoseconds.
        stamps.push_back(sample->presentationTime().convertScale(HostClock::kTimescale).value);
        session->append(sample, RecordingSession::Track::screen);
    };
    // Lost frames are added only while a session is open.
    source.onLost = [&](int frames) {
        std::lock_guard lock(mutex);
        if (session) lost += uint64_t(frames);
    };
    std::string error;
    if (!source.start(display, false, 30, &error)) {
        std::fprintf(stderr, "screen: cannot start: %s\n", error.c_str());
        std::exit(1);
    }
    // 300 ms of capture run before the session exists, so start-up frames are not recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(mutex);
        session = RecordingSession::create(folder, {RecordingSession::Track::screen}, 30, QTransform());
    }
    // Counts are differenced over the same window as CPU time.
    const ScreenStream::Counts before = source.counts();
    const double c0 = processCpuSeconds(), t0 = HostClock::nowSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const ScreenStream::Counts after = source.counts();
    std::shared_ptr<RecordingSession> running;
    {
        std::lock_guard lock(mutex);
        // Moving the session out under the lock stops further appends before finish is called.
        running = std::move(session);
    }
    // CPU is read before stop and finish, so closing the file is not counted.
    const double c1 = processCpuSeconds(), t1 = HostClock::nowSeconds();
    source.stop();
    bool finished = false;
    // The finish error is ignored. This thread pumps Qt events in 10 ms slices until the callback
    // runs.
    running->finish([&](std::optional<RecorderError>) { finished = true; });
    while (!finished) app.processEvents(QEventLoop::AllEvents, 10);

    Recorded r;
    // At least two stamps are needed for an interval. For example, 301 stamps spanning 10 s give
    // 300 / 10 = 30 fps, with gaps near 33 ms at a steady rate.
    if (stamps.size() > 1) {
        r.fps = double(stamps.size() - 1) / (double(stamps.back() - stamps.front()) / 1e9);
        for (size_t i = 1; i < stamps.size(); ++i)
            r.largestGapMs = std::max(r.largestGapMs, double(stamps[i] - stamps[i - 1]) / 1e6);
    }
    r.lostBeforeWriter = lost;
    // Each count is its increase over the recording window.
    r.counts = {after.delivered - before.delivered, after.idle - before.idle, after.dropped - before.dropped,
                after.missed - before.missed, after.failed - before.failed};
    auto writer = running->writer(RecordingSession::Track::screen);
    r.writerDropped = writer->droppedFrames();
    r.encoder = writer->videoEncoder();
    r.cpuCores = (c1 - c0) / (t1 - t0);
    // The session is released before its folder is removed. The error_code overload keeps a failed
    // removal from throwing.
    running.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return r;
}

// Keeps this process, and every thread it starts from now on, to the first `count` processors
// it may use.
void confineTo(int count) {
    // If the allowed set cannot be read, the process stays unconfined. Otherwise the
    // lowest-numbered allowed processors are taken: allowed {2, 3, 5, 7} with count 2 gives {2,
    // 3}, and a count above the allowed total keeps them all.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    // Applies to the calling thread; threads it creates afterwards inherit the mask.
    sched_setaffinity(0, sizeof chosen, &chosen);
}

// The first field of /proc/loadavg, the one-minute load average; 0 if the file cannot be read.
double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

}  // namespace

int main(int argc, char** argv) {
    int cores = 0;
    double seconds = 10;
    // Options are read as name-value pairs; a --cores value of 0 or less leaves the process
    // unconfined.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--cores"))
            cores = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
    }
    // Confined before QCoreApplication and any thread exist, so all of them inherit the mask.
    if (cores > 0) confineTo(cores);
    QCoreApplication app(argc, argv);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "screen: no DISPLAY (run through bench/run screen)\n");
        return 2;
    }
    std::vector<ScreenTarget> targets;
    std::string error;
    // A failure or an empty list ends with status 1; every later step uses the first target.
    if (!ScreenSource::targets(targets, &error) || targets.empty()) {
        std::fprintf(stderr, "screen: %s\n", error.c_str());
        return 1;
    }
    // The animator lives until main returns, and the 300 ms pause lets its window appear before
    // the first grab.
    Animator animator;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // 120 timed grabs with shared memory, then 60 without.
    const double shm = grabMilliseconds(true, 120);
    const double plain = grabMilliseconds(false, 60);
    std::printf("grab 1920x1080 + cursor: MIT-SHM %.2f ms, plain GetImage %.2f ms\n", shm, plain);

    // Four seconds each at 30 and 60 fps, both on the first target.
    const auto at30 = sustain(targets.front(), 30, 4);
    std::printf("1920x1080 at 30 fps: %.1f fps delivered, %.0f%% CPU, %llu grabs dropped\n", at30.fps, at30.cpuPercent,
                (unsigned long long)at30.dropped);
    const auto at60 = sustain(targets.front(), 60, 4);
    std::printf("1920x1080 at 60 fps: %.1f fps delivered, %.0f%% CPU, %llu grabs dropped\n", at60.fps, at60.cpuPercent,
                (unsigned long long)at60.dropped);
    const double ffmpeg30 = ffmpegCpuPercent(30, 4);
    std::printf("reference ffmpeg x11grab 1920x1080 at 30 fps: %.0f%% CPU\n", ffmpeg30);
    // Below 1 means ScreenSource used less CPU than ffmpeg at 30 fps; 0 when ffmpeg could not run.
    const double ratio = ffmpeg30 > 0 ? at30.cpuPercent / ffmpeg30 : 0;

    // The load averages around the recording show how busy the machine was.
    const double loadBefore = loadAverage();
    const Recorded rec = record(app, targets.front(), seconds);
    const double loadAfter = loadAverage();
    // Without --cores, the reported core count is hardware_concurrency.
    std::printf(
        "1920x1080 recorded at 30 fps for %.0f s on %d cores (%s): %.1f fps delivered, largest gap %.0f ms, "
        "%llu frames lost before the writer, %d dropped by it, %.2f cores used; load average %.1f / %.1f\n",
        seconds, cores > 0 ? cores : int(std::thread::hardware_concurrency()), rec.encoder.c_str(), rec.fps,
        rec.largestGapMs, (unsigned long long)rec.lostBeforeWriter, rec.writerDropped, rec.cpuCores, loadBefore,
        loadAfter);
    std::printf(
        "  capture during the recording: %llu new frames, %llu unchanged, %llu missed frame times, "
        "%llu dropped for a full queue, %llu failed grabs\n",
        (unsigned long long)rec.counts.delivered, (unsigned long long)rec.counts.idle,
        (unsigned long long)rec.counts.missed, (unsigned long long)rec.counts.dropped,
        (unsigned long long)rec.counts.failed);

    // One summary line of name=value pairs; its load is the value taken after the recording.
    std::printf(
        "screen: grab_ms=%.2f fps=%.1f fps60=%.1f cpu30_pct=%.0f cpu60_pct=%.0f getimage_ms=%.2f "
        "ffmpeg_cpu30_pct=%.0f cpu_vs_ffmpeg=%.2f rec_fps=%.1f rec_gap_ms=%.0f rec_lost=%llu "
        "rec_dropped=%d cores=%d load=%.1f\n",
        shm, at30.fps, at60.fps, at30.cpuPercent, at60.cpuPercent, plain, ffmpeg30, ratio, rec.fps, rec.largestGapMs,
        (unsigned long long)rec.lostBeforeWriter, rec.writerDropped,
        cores > 0 ? cores : int(std::thread::hardware_concurrency()), loadAfter);
    return 0;
}
