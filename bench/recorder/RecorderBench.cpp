// Two benchmarks of the recorder, chosen at build time:
//   encode    one 1920x1080 30 fps track encoded as fast as the writer takes it, against the
//             ffmpeg command line doing the same encode of the same pictures (HEVC and H.264);
//   realtime  camera, screen and programme at 1920x1080 30 fps plus microphone and system audio
//             offered in real time for N seconds: frames offered, written and dropped per track,
//             the encoder of each track, and processor use.
#include "pipeline/recording/EncoderCalibration.h"
#include "pipeline/recording/MediaFileWriter.h"
#include "pipeline/recording/RecordingSession.h"
#include "platform/CpuTime.h"
#include "platform/HostClock.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QCoreApplication>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace qev;
namespace fs = std::filesystem;

namespace {

// Writer settings, bit rates and pacing below derive from these. The ffmpeg command spells out
// 1920x1080 and 30 on its own, so changing them means changing that string too.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// Frame i shows picture i % kLoop, so a 300-frame run shows each of the 30 pictures ten times.
constexpr int kLoop = 30;  // distinct pictures, shown in a loop

// A moving test picture with a little sensor-like noise, so the encoder does real work.
std::vector<PixelBufferRef> makePictures(int seed) {
    std::vector<PixelBufferRef> pictures;
    // Each seed starts its own generator state, so the three real-time tracks (seeds 0, 1, 2) get
    // different noise.
    uint32_t state = 0x9e3779b9u * uint32_t(seed + 1);
    for (int k = 0; k < kLoop; ++k) {
        auto p = PixelBuffer::create(PixelFormat::BGRA, kWidth, kHeight);
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* row = p->data() + size_t(y) * size_t(p->bytesPerRow());
            for (int x = 0; x < kWidth; ++x) {
                // One linear congruential step per pixel. Bits 24 to 26 of the state give 0..7,
                // which the next line shifts to a noise of -4..+3 added to every colour channel.
                state = state * 1664525u + 1013904223u;
                const int noise = int((state >> 24) & 7) - 4;
                // Eight vertical bars 120 pixels wide that slide 16 pixels per picture. For
                // example, in picture 0 of seed 0, x=0 falls in bar 0 and x=960 wraps back to bar
                // 0.
                const int bar = ((x + k * 16 + seed * 200) / 120) % 8;
                // A 300x300 box centred on row 540. Its centre moves 40 pixels right per picture,
                // from x=200 in picture 0 to x=1360 in picture 29.
                const bool box = std::abs(x - (200 + k * 40)) < 150 && std::abs(y - 540) < 150;
                int r = box ? 240 : (bar * 32 + y / 8) % 256;
                int g = box ? 30 : (x / 8 + bar * 16) % 256;
                int b = box ? 60 : (255 - y / 5 + seed * 40) % 256;
                // Bytes go in blue, green, red, alpha order to match PixelFormat::BGRA, with alpha
                // fully opaque.
                row[4 * x + 0] = uint8_t(std::clamp(b + noise, 0, 255));
                row[4 * x + 1] = uint8_t(std::clamp(g + noise, 0, 255));
                row[4 * x + 2] = uint8_t(std::clamp(r + noise, 0, 255));
                row[4 * x + 3] = 255;
            }
        }
        pictures.push_back(p);
    }
    return pictures;
}

// CPU time of terminated children that have been waited for. std::system waits for ffmpeg, so the
// difference taken around that call is ffmpeg's user plus system time.
double childCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now() { return HostClock::nowSeconds(); }

// Reads the whole file and counts the packets of its best video stream. Returns 0 when the file
// cannot be opened, and also when it has no video stream, since no packet carries a negative
// stream index.
int videoPackets(const fs::path& file) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return 0;
    int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int count = 0;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == video) ++count;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return count;
}

