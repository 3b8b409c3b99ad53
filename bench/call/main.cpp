// A host and four guests in one process on loopback, every end with a synthetic 720p30
// camera and its own tone, for 30 s (or the seconds given as the first argument).
//
// Each picture carries its frame number as large black and white blocks, which survive the
// encoder, so the receiving end knows when that frame was handed to the sender. Prints the
// frame rate each receiver decoded from each sender, the latency from hand-over to decoded
// picture, silent stretches in each end's played mix once the call runs, what each stage
// dropped to stay live, the process's CPU (per thread, grouped by stage: decoding, encoding,
// audio mixing, sealing and sending on the connections, the bench's own sources) and memory,
// and the machine's load average. Ends with "call: guests=4 video_fps_min=…
// p99_frame_latency_ms=… audio_gaps=… audio_gap_max_ms=… cpu_cores=… rss_mb=… guest_rss_mb_…=…
// goal=met|missed"; the guest's memory is its resident size, and its private part (heap and
// stacks) apart from the library pages the call touched for the first time.
//
// Options: --seconds S (30; a bare number works too); --load N: N busy threads on the
// processors this bench does not run on (`taskset -c 0,1 bench/run call --load 6`). Goals:
// quiet, under 1.6 cores, 30 fps from every sender and p99 latency under 50 ms; loaded, p99
// under 150 ms and no audio gap longer than 100 ms.
// The encoder's header first: it declares a member named emit, a Qt keyword macro.
#include "pipeline/callmedia/CallVideoEncoder.h"

#include "../BusyLoad.h"
#include "../ThreadProfile.h"
#include "call/session/GuestSession.h"
#include "call/session/HostSession.h"
#include "platform/HostClock.h"
#include "platform/MediaTime.h"

#include <QCoreApplication>

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

using namespace qev;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kBits = 20;  // frame-number blocks along the top
constexpr int kBlock = 64;

// A gradient that moves with `phase`; the frame number goes in with stamp().
PixelBufferRef picture(int phase, int sender) {
    auto buffer = PixelBuffer::create(PixelFormat::BGRA, kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = buffer->data() + size_t(y) * size_t(buffer->bytesPerRow());
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = row + 4 * x;
            p[0] = uint8_t((x + phase * 4) & 0xFF);
            p[1] = uint8_t((y + phase * 2) & 0xFF);
            p[2] = uint8_t(sender * 50);
            p[3] = 255;
        }
    }
    return buffer;
}

// Writes the frame number as black and white blocks along the top.
void stamp(PixelBuffer& buffer, int frame) {
    for (int y = 0; y < kBlock; ++y) {
        uint8_t* row = buffer.data() + size_t(y) * size_t(buffer.bytesPerRow());
        for (int x = 0; x < kBits * kBlock; ++x) {
            const uint8_t value = ((frame >> (x / kBlock)) & 1) ? 255 : 0;
            std::memset(row + 4 * x, value, 3);
        }
    }
}

int frameNumber(const PixelBufferRef& picture) {
    int frame = 0;
    const uint8_t* row = picture->data() + size_t(kBlock / 2) * size_t(picture->bytesPerRow());
    for (int bit = 0; bit < kBits; ++bit) {
        const uint8_t* p = row + 4 * (bit * kBlock + kBlock / 2);
        if (p[1] > 128) frame |= 1 << bit;
    }
    return frame;
}

AudioSampleRef tone(double frequency, int64_t start) {
    constexpr int kFrames = 960;  // 20 ms at 48 kHz
    std::vector<uint8_t> bytes(kFrames * sizeof(float));
    auto* pcm = reinterpret_cast<float*>(bytes.data());
    for (int i = 0; i < kFrames; ++i)
        pcm[i] = 0.3f * float(std::sin(2 * std::numbers::pi * frequency * double(start + i) / 48000.0));
    AudioFormat format;
    format.channels = 1;
    return AudioSample::make(format, std::move(bytes), MediaTime::fromSeconds(double(start) / 48000.0, 48000));
}

// One sender's frames by number and when they were handed over.
struct SendTimes {
    std::mutex mutex;
    std::map<int, double> at;
};

struct Receiver {
    std::mutex mutex;
    std::map<QUuid, int> frames;  // decoded during the measurement, by sender tile id
    std::vector<double> latencies;
    bool measuring = false;
    // Played mix: silent runs once the call runs.
    int64_t quietRun = 0;
    int gaps = 0;
    int64_t longestGap = 0;  // samples at 24 kHz
    bool heard = false;
};

