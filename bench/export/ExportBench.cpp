// Export speed of an edited recording on two cores: a generated 60 s 1920x1080 30 fps movie
// (test pattern and tone) with 20 cuts, captions over every kept second and one title behind
// the person, exported with the compatible (H.264) preset. Also the preview's cost per frame
// (decode, convert, draw with the preview's engine, reading across the cuts as the preview
// player does: at most eight frames ahead of a 30 fps clock, while the reader's look-ahead
// thread prepares the next span on the same two cores; what it decoded is reported on its
// own) and, as the reference, the ffmpeg command line's export of the same edit
// (libx264 -preset medium -crf 20). Ends with
// "export: seconds=60 realtime_x=... preview_frame_ms_p99=... face_ms=... peak_rss_mb=...
// ... ssim_vs_ffmpeg=... size_vs_ffmpeg=..."; the goals are realtime_x of at least 2, preview
// frames under 33 ms at the 99th percentile, and for the plain export (cuts only) SSIM against
// the source within 0.005 of the reference's, a video stream at most 1.15 times the
// reference's, and at least real time on the two cores; preview_goal and goal say whether the
// preview's and all of them were met, quality_goal whether SSIM and size were. --preview-only measures only the preview (the export
// figures then read 0, and goal is the preview's). --source noisy adds grain to the source
// (a camera in poor light), which the encoder's preset tells apart far more than a clean
// picture; --load N: N busy threads on the processors the bench does not run on, for the
// loaded case (`taskset -c 0,1 bench/run export --load 6`), where the export may grow slower
// but not worse.

#include "../BusyLoad.h"
#include "../Percentile.h"
#include "editor/media/EditedVideoReader.h"
#include "editor/media/Exporter.h"
#include "editor/media/RenderEngine.h"
#include "editor/media/ShortRangeFaceDetector.h"
#include "pipeline/segmentation/SegmentationRequest.h"
#include "editor/media/SourceTracks.h"

#include <QGuiApplication>

extern "C" {
#include <libavutil/frame.h>
}

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace qev;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 60;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Keeps this process (and the ffmpeg it starts) on two of the cores it may use.
int pinToTwoCores() {
    cpu_set_t allowed, two;
    sched_getaffinity(0, sizeof(allowed), &allowed);
    CPU_ZERO(&two);
    int n = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++n;
        }
    sched_setaffinity(0, sizeof(two), &two);
    return n;
}

int run(const std::string& command) {
    std::printf("$ %s\n", command.c_str());
    std::fflush(stdout);
    return std::system(command.c_str());
}

// An ffmpeg select expression for the frames and samples of the kept ranges.
std::string keptSelection(const std::vector<SourceRange>& kept) {
    std::string expression;
    for (const auto& r : kept) {
        char term[96];
        // Frames lie on multiples of 1/30 s; the small margin keeps each range half-open.
        std::snprintf(term, sizeof term, "%sgte(t,%.6f)*lt(t,%.6f)", expression.empty() ? "" : "+", r.lower - 1e-4,
                      r.upper - 1e-4);
        expression += term;
    }
    return expression;
}

std::string output(const std::string& command) {
    std::string text;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// The mean SSIM (all planes) of `movie` against the source's frames of the kept ranges, frame
// by frame in order: both sides are renumbered in one time base of 1/30 s (the source's rate),
// since the ssim filter pairs frames by time and the two files keep time in different units.
double ssimAgainstSource(const std::filesystem::path& movie, const std::filesystem::path& source,
                         const std::string& keep) {
    const std::string text = output("ffmpeg -hide_banner -nostats -i '" + movie.string() + "' -i '" + source.string() +
                                    "' -filter_complex \"[1:v]select='" + keep +
                                    "',settb=1/30,setpts=N[ref];[0:v]settb=1/30,setpts=N[out];[out][ref]ssim\" "
                                    "-f null - 2>&1");
    const size_t at = text.rfind("All:");
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 4);
}

// Bytes of the first video stream's packets.
double videoBytes(const std::filesystem::path& movie) {
    const std::string text =
        output("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" + movie.string() + "'");
    double sum = 0;
    size_t at = 0;
    while (at < text.size()) {
        sum += std::atof(text.c_str() + at);
        at = text.find('\n', at);
        if (at == std::string::npos) break;
        ++at;
    }
    return sum;
}