// Named after the process id so that concurrent runs do not share files; create_directories throws
// on failure.
fs::path scratchFolder() {
    fs::path dir = fs::temp_directory_path() / ("qev-bench-recorder-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// fps is frames per wall-clock second; cores is processor seconds per wall second, so 2.0 means
// two cores busy on average.
struct EncodeResult {
    double fps = 0;
    double cores = 0;
    std::string encoder;
};

// Our writer: every frame offered as soon as the backlog has room, timed to the closed file.
EncodeResult encodeWithWriter(const std::vector<PixelBufferRef>& pictures, int frames, bool hevc, const fs::path& out) {
    std::string error;
    auto writer = MediaFileWriter::create(out, MediaFileWriter::FileType::QuickTimeMovie, &error);
    if (!writer) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        std::exit(1);
    }
    // The budget given is 64 for HEVC runs and 0 for H.264 runs; the encoder actually used is read
    // back afterwards with videoEncoderName.
    auto budget = std::make_shared<EncoderBudget>(hevc ? 64.0 : 0.0, false);
    // Bit rate is 0.3 bits per pixel per frame: 1920 x 1080 x 30 x 0.3 = 18,662,400 bits/s, the
    // same figure passed to ffmpeg.
    MediaFileWriter::VideoSettings settings{kWidth, kHeight, int64_t(double(kHeight) * kWidth * kFps * 0.3),
                                            kFps,   kFps,    false};
    int input = writer->addVideoInput(settings, QTransform(), budget, &error);
    // Any setup failure ends the process, since the comparison needs this run.
    if (input < 0 || !writer->startWriting()) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        std::exit(1);
    }
    writer->startSession(MediaTime::zero());
    // Both clocks start after setup, so opening the file and creating the encoder are not timed.
    const double cpu0 = processCpuSeconds();
    const double t0 = now();
    // Frames are offered back to back, and the loop polls every 0.5 ms while the writer's backlog
    // is full. The measured rate is therefore the writer's own pace.
    for (int i = 0; i < frames; ++i) {
        while (!writer->isReadyForMoreMediaData(input)) std::this_thread::sleep_for(std::chrono::microseconds(500));
        // Timestamps are i/30 s with a one-frame duration; for example, frame 45 sits at 1.5 s and
        // shows picture 15.
        writer->append(input, VideoSample::make(pictures[size_t(i % kLoop)], MediaTime(i, kFps), MediaTime(1, kFps)));
    }
    writer->markAsFinished(input);
    std::atomic<bool> done{false};
    // The callback sets an atomic flag that this thread polls every millisecond. Timing stops only
    // once the file is closed, so flushing the encoder is counted.
    writer->finishWriting([&] { done = true; });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double wall = now() - t0;
    // Cores covers this whole process, including any threads the writer runs.
    EncodeResult r{frames / wall, (processCpuSeconds() - cpu0) / wall, writer->videoEncoderName()};
    // Checks that every frame reached the file. A shortfall is reported, but the figures are still
    // returned.
    if (videoPackets(out) != frames)
        std::fprintf(stderr, "bench: %s holds %d of %d frames\n", out.c_str(), videoPackets(out), frames);
    return r;
}

EncodeResult encodeWithFfmpeg(const fs::path& raw, int frames, bool hevc, const fs::path& out) {
    // Same 18,662,400 bits/s as the writer gets, so both sides encode to one target.
    const long bitRate = long(double(kHeight) * kWidth * kFps * 0.3);
    // Both codecs run at ultrafast with B-frames off and a 30-frame keyframe interval; the HEVC
    // output is tagged hvc1.
    std::string codec = hevc ? "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params "
                               "log-level=error:bframes=0:keyint=30 -tag:v hvc1"
                             : "-c:v libx264 -preset ultrafast -tune zerolatency -profile:v main -bf 0 -g 30";
    // The raw file holds only 30 pictures. -stream_loop -1 repeats it endlessly and -frames:v
    // stops at the requested count, so ffmpeg sees the same sequence as the writer. Paths are
    // wrapped in single quotes for the shell.
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 "
        "-stream_loop -1 -i '" +
        raw.string() + "' -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p " + codec + " -b:v " +
        std::to_string(bitRate) + " '" + out.string() + "'";
    const double cpu0 = childCpuSeconds();
    const double t0 = now();
    // A nonzero status returns zeroed figures, which runEncode turns into a ratio of 0.
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "bench: ffmpeg failed: %s\n", cmd.c_str());
        return {};
    }
    const double wall = now() - t0;
    // Wall time here includes ffmpeg's start-up and its conversion from BGRA to yuv420p.
    return {frames / wall, (childCpuSeconds() - cpu0) / wall, hevc ? "libx265" : "libx264"};
}