// A line of /proc/self/status in MB ("VmRSS:", "RssAnon:").
double statusMB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(length)) / 1024.0;
    return 0;
}

double rssMB() { return statusMB("VmRSS:"); }
// The heap and other private memory, without the libraries' pages that the call touched
// (code and tables, shared with every other process using them).
double anonMB() { return statusMB("RssAnon:"); }

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The stage a thread works for, from the name its queue gave it (threads inherit their
// creator's name: x264's and the H.264 decoder's own threads count with their codec).
const char* callStage(const std::string& name) {
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (starts("qev.call.decod")) return "decoding";
    if (starts("qev.call.encod")) return "encoding";
    if (starts("qev.call.audio")) return "audio-mix";
    if (starts("qev.peer")) return "sealing";
    if (starts("qev.compositor") || starts("qev.raster")) return "tiles";
    if (starts("bench.")) return "sources";
    return "other";
}

void pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
}

// Lines between the bench and its guest process, one per write.
void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) std::perror("bench: pipe");
}

// The next line from `fd`, pumping the event loop while none has come; empty at the end.
std::string readLine(int fd, bool pumping) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, pumping ? 0 : -1) > 0) {
            char ch = 0;
            if (::read(fd, &ch, 1) != 1) return line;
            if (ch == '\n') return line;
            line += ch;
            continue;
        }
        if (pumping) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(5ms);
        }
    }
}

