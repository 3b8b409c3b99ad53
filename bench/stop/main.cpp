// How long a stop takes to end a take's files on a busy machine. The studio hosts a call (on
// loopback, nobody joins) and records what a host records: the synthetic camera (320x180, as the
// call tests' driver program has it), the X screen (scrolling, so every frame is new), the
// microphone, the programme and the call's sound. Each take runs for some seconds and is then
// stopped; the time from the stop to the studio's "recording off" (every file closed) is the
// figure, several takes over, reported as median and max. For each stop it also shows when
// each file reported itself finished, whether a file opened only at the stop, and what the
// video encoders still held when the stop came (frames and their pace), and each file's own
// account of what its close waited for (sound, queued pictures, the encoder's flush, the end
// and index), from the recording's log lines.
//
// Options: --seconds S (12) each take's length; --repeats N (5); --busy N: N processes that
// spin at nice 10 on the processors this one runs on (the loaded case: run it confined,
// `taskset -c 6,7 bench/run stop --busy 2`); --busy-nice N their nice value instead of 10 (0:
// as busy as other programs of the ordinary rank, such as other studios); --camera WxH (320x180); --no-screen; --verbose;
// --first-start: the first take begins at once, while a fresh studio still measures its encoders
// (as the calls' soak starts its studios), instead of after the measurement.
#include "../ScrollingPage.h"
#include "pipeline/capture/SyntheticCamera.h"
#include "pipeline/recording/EncoderBudget.h"
#include "pipeline/recording/RecordingSession.h"
#include "pipeline/recording/TrackWriter.h"
#include "platform/HostClock.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "studio/Studio.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qev;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stdout, "bench_stop: %s\n", what.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

bool pumpUntil(const std::function<bool()>& condition, double seconds) {
    const int64_t deadline = HostClock::nowNanoseconds() + int64_t(seconds * 1e9);
    while (!condition()) {
        if (HostClock::nowNanoseconds() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pumpFor(double seconds) {
    const int64_t end = HostClock::nowNanoseconds() + int64_t(seconds * 1e9);
    pumpUntil([&] { return HostClock::nowNanoseconds() >= end; }, seconds + 1);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return int(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Processes that spin at nice 10 on the processors this one may use (they inherit its
// affinity), as another test run or a build shares a CI runner's cores. Forked before any
// thread starts; they end with this process.
class Spinners {
public:
    Spinners(int count, int niceness) {
        std::fflush(nullptr);
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid < 0) fail("cannot fork a busy process");
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() == 1) _exit(0);
                setpriority(PRIO_PROCESS, 0, niceness);
                volatile uint64_t x = 1;
                for (;;) x = x * 6364136223846793005ull + 1;
            }
            pids_.push_back(pid);
        }
    }
    ~Spinners() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    Spinners(const Spinners&) = delete;
    Spinners& operator=(const Spinners&) = delete;

private:
    std::vector<pid_t> pids_;
};

// The recording's log lines ("[Qev] ..." on standard error), each with when it was written:
// standard error goes through a pipe this thread reads, and on to where it went before.
class LogTap {
public:
    explicit LogTap(bool echo) : echo_(echo) {
        int fds[2];
        if (pipe(fds) != 0) fail("no pipe for the log");
        original_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        read_ = fds[0];
        thread_ = std::thread([this] { run(); });
    }
    ~LogTap() {
        dup2(original_, STDERR_FILENO);
        thread_.join();
        close(read_);
    }
    struct Line {
        int64_t at;
        std::string text;
    };
    std::vector<Line> since(int64_t from) const {
        std::lock_guard lock(mutex_);
        std::vector<Line> out;
        for (const Line& line : lines_)
            if (line.at >= from) out.push_back(line);
        return out;
    }

private:
    void run() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(read_, buffer, sizeof buffer);
            if (n <= 0) return;
            const int64_t now = HostClock::nowNanoseconds();
            if (echo_) (void)!write(original_, buffer, size_t(n));
            pending.append(buffer, size_t(n));
            for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::string text = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::lock_guard lock(mutex_);
                lines_.push_back({now, std::move(text)});
            }
        }
    }
    bool echo_;
    int original_ = -1;
    int read_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