int runEncode(int frames) {
    const fs::path dir = scratchFolder();
    auto pictures = makePictures(0);
    const fs::path raw = dir / "pictures.bgra";
    {
        // Each row is written as 1920 x 4 bytes, leaving out any padding that bytesPerRow adds.
        // The file is then exactly what -f rawvideo -s 1920x1080 expects: 30 x 8,294,400 bytes.
        // The enclosing block closes the stream before ffmpeg reads it.
        std::ofstream f(raw, std::ios::binary);
        for (const auto& p : pictures)
            for (int y = 0; y < kHeight; ++y)
                f.write(reinterpret_cast<const char*>(p->data() + size_t(y) * size_t(p->bytesPerRow())), kWidth * 4);
    }
    std::printf("encode of %d frames of %dx%d at %d fps, writer vs the ffmpeg command line\n", frames, kWidth, kHeight,
                kFps);
    std::map<std::string, double> figures;
    // HEVC first, then H.264; each run writes its own file in the scratch folder.
    for (bool hevc : {true, false}) {
        const char* name = hevc ? "hevc" : "h264";
        auto ours = encodeWithWriter(pictures, frames, hevc, dir / (std::string("ours-") + name + ".mov"));
        auto theirs = encodeWithFfmpeg(raw, frames, hevc, dir / (std::string("ffmpeg-") + name + ".mov"));
        // Above 1 means the writer outpaced ffmpeg; 0 when ffmpeg failed.
        const double ratio = theirs.fps > 0 ? ours.fps / theirs.fps : 0;
        std::printf(
            "  %-4s writer (%s ultrafast): %7.1f fps, %.2f cores | ffmpeg: %7.1f fps, %.2f cores | ratio %.2f\n", name,
            ours.encoder.c_str(), ours.fps, ours.cores, theirs.fps, theirs.cores, ratio);
        figures[std::string(name) + "_fps"] = ours.fps;
        figures[std::string("ffmpeg_") + name + "_fps"] = theirs.fps;
        figures[std::string(name) + "_ratio"] = ratio;
        // How many times faster than real time; for example, 90 fps gives 3.00.
        figures[std::string(name) + "_realtime_x"] = ours.fps / kFps;
    }
    fs::remove_all(dir);
    std::printf("recorder:");
    // std::map orders keys alphabetically, so the summary line keeps the same order from run to
    // run.
    for (const auto& [k, v] : figures) std::printf(" %s=%.2f", k.c_str(), v);
    std::printf("\n");
    return 0;
}