EditProject benchProject() {
    EditProject project;
    project.duration = kSeconds;
    // 20 cuts of 0.6 s spread over the minute.
    for (int i = 0; i < 20; ++i) project.cuts.emplace_back(1.5 + i * 2.9, 2.1 + i * 2.9, Cut::Reason::manual);
    // A word every 0.4 s: captions are on screen nearly all the time.
    for (double t = 0.1; t < kSeconds - 0.4; t += 0.4)
        project.words.emplace_back(std::string(t < 30 ? "слово" : "ещё"), t, t + 0.3, 1.0);
    project.captionsEnabled = true;
    project.captions = *CaptionStyle::preset("highlight");
    TitleClip title("Заголовок", 10, 25);
    title.behindPerson = true;
    project.titles = {title};
    return project;
}

}  // namespace

int main(int argc, char** argv) {
    // --preview-only: just the preview's figures, since the exports and the reference take
    // minutes on a busy machine and the preview needs only the source.
    bool previewOnly = false, noisy = false;
    int loadThreads = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--preview-only") {
            previewOnly = true;
        } else if (arg == "--load" && i + 1 < argc) {
            loadThreads = std::max(0, std::atoi(argv[++i]));
        } else if (arg == "--source" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "clean" || std::string(argv[i + 1]) == "noisy")) {
            noisy = std::string(argv[++i]) == "noisy";
        } else {
            std::fprintf(stderr, "usage: bench_export [--preview-only] [--source clean|noisy] [--load N]\n");
            return 2;
        }
    }
    // The busy threads start before any thread of the bench's own.
    bench::BusyLoad load(loadThreads, 3600);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int cores = pinToTwoCores();
    const auto dir = std::filesystem::temp_directory_path() / ("qev-bench-export-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto source = dir / "program.mov";
    const std::string quiet = " -hide_banner -loglevel error -y ";
    if (run("ffmpeg" + quiet +
            "-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 " +
            (noisy ? "-vf noise=alls=12:allf=t+u " : "") +
            "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac '" + source.string() + "'") != 0) {
        std::fprintf(stderr, "export: ffmpeg could not make the source\n");
        return 1;
    }

    const EditProject project = benchProject();
    double kept = 0;
    for (const auto& r : project.keptRanges()) kept += r.length();

    // The exports, the reference and the quality comparison; --preview-only leaves them out.
    Exporter exporter;
    double realtime = 0, plainRealtime = 0, refRealtime = 0, ssimVsFfmpeg = 0, sizeVsFfmpeg = 0;
    if (!previewOnly) {
        const auto start = Clock::now();
        auto failed =
            exporter.exportMovie(source, project, dir / "export" / "edited.mov", Exporter::Preset::h264High, {});
        const double exportSeconds = seconds(Clock::now() - start);
        if (failed) {
            std::fprintf(stderr, "export: failed: %s\n", failed->c_str());
            return 1;
        }
        realtime = kept / exportSeconds;
        std::printf(
            "export of %.1f s kept (20 cuts, captions, a title behind the person) with %s: %.2f s, %.2fx real time\n",
            kept, exporter.videoEncoder().c_str(), exportSeconds, realtime);

        // The same cuts without anything to draw: the composition's own cost.
        EditProject plain = project;
        plain.captionsEnabled = false;
        plain.titles.clear();
        const auto plainStart = Clock::now();
        failed = exporter.exportMovie(source, plain, dir / "export" / "plain.mov", Exporter::Preset::h264High, {});
        plainRealtime = kept / seconds(Clock::now() - plainStart);
        if (failed) {
            std::fprintf(stderr, "export: plain export failed: %s\n", failed->c_str());
            return 1;
        }
        std::printf("the same cuts with nothing drawn: %.2fx real time\n", plainRealtime);

        // The reference: the ffmpeg command line's export of the same edit (the same kept ranges,
        // nothing drawn) with libx264 -preset medium -crf 20, on the same two cores.
        const std::string keep = keptSelection(project.keptRanges());
        const auto reference = dir / "reference.mov";
        const auto refStart = Clock::now();
        run("ffmpeg" + quiet + "-i '" + source.string() + "' -vf \"select='" + keep +
            "',setpts=N/FRAME_RATE/TB\" -af \"aselect='" + keep +
            "',asetpts=N/SR/TB\" -c:v libx264 -preset medium -crf 20 -pix_fmt yuv420p -c:a aac '" + reference.string() +
            "'");
        const double refSeconds = seconds(Clock::now() - refStart);
        refRealtime = kept / refSeconds;
        std::printf("reference, ffmpeg's export of the same edit (libx264 medium, crf 20): %.2f s, %.2fx real time\n",
                    refSeconds, refRealtime);

        // Quality and size of the plain export against the reference: each one's SSIM against the
        // source cut the same way, by ffmpeg's ssim filter, and the sizes of their video streams.
        const auto plainMovie = dir / "export" / "plain.mov";
        const double ssimOurs = ssimAgainstSource(plainMovie, source, keep);
        const double ssimReference = ssimAgainstSource(reference, source, keep);
        const double sizeOurs = videoBytes(plainMovie), sizeReference = videoBytes(reference);
        std::printf("SSIM against the source: ours (%s %s) %.5f, ffmpeg %.5f; video bytes ours %.0f, ffmpeg %.0f\n",
                    exporter.videoEncoder().c_str(), exporter.videoPreset().c_str(), ssimOurs, ssimReference, sizeOurs,
                    sizeReference);
        ssimVsFfmpeg = ssimOurs - ssimReference;
        sizeVsFfmpeg = sizeReference > 0 ? sizeOurs / sizeReference : 0;
    }

    // The preview's cost per frame: decode, convert to BGRA, draw with the preview's engine,
    // for the frames of the title behind the person (the costliest stretch, with 5 cuts), read
    // as the preview player reads them: no more than eight frames ahead of the clock, so the
    // reader's look-ahead prepares each next span in the time playing leaves, on these cores.
    auto reader = VideoTrackReader::open(source, nullptr);
    auto composition = EditComposition::build(source, project.keptRanges());
    if (!std::holds_alternative<EditComposition>(composition)) {
        std::fprintf(stderr, "export: the composition failed\n");
        return 1;
    }
    auto edited = EditedVideoReader::open(std::get<EditComposition>(composition), nullptr);
    auto engine = RenderEngine::withInstalledModels(project, {1920, 1080}, false);
    FrameConverter converter;                         // the preview player's own conversion to BGRA
    std::vector<double> frameMs, cutFrameMs;          // every frame; the first frame of each span entered
    std::vector<double> decodeMs, convertMs, drawMs;  // where each frame's time went
    int lastSpan = -1;
    constexpr int kAhead = 8;  // frames the player decodes ahead of the one on screen
    const auto frameTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 30));
    int late = 0;
    const auto clockStart = Clock::now() + kAhead * frameTime;
    for (int k = 0; k < 300; ++k) {
        const double at = 9.0 + k / 30.0;
        const int span = edited->spanAt(at);
        const bool entersSpan = k > 0 && span != lastSpan;
        lastSpan = span;
        std::this_thread::sleep_until(clockStart + (k - kAhead) * frameTime);
        const auto t0 = Clock::now();
        const AVFrame* frame = edited->frameAt(at, nullptr);
        const auto decoded = Clock::now();
        auto pixels = converter.convert(*frame, PixelFormat::BGRA, 1920, 1080);
        const auto converted = Clock::now();
        engine->render(pixels, at);
        const auto t1 = Clock::now();
        frameMs.push_back(seconds(t1 - t0) * 1000);
        decodeMs.push_back(seconds(decoded - t0) * 1000);
        convertMs.push_back(seconds(converted - decoded) * 1000);
        drawMs.push_back(seconds(t1 - converted) * 1000);
        if (entersSpan) cutFrameMs.push_back(frameMs.back());
        if (t1 > clockStart + k * frameTime) ++late;
    }
    using bench::percentile;
    const double p99 = percentile(frameMs, 0.99);
    const double median = percentile(frameMs, 0.5);
    std::printf(
        "preview frame (decode, convert, draw with a title behind the person): median %.1f ms, p99 %.1f ms, "
        "max %.1f ms; %d of 300 frames late for a 30 fps clock\n",
        median, p99, *std::max_element(frameMs.begin(), frameMs.end()), late);
    std::printf("stage      median ms  p99 ms\n");
    std::printf("decode     %9.1f  %6.1f\n", percentile(decodeMs, 0.5), percentile(decodeMs, 0.99));
    std::printf("convert    %9.1f  %6.1f\n", percentile(convertMs, 0.5), percentile(convertMs, 0.99));
    std::printf("draw       %9.1f  %6.1f\n", percentile(drawMs, 0.5), percentile(drawMs, 0.99));
    const double cutMax = cutFrameMs.empty() ? 0 : *std::max_element(cutFrameMs.begin(), cutFrameMs.end());
    std::printf("the first frame after each of the %zu cuts: max %.1f ms\n", cutFrameMs.size(), cutMax);
    std::printf(
        "cuts crossed: %d prepared, %d taken over from the look-ahead on its way, %d by a seek; frames decoded "
        "reading %lld, by the look-ahead %lld\n",
        edited->preparedCrossings(), edited->takenOverCrossings(), edited->unpreparedCrossings(),
        static_cast<long long>(edited->framesDecodedReading()), static_cast<long long>(edited->framesDecodedAhead()));

    // One face search on a 1080p frame (letterbox, model, decoding): what reframing adds to a
    // frame of a vertical export. The cost does not depend on what the picture shows.
    std::string faceMs = "na";
    ShortRangeFaceDetector faces(SelfieSegmentationRequest::installedModelFolder());
    if (faces.loaded()) {
        const AVFrame* frame = reader->frameAt(project.sourceTime(20.0), nullptr);
        auto pixels = converter.convert(*frame, PixelFormat::BGRA, 1920, 1080);
        std::vector<double> searchMs;
        for (int k = 0; k < 100; ++k) {
            const auto t0 = Clock::now();
            faces.detect(*pixels);
            searchMs.push_back(seconds(Clock::now() - t0) * 1000);
        }
        std::sort(searchMs.begin(), searchMs.end());
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", searchMs[searchMs.size() / 2]);
        faceMs = text;
        std::printf("face search on a 1080p frame: median %s ms, p99 %.2f ms\n", text,
                    searchMs[size_t(searchMs.size() * 0.99)]);
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::printf("cores=%d (the machine may be shared with other work), %d busy threads beside, load average %s\n",
                cores, loadThreads, bench::BusyLoad::loadAverage().c_str());
    const bool previewMet = p99 < 33;
    // The quality goals hold on a loaded machine too: load may slow an export, never worsen it.
    const bool qualityMet = ssimVsFfmpeg >= -0.005 && sizeVsFfmpeg > 0 && sizeVsFfmpeg <= 1.15;
    const bool exportMet = realtime >= 2 && plainRealtime >= 1 && qualityMet;
    const bool met = previewMet && (previewOnly || exportMet);
    std::printf(
        "export: seconds=60 realtime_x=%.2f preview_frame_ms_p99=%.1f preview_frame_ms_median=%.1f "
        "preview_late_frames=%d preview_cut_frame_ms_max=%.1f face_ms=%s "
        "peak_rss_mb=%.0f plain_realtime_x=%.2f ffmpeg_realtime_x=%.2f ratio=%.2f ssim_vs_ffmpeg=%+.4f "
        "size_vs_ffmpeg=%.3f preset=%s source=%s load=%d quality_goal=%s preview_goal=%s goal=%s\n",
        realtime, p99, median, late, cutMax, faceMs.c_str(), double(usage.ru_maxrss) / 1024, plainRealtime, refRealtime,
        refRealtime > 0 ? realtime / refRealtime : 0.0, ssimVsFfmpeg, sizeVsFfmpeg, exporter.videoPreset().c_str(),
        noisy ? "noisy" : "clean", loadThreads,
        previewOnly  ? "-"
        : qualityMet ? "met"
                     : "missed",
        previewMet ? "met" : "missed", met ? "met" : "missed");
    return 0;
}