uint16_t freeLoopbackPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// "camera.mov finished, status 2, dropped 0" -> "camera.mov".
std::string fileOf(const std::string& line, const char* after) {
    const size_t at = line.find("[Qev] ");
    if (at == std::string::npos) return {};
    const std::string rest = line.substr(at + 6);
    const size_t end = rest.find(after);
    return end == std::string::npos ? std::string() : rest.substr(0, end);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 12;
    int repeats = 5;
    int busy = 0;
    int busyNice = 10;
    int cameraWidth = 320;
    int cameraHeight = 180;
    bool screen = true;
    bool verbose = false;
    bool firstStart = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (arg == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--busy" && i + 1 < argc) {
            busy = std::max(0, std::atoi(argv[++i]));
        } else if (arg == "--busy-nice" && i + 1 < argc) {
            busyNice = std::clamp(std::atoi(argv[++i]), 0, 19);
        } else if (arg == "--camera" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &cameraWidth, &cameraHeight) != 2) fail("--camera takes WxH");
        } else if (arg == "--no-screen") {
            screen = false;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--first-start") {
            firstStart = true;
        } else {
            fail(
                "usage: bench_stop [--seconds S] [--repeats N] [--busy N] [--busy-nice N] [--camera WxH] [--no-screen] "
                "[--verbose] [--first-start]");
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Before any thread starts.
    Spinners spinners(busy, busyNice);
    LogTap log(verbose);
    QGuiApplication app(argc, argv);
    const int processors = usableProcessors();

    QTemporaryDir dir;
    std::filesystem::path root(dir.path().toStdString());
    Paths::setRecordingsRoot(root / "recordings");
    Paths::setApplicationSupport(root / "support");
    Paths::setUserDefaultsFile(root / "defaults.ini");

    std::unique_ptr<bench::ScrollingPage> page;
    if (screen) page = std::make_unique<bench::ScrollingPage>();

    auto cameras = std::make_shared<SyntheticCamera>();
    cameras->setDevices({SyntheticCamera::makeDevice("Synthetic Camera", {{cameraWidth, cameraHeight}})});
    Studio::Options options;
    options.cameras = cameras;
    options.defaults = std::make_shared<UserDefaults>(root / "defaults.ini");
    options.observeDevices = false;
    options.requestAccess = [](Studio::CaptureMedia, std::function<void(bool)> answer) { answer(true); };
    Studio studio(std::move(options));

    if (!pumpUntil([&] { return studio.permissionState() == Studio::PermissionState::granted; }, 60))
        fail("access was not granted");
    if (!pumpUntil([&] { return studio.selectedCamera().has_value(); }, 60)) fail("no camera");
    studio.setSelectedResolutionID(std::to_string(cameraWidth) + "x" + std::to_string(cameraHeight));
    if (!pumpUntil([&] { return studio.selectedMic().has_value(); }, 60)) fail("no microphone");
    if (screen) {
        studio.refreshScreenTargets();
        if (!pumpUntil([&] { return studio.selectedScreenTarget().has_value(); }, 60)) fail("no screen target");
        studio.setScreenEnabled(true);
        if (!pumpUntil([&] { return studio.screenActive(); }, 60)) fail("the screen did not start");
    }
    studio.setCallPort(freeLoopbackPort());
    studio.startHosting();
    if (!pumpUntil([&] { return studio.call().role() == CallState::Role::host; }, 60)) fail("the call is not hosted");
    // The first start's encoder measurement and the scene thumbnails load the machine for a
    // while; the takes begin once they are done, as a user's would.
    if (!firstStart) {
        if (!pumpUntil([] { return EncoderCosts::current().measured; }, 300))
            std::printf("encoder costs not measured in time; planning on the estimates\n");
        pumpFor(2);
    }

    std::printf("%d processors, %d busy processes at nice %d on them, takes of %.0f s, camera %dx%d%s, hosting\n",
                processors, busy, busyNice, seconds, cameraWidth, cameraHeight, screen ? ", screen" : "");
    std::vector<double> stops;
    std::map<std::string, std::vector<double>> perFile;
    int openedAtStop = 0;
    for (int take = 0; take < repeats; ++take) {
        const int64_t startedAt = HostClock::nowNanoseconds();
        studio.startRecording();
        std::shared_ptr<RecordingSession> session = studio.recording();
        if (!session) fail("the recording did not start");
        pumpFor(seconds);

        // What each video encoder holds as the stop comes: only of files the log says are open
        // (a writer is not opened twice, so its file stays as it is read here).
        std::string backlog;
        std::map<std::string, bool> open;
        for (const auto& line : log.since(startedAt))
            if (std::string name = fileOf(line.text, " opened with "); !name.empty()) open[name] = true;
        for (Studio::Track track : session->tracks()) {
            const std::string name = RecordingSession::fileName(track, 1);
            if (std::filesystem::path(name).extension() != ".mov") continue;
            std::shared_ptr<TrackWriter> writer = session->writer(track);
            if (!writer) continue;
            if (!open.count(name)) {
                backlog += " " + name + " not open;";
                continue;
            }
            const auto held = writer->videoBacklog();
            char text[160];
            std::snprintf(text, sizeof text, " %s %s %s %d frames at %.0f ms;", name.c_str(),
                          writer->videoEncoder().c_str(), writer->videoPreset().c_str(), held.frames,
                          held.secondsPerFrame * 1000);
            backlog += text;
        }

        bool finished = false;
        const int64_t stoppedAt = HostClock::nowNanoseconds();
        studio.stopRecording([&](std::optional<std::filesystem::path>) { finished = true; });
        if (!pumpUntil([&] { return finished; }, 600)) fail("the recording did not finish within 600 s");
        if (!pumpUntil([&] { return !studio.isRecording(); }, 60)) fail("the studio still records");
        const double took = double(HostClock::nowNanoseconds() - stoppedAt) / 1e6;
        stops.push_back(took);
        // The log's reader may be behind on a busy machine: every line of this take is in once
        // a line written now is.
        const std::string marker = "bench: take " + std::to_string(take + 1) + " over";
        std::fprintf(stderr, "[Qev] %s\n", marker.c_str());
        std::fflush(stderr);
        pumpUntil(
            [&] {
                const auto lines = log.since(stoppedAt);
                return std::any_of(lines.begin(), lines.end(), [&](const LogTap::Line& line) {
                    return line.text.find(marker) != std::string::npos;
                });
            },
            60);

        std::string files;
        std::string details;
        for (const auto& line : log.since(stoppedAt)) {
            if (std::string name = fileOf(line.text, " finished, status "); !name.empty()) {
                const double at = double(line.at - stoppedAt) / 1e6;
                perFile[name].push_back(at);
                char text[96];
                std::snprintf(text, sizeof text, " %s %.0f;", name.c_str(), at);
                files += text;
            } else if (line.text.find(" after its finish was asked: ") != std::string::npos) {
                // The writer's own account: "camera.mov closed 640 ms after ...: sound 2 ms, ..."
                details += "\n  " + line.text.substr(line.text.find("[Qev] ") + 6);
            } else if (std::string opened = fileOf(line.text, " opened with "); !opened.empty()) {
                ++openedAtStop;
                files += " (" + opened + " opened at the stop)";
            }
        }
        std::printf("take %d: stop to recording off %.0f ms; at the stop:%s files finished (ms):%s load %s%s\n",
                    take + 1, took, backlog.c_str(), files.c_str(), loadAverage().c_str(), details.c_str());
        std::fflush(stdout);
        pumpFor(1);
    }
    studio.endCall();
    pumpFor(1);

    std::string slowest;
    double slowestAt = -1;
    for (const auto& [file, times] : perFile) {
        const double median = percentile(times, 0.5);
        std::printf("%-20s finished after the stop: median %.0f ms, max %.0f ms\n", file.c_str(), median,
                    percentile(times, 1.0));
        if (median > slowestAt) {
            slowestAt = median;
            slowest = file;
        }
    }
    std::printf(
        "stop: cores=%d busy=%d busy_nice=%d repeats=%d seconds=%.0f median_ms=%.0f max_ms=%.0f slowest_file=%s "
        "opened_at_stop=%d loadavg=%s\n",
        processors, busy, busyNice, repeats, seconds, percentile(stops, 0.5), percentile(stops, 1.0), slowest.c_str(),
        openedAtStop, loadAverage().substr(0, loadAverage().find(' ')).c_str());
    std::fflush(stdout);
    return 0;
}
