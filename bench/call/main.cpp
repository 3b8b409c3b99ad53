// A host and four guests in one process on loopback, every end with a synthetic 720p30
// camera and its own tone, for 30 s (or the seconds given as the first argument).
//
// Each picture carries its frame number as large black and white blocks, which survive the
// encoder, so the receiving end knows when that frame was handed to the sender. Prints the
// frame rate each receiver decoded from each sender, the latency from hand-over to decoded
// picture, silent stretches in each end's played mix once the call runs, and the process's
// CPU and memory. Ends with "call: guests=4 video_fps_min=… p99_frame_latency_ms=…
// audio_gaps=… cpu_cores=… rss_mb=…".
#include "call/session/GuestSession.h"
#include "call/session/HostSession.h"
#include "platform/HostClock.h"
#include "platform/MediaTime.h"

#include <QCoreApplication>

#include <sys/resource.h>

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
    bool heard = false;
};

double rssMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 30.0;
    constexpr int kGuests = 4;

    HostSession::Options options;
    options.localName = "Host";
    options.port = 0;
    options.waitingRoom = false;
    auto host = std::make_shared<HostSession>(options);
    host->start();
    pump(200ms);
    std::vector<std::shared_ptr<CallSessionBase>> ends{host};
    for (int i = 0; i < kGuests; ++i) {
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
            for (size_t i = 1; i < ends.size(); ++i)
                if (participant->info.name == "Guest " + std::to_string(i)) senderOf[id] = i;
        }
    }

    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ends.size(); ++i) {
        // The compositor's pace: one picture every 1/30 s, prepared ahead as a camera would.
        threads.emplace_back([&, i] {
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
    const double cpuStart = cpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    pump(std::chrono::milliseconds(int64_t(seconds * 1000)));
    for (auto& r : received) {
        std::lock_guard lock(r->mutex);
        r->measuring = false;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cores = (cpuSeconds() - cpuStart) / wall;
    const double rss = rssMB();
    running.store(false);
    for (std::thread& t : threads) t.join();

    double fpsMin = 1e9;
    std::vector<double> latencies;
    int gaps = 0;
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
        std::printf("end %zu: audio gaps %d\n", i, r.gaps);
        gaps += r.gaps;
    }
    std::sort(latencies.begin(), latencies.end());
    const double p99 = latencies.empty() ? -1 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    const double p50 = latencies.empty() ? -1 : latencies[latencies.size() / 2];
    std::printf("frames measured %zu, latency p50 %.1f ms, %u hardware threads\n", latencies.size(), p50,
                std::thread::hardware_concurrency());

    for (auto& end : ends) end->close();
    pump(300ms);
    std::printf(
        "call: guests=%d video_fps_min=%.1f p99_frame_latency_ms=%.1f audio_gaps=%d cpu_cores=%.2f rss_mb=%.0f\n",
        kGuests, fpsMin, p99, gaps, cores, rss);
    return 0;
}
