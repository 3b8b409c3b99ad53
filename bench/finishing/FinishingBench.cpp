// Finishing a long movie track: what Stop costs once the encoders have drained.
//   1. The writer records a synthetic track of M minutes (video at the bit rate of a
//      1920x1080 30 fps track, stereo AAC) as fast as it takes it; the time from asking it to
//      finish to the closed file is timed: the last fragment, then the full index appended
//      in place (the fragment headers are read back, no media is copied).
//   2. The same packets, copied into a movie indexed only at its end (the form before
//      fragments), with the time of writing that index timed: what finishing cost before.
//   3. The same packets, copied into a movie rewritten for fast start (index moved to the
//      front), with that rewrite timed: what a "regular file at finish" would cost.
//   4. A full copy of the fragmented file into a regular one: the cost of converting at Stop.
//   5. The same packets, copied into fragments as the writer cuts them, then finished in place
//      as the writer does, with the file's pages dropped from the page cache first: the cost
//      once the movie is larger than free memory, or written long enough before its Stop; with
//      the bytes the finish read, per track-hour (a picture track and a sound track).
// Figures for one hour are the measured ones scaled by 60 / M (all grow with the track).
#include "pipeline/recording/MediaFileWriter.h"
#include "pipeline/recording/MovieIndex.h"
#include "platform/HostClock.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace qev;
namespace fs = std::filesystem;

namespace {

// Small pictures of noise at the full track's bit rate: the bytes and the sample count of a
// 1920x1080 track, without the hour of encoding.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;
constexpr int64_t kBitRate = int64_t(1080.0 * 1920.0 * kFps * 0.3);

double now() { return HostClock::nowSeconds(); }

std::vector<PixelBufferRef> noise(int count) {
    std::vector<PixelBufferRef> pictures;
    uint32_t state = 1;
    for (int k = 0; k < count; ++k) {
        auto p = PixelBuffer::create(PixelFormat::BGRA, kWidth, kHeight);
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* row = p->data() + size_t(y) * size_t(p->bytesPerRow());
            for (int x = 0; x < kWidth * 4; ++x) {
                state = state * 1664525u + 1013904223u;
                row[x] = x % 4 == 3 ? 255 : uint8_t(state >> 24);
            }
        }
        pictures.push_back(p);
    }
    return pictures;
}

// Records the track with the writer; returns the seconds finishing took.
double record(const fs::path& out, int frames) {
    std::string error;
    auto writer = MediaFileWriter::create(out, MediaFileWriter::FileType::QuickTimeMovie, &error);
    if (!writer) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        std::exit(1);
    }
    auto budget = std::make_shared<EncoderBudget>(0.0, false);  // libx264 ultrafast: fast to make
    const int video =
        writer->addVideoInput({kWidth, kHeight, kBitRate, kFps, kFps, false}, QTransform(), budget, &error);
    const int audio = writer->addAudioInput({MediaFileWriter::AudioSettings::Codec::AAC, 48000, 2}, &error);
    if (video < 0 || audio < 0 || !writer->startWriting()) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        std::exit(1);
    }
    writer->startSession(MediaTime::zero());
    const auto pictures = noise(16);
    std::vector<uint8_t> silence(1600 * 2 * 4, 0);
    for (int i = 0; i < frames; ++i) {
        while (!writer->isReadyForMoreMediaData(video) || !writer->isReadyForMoreMediaData(audio))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        writer->append(
            video, VideoSample::make(pictures[size_t(i) % pictures.size()], MediaTime(i, kFps), MediaTime(1, kFps)));
        writer->append(
            audio, AudioSample::make(AudioFormat{48000, 2, SampleFormat::Float32, true}, silence, MediaTime(i, kFps)));
    }
    // Let the encoders catch up, so the timing below is the container's, not the backlog's.
    while (!writer->isReadyForMoreMediaData(video) || !writer->isReadyForMoreMediaData(audio))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    writer->markAsFinished(video);
    writer->markAsFinished(audio);
    std::atomic<bool> done{false};
    const double t0 = now();
    writer->finishWriting([&] { done = true; });
    while (!done) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double took = now() - t0;
    if (writer->error()) std::fprintf(stderr, "bench: %s\n", writer->error()->c_str());
    return took;
}