// The last guest runs in a process of its own, so that its memory is a guest's alone: before
// the call, as the measurement starts and ends, and `after` seconds after its session closed.
// It sends its camera and tone like the others (its frames count for the frame rate, not for
// the latency, whose hand-over times live in the other process).
int guestProcess(int in, int out, int argc, char** argv, double after) {
    const std::string address = readLine(in, false);
    if (address.empty()) return 0;
    QCoreApplication app(argc, argv);
    const auto space = address.find(' ');
    Invite invite{"127.0.0.1", uint16_t(std::stoi(address.substr(0, space))), address.substr(space + 1), false};
    std::vector<PixelBufferRef> pictures;
    for (int f = 0; f < 8; ++f) pictures.push_back(picture(f, 4));
    pump(500ms);
    const double pre = rssMB();
    const double preAnon = anonMB();
    auto guest = std::make_shared<GuestSession>("Guest 4", invite);
    std::atomic<bool> running{true};
    std::thread camera([&] {
        pthread_setname_np(pthread_self(), "bench.camera");
        auto next = std::chrono::steady_clock::now();
        for (int frame = 0; running.load(); ++frame) {
            PixelBufferRef p = pictures[size_t(frame % 8)];
            stamp(*p, frame);
            guest->sendVideo(p, HostClock::nowSeconds());
            next += std::chrono::microseconds(33'333);
            std::this_thread::sleep_until(next);
        }
    });
    std::thread sound([&] {
        pthread_setname_np(pthread_self(), "bench.tone");
        auto next = std::chrono::steady_clock::now();
        for (int64_t start = 0; running.load(); start += 960) {
            guest->sendAudio(tone(700, start));
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    guest->connect();
    // Once the measurement runs, the memory every second: whether it levels off on a long call.
    std::mutex samplesMutex;
    std::vector<double> samples;
    std::atomic<bool> sampling{false};
    std::thread sampler([&] {
        pthread_setname_np(pthread_self(), "bench.memory");
        while (running.load()) {
            if (sampling.load()) {
                std::lock_guard lock(samplesMutex);
                samples.push_back(rssMB());
            }
            std::this_thread::sleep_for(1s);
        }
    });
    double start = 0, end = 0, endAnon = 0;
    for (std::string line; !(line = readLine(in, true)).empty();) {
        if (line == "measure") {
            start = rssMB();
            sampling.store(true);
        }
        if (line == "end") break;
    }
    end = rssMB();
    endAnon = anonMB();
    running.store(false);
    camera.join();
    sound.join();
    sampler.join();
    // From the second minute on (the first sample on a shorter call): where it stood then and
    // the most it reached after.
    double minute2 = start, peak = start;
    {
        std::lock_guard lock(samplesMutex);
        const size_t from = samples.size() > 120 ? 120 : 0;
        if (from < samples.size()) minute2 = samples[from];
        for (size_t i = from; i < samples.size(); ++i) peak = std::max(peak, samples[i]);
    }
    guest->close();
    pump(300ms);
    guest.reset();
    pump(std::chrono::milliseconds(int64_t(after * 1000)));
    char text[200];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f", pre, start, end, rssMB(), preAnon,
                  endAnon, anonMB(), minute2, peak);
    writeLine(out, text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    double after = 60;
    int loadThreads = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--load" && i + 1 < argc) {
            loadThreads = std::max(0, std::atoi(argv[++i]));
        } else if (arg == "--after" && i + 1 < argc) {
            after = std::max(0.0, std::atof(argv[++i]));
        } else if (std::atof(arg.c_str()) > 0) {
            seconds = std::atof(arg.c_str());
        } else {
            std::fprintf(stderr, "usage: bench_call [--seconds S] [--load N] [--after S]\n");
            return 2;
        }
    }
    seconds = std::max(5.0, seconds);
    // The guest process and the load, before any thread starts.
    int toGuest[2], fromGuest[2];
    if (pipe(toGuest) != 0 || pipe(fromGuest) != 0) return 1;
    std::fflush(nullptr);
    const pid_t guestPid = fork();
    if (guestPid == 0) {
        close(toGuest[1]);
        close(fromGuest[0]);
        _exit(guestProcess(toGuest[0], fromGuest[1], argc, argv, after));
    }
    close(toGuest[0]);
    close(fromGuest[1]);
    // It ends by itself well after the measurement would.
    bench::BusyLoad load(loadThreads, seconds + after + 60);
    const std::string loadBefore = bench::BusyLoad::loadAverage();
    QCoreApplication app(argc, argv);
    constexpr int kGuests = 4;

    HostSession::Options options;
    options.localName = "Host";
    options.port = 0;
    options.waitingRoom = false;
    auto host = std::make_shared<HostSession>(options);
    host->start();
    pump(200ms);
    std::vector<std::shared_ptr<CallSessionBase>> ends{host};
    writeLine(toGuest[1], std::to_string(host->port()) + " " + host->roomCode());
    for (int i = 0; i < kGuests - 1; ++i) {
        Invite invite{"127.0.0.1", host->port(), host->roomCode(), false};
        auto guest = std::make_shared<GuestSession>("Guest " + std::to_string(i + 1), invite);
        ends.push_back(guest);
    }

    // Sender index by the tile id under which its pictures arrive: the host's local id at the
    // guests, each guest's participant id at the host (known once seated).
    std::vector<std::unique_ptr<SendTimes>> sent;
    std::vector<std::unique_ptr<Receiver>> received;
    for (size_t i = 0; i < ends.size(); ++i) {
        sent.push_back(std::make_unique<SendTimes>());
        received.push_back(std::make_unique<Receiver>());
    }
    sent.push_back(std::make_unique<SendTimes>());  // the guest process's: not known here
    std::mutex senderMutex;
    std::map<QUuid, size_t> senderOf{{host->localID(), 0}};
    for (size_t i = 0; i < ends.size(); ++i) {
        Receiver* r = received[i].get();
        ends[i]->onParticipantFrame = [&, r](const QUuid& id, const PixelBufferRef& p) {
            const double now = HostClock::nowSeconds();
            size_t sender;
            {
                std::lock_guard lock(senderMutex);
                auto it = senderOf.find(id);
                if (it == senderOf.end()) return;
                sender = it->second;
            }
            double at = -1;
            {
                std::lock_guard lock(sent[sender]->mutex);
                auto it = sent[sender]->at.find(frameNumber(p));
                if (it != sent[sender]->at.end()) at = it->second;
            }
            std::lock_guard lock(r->mutex);
            if (!r->measuring) return;
            ++r->frames[id];
            if (at > 0) r->latencies.push_back((now - at) * 1000);
        };
        ends[i]->audioPlayer().setOnMixedSamples([r](const std::vector<uint8_t>& pcm) {
            std::lock_guard lock(r->mutex);
            const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
            for (size_t s = 0; s < pcm.size() / 2; ++s) {
                const bool quiet = std::abs(int(samples[s])) < 40;
                if (!quiet) r->heard = true;
                r->quietRun = quiet ? r->quietRun + 1 : 0;
                if (r->measuring && r->heard) r->longestGap = std::max(r->longestGap, r->quietRun);
                // 20 ms of silence in a mix of continuous tones is a gap.
                if (r->measuring && r->heard && r->quietRun == 480) ++r->gaps;
            }
        });
    }
    for (size_t i = 1; i < ends.size(); ++i) std::static_pointer_cast<GuestSession>(ends[i])->connect();
    const auto seatedBy = std::chrono::steady_clock::now() + 15s;
    while (host->participants().size() < size_t(kGuests) && std::chrono::steady_clock::now() < seatedBy) pump(50ms);
    if (host->participants().size() < size_t(kGuests)) {
        std::fprintf(stderr, "bench: only %zu guests seated\n", host->participants().size());
        return 1;
    }
    {
        std::lock_guard lock(senderMutex);
        for (const auto& [id, participant] : host->participants()) {
            for (size_t i = 1; i <= size_t(kGuests); ++i)
                if (participant->info.name == "Guest " + std::to_string(i)) senderOf[id] = i;
        }
    }

    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ends.size(); ++i) {
        // The compositor's pace: one picture every 1/30 s, prepared ahead as a camera would.
        threads.emplace_back([&, i] {
            pthread_setname_np(pthread_self(), "bench.camera");
            // A small ring of pictures, as a camera's buffer pool: the encoder is done with a
            // picture long before the ring comes round to it again.
            std::vector<PixelBufferRef> pictures;
            for (int f = 0; f < 8; ++f) pictures.push_back(picture(f, int(i)));
            auto next = std::chrono::steady_clock::now();
            for (int frame = 0; running.load(); ++frame) {
                PixelBufferRef p = pictures[size_t(frame % 8)];
                stamp(*p, frame);
                const double now = HostClock::nowSeconds();
                {
                    std::lock_guard lock(sent[i]->mutex);
                    sent[i]->at[frame] = now;
                }
                ends[i]->sendVideo(p, now);
                next += std::chrono::microseconds(33'333);
                std::this_thread::sleep_until(next);
            }
        });
        threads.emplace_back([&, i] {
            pthread_setname_np(pthread_self(), "bench.tone");
            auto next = std::chrono::steady_clock::now();
            for (int64_t start = 0; running.load(); start += 960) {
                ends[i]->sendAudio(tone(300 + 100 * double(i), start));
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    pump(3s);  // key frames, audio buffers and decoders settle
    for (auto& r : received) {
        std::lock_guard lock(r->mutex);
        r->measuring = true;
    }
    writeLine(toGuest[1], "measure");
    auto dropCounts = [&] {
        std::map<std::string, int64_t> counts;
        for (auto& end : ends) {
            counts["encoder"] += end->encoder() ? end->encoder()->droppedFrames() : 0;
            for (const auto& [id, participant] : end->participants()) {
                counts["decoder"] += participant->decoder.droppedFrames();
                counts["skipped"] += participant->decoder.skippedPictures();
            }
        }
        return counts;
    };
    const auto dropsStart = dropCounts();
    bench::ThreadProfile profile;
    profile.sample();
    const double cpuStart = cpuSeconds();
    const double guestCpuStart = bench::processSeconds(guestPid);
    const auto wallStart = std::chrono::steady_clock::now();
    pump(std::chrono::milliseconds(int64_t(seconds * 1000)));
    profile.sample();
    auto drops = dropCounts();
    for (auto& [what, count] : drops) count -= dropsStart.at(what);
    for (auto& r : received) {
        std::lock_guard lock(r->mutex);
        r->measuring = false;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double guestCores = (bench::processSeconds(guestPid) - guestCpuStart) / wall;
    const double cores = (cpuSeconds() - cpuStart) / wall + guestCores;
    const double rss = rssMB();
    const std::string loadAfter = bench::BusyLoad::loadAverage();
    writeLine(toGuest[1], "end");
    running.store(false);
    for (std::thread& t : threads) t.join();
    load.stop();

    double fpsMin = 1e9;
    std::vector<double> latencies;
    int gaps = 0;
    double gapMaxMs = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        Receiver& r = *received[i];
        std::lock_guard lock(r.mutex);
        const size_t expected = i == 0 ? size_t(kGuests) : 1;
        if (r.frames.size() < expected) fpsMin = 0;
        for (const auto& [id, count] : r.frames) {
            const double fps = count / wall;
            std::printf("end %zu from %s: %.1f fps\n", i, id.toString().toStdString().c_str(), fps);
            fpsMin = std::min(fpsMin, fps);
        }
        latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
        std::printf("end %zu: audio gaps %d, longest %.0f ms\n", i, r.gaps, double(r.longestGap) / 24.0);
        gaps += r.gaps;
        gapMaxMs = std::max(gapMaxMs, double(r.longestGap) / 24.0);
    }
    std::sort(latencies.begin(), latencies.end());
    const double p99 = latencies.empty() ? -1 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    const double p50 = latencies.empty() ? -1 : latencies[latencies.size() / 2];
    const double latencyMax = latencies.empty() ? -1 : latencies.back();
    std::printf("frames measured %zu, latency p50 %.1f ms max %.1f ms\n", latencies.size(), p50, latencyMax);
    std::printf(
        "dropped to stay live: %lld at the encoders' input, %lld at the decoders' input; %lld decoded "
        "pictures not shown (a newer one waited)\n",
        (long long)drops["encoder"], (long long)drops["decoder"], (long long)drops["skipped"]);
    const int processors = bench::usableProcessors();
    std::printf("%d processors of %u, %s; load average %s before, %s after\n", processors,
                std::thread::hardware_concurrency(), load.describe().c_str(), loadBefore.c_str(), loadAfter.c_str());
    std::printf("cpu_cores %.2f: this process %.2f, the guest process %.2f\n", cores, cores - guestCores, guestCores);
    std::printf("thread            threads  cores  stage   (this process: the host and three guests)\n");
    std::map<std::string, double> stages;
    for (const auto& row : profile.byName()) {
        const char* stage = callStage(row.name);
        stages[stage] += row.seconds;
        if (row.seconds / wall >= 0.005)
            std::printf("%-16s  %7d  %5.2f  %s\n", row.name.c_str(), row.threads, row.seconds / wall, stage);
    }
    std::printf("stage        cores\n");
    for (const auto& [stage, secs] : stages) std::printf("%-11s  %5.2f\n", stage.c_str(), secs / wall);
    const bool loaded = load.threads() > 0;
    const bool met =
        loaded ? (p99 >= 0 && p99 < 150 && gapMaxMs <= 100) : (cores < 1.6 && fpsMin >= 29.5 && p99 >= 0 && p99 < 50);

    for (auto& end : ends) end->close();
    pump(300ms);
    // The guest process reports its memory `after` seconds after its call ended.
    double guestPre = 0, guestStart = 0, guestEnd = 0, guestAfter = 0;
    double anonPre = 0, anonEnd = 0, anonAfter = 0, guestMinute2 = 0, guestPeak = 0;
    const std::string memory = readLine(fromGuest[0], true);
    std::sscanf(memory.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf", &guestPre, &guestStart, &guestEnd, &guestAfter,
                &anonPre, &anonEnd, &anonAfter, &guestMinute2, &guestPeak);
    waitpid(guestPid, nullptr, 0);
    std::printf(
        "guest process memory: %.0f MB before the call, %.0f MB as the measurement began, %.0f MB at its "
        "end, %.0f MB %.0f s after the call\n",
        guestPre, guestStart, guestEnd, guestAfter, after);
    std::printf(
        "  of which private (heap, stacks): %.0f MB before, %.0f MB at the end, %.0f MB after; the rest is "
        "library pages the call touched\n",
        anonPre, anonEnd, anonAfter);
    std::printf("  during the call: %.0f MB %s, at most %.0f MB after that\n", guestMinute2,
                seconds > 120 ? "two minutes in" : "as the measurement began", guestPeak);
    std::printf(
        "call: guests=%d cores=%d load=%d video_fps_min=%.1f p99_frame_latency_ms=%.1f audio_gaps=%d "
        "audio_gap_max_ms=%.0f cpu_cores=%.2f rss_mb=%.0f guest_rss_mb_start=%.0f guest_rss_mb_end=%.0f "
        "guest_rss_mb_after=%.0f guest_rss_mb_pre=%.0f guest_anon_mb_pre=%.0f guest_anon_mb_after=%.0f "
        "guest_rss_mb_minute2=%.0f guest_rss_mb_peak=%.0f loadavg=%s goal=%s\n",
        kGuests, processors, load.threads(), fpsMin, p99, gaps, gapMaxMs, cores, rss, guestStart, guestEnd, guestAfter,
        guestPre, anonPre, anonAfter, guestMinute2, guestPeak, loadAfter.substr(0, loadAfter.find(' ')).c_str(),
        met ? "met" : "missed");
    return 0;
}