int runRealtime(QCoreApplication& app, double seconds, double cores, bool estimates) {
    const fs::path dir = scratchFolder();
    // As the studio does at its first start: measure what the encoders cost here.
    const double calibrationStart = now();
    // With --estimates, default-constructed costs are used. Otherwise the costs are measured here,
    // and the time that takes is printed.
    const EncoderCosts costs = estimates ? EncoderCosts{} : EncoderCalibration::measure();
    std::printf(
        "encoder costs (%s, %.1f s), cores per 1080p30 stream: libx265 ultrafast %.2f, libx264 veryfast %.2f,"
        " superfast %.2f, ultrafast %.2f\n",
        estimates ? "fixed estimates" : "measured", now() - calibrationStart, costs.hevcUltrafast, costs.h264Veryfast,
        costs.h264Superfast, costs.h264Ultrafast);
    // A --cores value above zero overrides the budget's default core count.
    auto budget = std::make_shared<EncoderBudget>(cores > 0 ? cores : EncoderBudget::defaultCores(), true, costs);
    std::printf(
        "real-time recording of %.0f s: camera, screen, programme at %dx%d %d fps + microphone + system audio,"
        " %.1f cores for encoders\n",
        seconds, kWidth, kHeight, kFps, budget->cores());
    using Track = RecordingSession::Track;
    const Track video[] = {Track::camera, Track::screen, Track::program};
    std::vector<std::vector<PixelBufferRef>> pictures;
    // Seeds 0, 1 and 2 give camera, screen and programme different pictures.
    for (int i = 0; i < 3; ++i) pictures.push_back(makePictures(i));
    auto session = RecordingSession::create(
        dir / "rec", {Track::camera, Track::screen, Track::program, Track::microphone, Track::systemAudio}, kFps,
        QTransform(), budget);
    // For example, 20 s gives 600 frames per video track.
    const int frames = int(seconds * kFps);
    std::atomic<bool> stop{false};
    const double cpu0 = processCpuSeconds();
    const double t0 = now();
    // Until stop is set, offers 10 ms chunks of silence to both audio tracks: 480 frames at 48
    // kHz, or 480 x 8 = 3840 bytes for two 4-byte channels.
    std::thread audio([&] {
        const AudioFormat format{48000, 2, SampleFormat::Float32, true};
        auto next = std::chrono::steady_clock::now();
        for (int64_t chunk = 0; !stop; ++chunk) {
            // Times come from the chunk count rather than the clock, so chunk 100 is exactly 1 s
            // after the session's start.
            const MediaTime t = session->startTime() + MediaTime(chunk * 480, 48000);
            std::vector<uint8_t> bytes(480 * 8, 0);
            session->append(AudioSample::make(format, bytes, t), Track::microphone);
            session->append(AudioSample::make(format, std::move(bytes), t), Track::systemAudio);
            // Pacing follows an absolute schedule, so a late wake-up shortens the next sleep
            // instead of pushing every later chunk back.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        // All three video tracks get the same timestamp for frame i.
        const MediaTime t = session->startTime() + MediaTime(i, kFps);
        for (int v = 0; v < 3; ++v)
            session->append(VideoSample::make(pictures[size_t(v)][size_t(i % kLoop)], t, MediaTime(1, kFps)), video[v]);
        // 1000000 / 30 truncates to 33,333 µs. Offering therefore runs ahead of the timestamps by
        // a third of a microsecond per frame, about 200 µs over 600 frames.
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
    }
    // Audio stops only after the last video frame has been offered. The join comes before finish,
    // so no audio append overlaps the close.
    stop = true;
    audio.join();
    const double offeredAt = now();
    bool finished = false;
    std::optional<RecorderError> failure;
    // The callback records any error. This thread then pumps the Qt event loop in 10 ms slices
    // until the callback has run.
    session->finish([&](std::optional<RecorderError> e) {
        failure = std::move(e);
        finished = true;
    });
    while (!finished) app.processEvents(QEventLoop::AllEvents, 10);
    // Wall time and processor use cover both offering and closing.
    const double wall = now() - t0;
    const double used = (processCpuSeconds() - cpu0) / wall;
    if (failure) std::printf("  failure: %s\n", failure->localizedDescription().c_str());
    int offered = 0, written = 0, dropped = 0;
    std::string encoders;
    for (Track track : video) {
        auto writer = session->writer(track);
        // Written frames are counted from the finished file, and dropped is what was offered but
        // is not in it. droppedFrames is the writer's own count, which includes audio.
        const int got = videoPackets(dir / "rec" / RecordingSession::rawValue(track));
        std::printf("  %-12s offered %5d written %5d dropped %4d (writer's count, audio included: %d) encoder %s %s\n",
                    RecordingSession::rawValue(track), frames, got, frames - got, writer->droppedFrames(),
                    writer->videoEncoder().c_str(), writer->videoPreset().c_str());
        offered += frames;
        written += got;
        dropped += frames - got;
        // Comma-separated encoder/preset pairs, in camera, screen, programme order.
        if (!encoders.empty()) encoders += ',';
        encoders += writer->videoEncoder() + "/" + writer->videoPreset();
    }
    std::printf("  processor use %.2f cores over %.1f s; closing took %.2f s after the last frame\n", used, wall,
                now() - offeredAt);
    // The session is released before its folder is removed.
    session.reset();
    fs::remove_all(dir);
    std::printf("recording: offered=%d written=%d dropped=%d cpu_cores=%.2f encoders=%s\n", offered, written, dropped,
                used, encoders.c_str());
    // Exit status 1 reports a recording error, even though the figures were still printed.
    return failure ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Defaults: 20 s of real-time recording, the budget's own core count, and 300 frames (10 s of
    // video) for the encode run.
    double seconds = 20;
    double cores = 0;
    int frames = 300;
    bool estimates = false;  // plan on the fixed estimates instead of measuring (the old way)
    // --estimates is a flag and is recognised in any position.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--estimates")) estimates = true;
    // Valued options are read as name-value pairs from the first argument on, so a bare flag
    // placed before them shifts the pairing. atof and atoi give 0 for text that is not a number.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--cores"))
            cores = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--frames"))
            frames = std::atoi(argv[i + 1]);
    }
#ifdef QEV_BENCH_REALTIME
    // QEV_BENCH_REALTIME, set at build time, selects the benchmark; options read only by the other
    // one are ignored.
    constexpr bool realtime = true;
#else
    constexpr bool realtime = false;
#endif
    return realtime ? runRealtime(app, seconds, cores, estimates) : runEncode(frames);
}