struct Copy {
    double total = 0;    // the whole copy
    double trailer = 0;  // writing the index (and, for fast start, moving it to the front)
};

// Copies every packet of `in` into a new movie with `movflags` (and fragments of at most
// `fragment` microseconds, if given); times the whole and the trailer.
Copy copyInto(const fs::path& in, const fs::path& out, const char* movflags, const char* fragment = nullptr) {
    AVFormatContext* src = nullptr;
    if (avformat_open_input(&src, in.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(src, nullptr) < 0) {
        std::fprintf(stderr, "bench: cannot read %s\n", in.c_str());
        std::exit(1);
    }
    AVFormatContext* dst = nullptr;
    avformat_alloc_output_context2(&dst, nullptr, "mov", out.c_str());
    for (unsigned i = 0; i < src->nb_streams; ++i) {
        AVStream* st = avformat_new_stream(dst, nullptr);
        avcodec_parameters_copy(st->codecpar, src->streams[i]->codecpar);
        st->codecpar->codec_tag = 0;
        st->time_base = src->streams[i]->time_base;
    }
    Copy copy;
    const double t0 = now();
    avio_open(&dst->pb, out.c_str(), AVIO_FLAG_WRITE);
    AVDictionary* options = nullptr;
    if (*movflags) av_dict_set(&options, "movflags", movflags, 0);
    if (fragment) av_dict_set(&options, "frag_duration", fragment, 0);
    if (avformat_write_header(dst, &options) < 0) std::exit(1);
    av_dict_free(&options);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(src, pkt) >= 0) {
        av_packet_rescale_ts(pkt, src->streams[pkt->stream_index]->time_base,
                             dst->streams[pkt->stream_index]->time_base);
        pkt->pos = -1;
        av_interleaved_write_frame(dst, pkt);
    }
    av_packet_free(&pkt);
    avio_flush(dst->pb);
    ::sync();  // the copied packets are on disk before the finishing step is timed
    const double t1 = now();
    av_write_trailer(dst);
    avio_closep(&dst->pb);
    ::sync();  // and what finishing wrote (an index, or the whole file again) is in the figure
    const double t2 = now();
    copy.total = t2 - t0;
    copy.trailer = t2 - t1;
    avformat_free_context(dst);
    avformat_close_input(&src);
    return copy;
}

// What this process has read so far, from /proc/self/io: the bytes its reads asked for, how
// many reads, and the bytes the storage gave them (the kernel's reading ahead included).
struct ReadSoFar {
    double bytes = 0, reads = 0, fromStorage = 0;
};
ReadSoFar readSoFar() {
    ReadSoFar r;
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (!io) return r;
    char key[64];
    double value = 0;
    while (std::fscanf(io, "%63s %lf", key, &value) == 2) {
        if (!std::strcmp(key, "rchar:")) r.bytes = value;
        if (!std::strcmp(key, "syscr:")) r.reads = value;
        if (!std::strcmp(key, "read_bytes:")) r.fromStorage = value;
    }
    std::fclose(io);
    return r;
}

struct Cold {
    double seconds = 0;
    ReadSoFar read;  // by the finish alone
};

// Finishes the fragmented `movie` in place with its pages dropped from the page cache first;
// returns the seconds the finish took and what it read.
Cold finishCold(const fs::path& movie) {
    const int fd = ::open(movie.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        std::fprintf(stderr, "bench: cannot drop %s from the page cache\n", movie.c_str());
        std::exit(1);
    }
    ::close(fd);
    std::string why;
    const ReadSoFar before = readSoFar();
    const double t0 = now();
    const bool finished = MovieIndex::makeRegular(movie, &why);
    Cold cold;
    cold.seconds = now() - t0;
    const ReadSoFar after = readSoFar();
    cold.read = {after.bytes - before.bytes, after.reads - before.reads, after.fromStorage - before.fromStorage};
    if (!finished) {
        std::fprintf(stderr, "bench: the copy in fragments was not finished: %s\n", why.c_str());
        std::exit(1);
    }
    return cold;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double minutes = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--minutes")) minutes = std::atof(argv[i + 1]);
    const fs::path dir =
        fs::path(std::getenv("QEV_BENCH_DIR") ? std::getenv("QEV_BENCH_DIR") : fs::temp_directory_path().c_str()) /
        ("qev-bench-finishing-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const int frames = int(minutes * 60 * kFps);
    std::printf("finishing a %.0f-minute movie track (%lld bit/s video, stereo AAC), on %u cores\n", minutes,
                (long long)kBitRate, std::thread::hardware_concurrency());

    const double fragmented = record(dir / "fragmented.mov", frames);
    const double size = double(fs::file_size(dir / "fragmented.mov"));
    std::printf("  written: %.0f MB\n", size / 1e6);
    const Copy regular = copyInto(dir / "fragmented.mov", dir / "regular.mov", "");
    const Copy faststart = copyInto(dir / "fragmented.mov", dir / "faststart.mov", "+faststart");
    fs::remove(dir / "faststart.mov");
    // The writer's fragments: at every key frame and half a second after the last cut.
    copyInto(dir / "fragmented.mov", dir / "cold.mov", "+frag_keyframe+empty_moov+delay_moov+default_base_moof",
             "500000");
    const Cold coldFinish = finishCold(dir / "cold.mov");
    const double cold = coldFinish.seconds;
    const double hour = 60.0 / minutes;
    // A picture track and a sound track.
    const double trackHours = 2 * minutes / 60.0;
    const double coldPerTrackHour = cold / trackHours;
    const double mbPerTrackHour = coldFinish.read.bytes / 1e6 / trackHours;
    const double storageMbPerTrackHour = coldFinish.read.fromStorage / 1e6 / trackHours;
    std::printf("  finish, fragments + index in place (now): %8.3f s  (one hour: %8.3f s)\n", fragmented,
                fragmented * hour);
    std::printf("  finish, index at the end (before):        %8.3f s  (one hour: %8.3f s)\n", regular.trailer,
                regular.trailer * hour);
    std::printf("  finish, rewritten for fast start:         %8.3f s  (one hour: %8.3f s)\n", faststart.trailer,
                faststart.trailer * hour);
    std::printf("  converting fragments to a regular file at Stop (full copy): %8.3f s  (one hour: %8.3f s)\n",
                regular.total, regular.total * hour);
    std::printf("  finish in place, not in the page cache:   %8.3f s  (one hour: %8.3f s)\n", cold, cold * hour);
    std::printf("    per track-hour: %.3f s, %.1f MB read in %.0f reads (%.1f MB from storage)\n", coldPerTrackHour,
                mbPerTrackHour, coldFinish.read.reads / trackHours, storageMbPerTrackHour);
    fs::remove_all(dir);
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    std::printf(
        "finishing: minutes=%.0f fragmented_s=%.3f indexed_s=%.3f faststart_s=%.3f copy_s=%.3f "
        "fragmented_hour_s=%.3f indexed_hour_s=%.3f faststart_hour_s=%.3f copy_hour_s=%.3f cold_s=%.3f "
        "cold_hour_s=%.3f cold_track_hour_s=%.3f read_track_hour_mb=%.1f reads_track_hour=%.0f "
        "storage_track_hour_mb=%.1f cores=%u load=%.1f\n",
        minutes, fragmented, regular.trailer, faststart.trailer, regular.total, fragmented * hour,
        regular.trailer * hour, faststart.trailer * hour, regular.total * hour, cold, cold * hour, coldPerTrackHour,
        mbPerTrackHour, coldFinish.read.reads / trackHours, storageMbPerTrackHour, std::thread::hardware_concurrency(),
        load);
    return 0;
}
