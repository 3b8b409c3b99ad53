// Measures the raster layer on 1920 x 1080 frames and runs the ffmpeg command line on the same
// frames with the same work (lut3d with the same .cube, gblur with the same sigma, a similar
// composite), printing per-frame times and ratios (ours over ffmpeg's; below 1 is faster).
#include "pipeline/image/ColorOps.h"
#include "pipeline/image/FilterCatalog.h"
#include "pipeline/image/GaussianBlur.h"
#include "pipeline/image/OverlayCache.h"
#include "pipeline/image/Raster.h"
#include "pipeline/image/WorkerPool.h"
#include "platform/CpuTime.h"

#include <QGuiApplication>
#include <QPainter>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace qev;
using namespace qev::raster;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The frame size must stay in step with the 1920x1080 written into the ffmpeg test source, the raw
// input's -s option and the pixel positions in the ffmpeg composite below.
constexpr int W = 1920, H = 1080;
// Eight frames are generated once, and each measured pass of 48 frames runs through them six
// times.
constexpr int kSourceFrames = 8;
constexpr int kFrames = 48;  // per measurement, cycling through the source frames

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Returns the wall-clock time of a shell command. Any nonzero status ends the whole program, so a
// missing or failing ffmpeg stops the run before any figures are printed.
double runCommand(const std::string& cmd) {
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    auto t1 = Clock::now();
    if (rc != 0) {
        std::fprintf(stderr, "raster bench: command failed (%d): %s\n", rc, cmd.c_str());
        std::exit(1);
    }
    return seconds(t0, t1);
}

// Best of three wall-clock runs of an ffmpeg pass over kFrames frames, in seconds.
double ffmpegRun(const std::string& inputs, const std::string& filter, int threads) {
    // The output goes to the null muxer, so the timed work is reading, converting and filtering.
    // The -frames:v option stops the endlessly looped input after kFrames frames.
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error " + inputs + " -filter_threads " +
                      std::to_string(threads) + " -filter_complex_threads " + std::to_string(threads) + " " + filter +
                      " -frames:v " + std::to_string(kFrames) + " -f null - ";
    // The 1e9 sentinel is replaced by the first real run. The minimum of three runs drops runs
    // slowed by other load.
    double best = 1e9;
    for (int i = 0; i < 3; ++i) best = std::min(best, runCommand(cmd));
    return best;
}

// CPU time of the last ourRun per frame (all threads), in milliseconds: on a busy machine the
// wall-clock figures include waiting for a core, these do not.
double lastCpuMs = 0;

// Wall-clock milliseconds per frame of `work` over kFrames frames (best of three passes).
double ourRun(const std::function<void(int)>& work) {
    // This call is outside the timed loop, so first-touch allocation and cold caches are not
    // counted.
    work(0);  // warm up caches and scratch buffers
    double best = 1e9, bestCpu = 1e9;
    for (int pass = 0; pass < 3; ++pass) {
        auto t0 = Clock::now();
        double c0 = processCpuSeconds();
        // The index f % kSourceFrames gives 0..7 six times over, so every pass uses the same input
        // frames.
        for (int f = 0; f < kFrames; ++f) work(f % kSourceFrames);
        best = std::min(best, seconds(t0, Clock::now()));
        // The wall minimum and the CPU minimum are taken separately, so the two may come from
        // different passes.
        bestCpu = std::min(bestCpu, processCpuSeconds() - c0);
    }
    // For example, 0.48 s of CPU over 48 frames gives 10 ms.
    lastCpuMs = bestCpu / kFrames * 1000;
    return best / kFrames * 1000;
}

// Each cube entry takes four floats, and only the first three are written as an r g b line. The
// loop therefore expects the data size to be a multiple of four.
void writeCube(const fs::path& file, const FilterCatalog::Cube& cube) {
    std::ofstream out(file);
    out << "TITLE \"bench\"\nLUT_3D_SIZE " << cube.dimension << "\n";
    char line[96];
    for (size_t i = 0; i < cube.data.size(); i += 4) {
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", cube.data[i], cube.data[i + 1], cube.data[i + 2]);
        out << line;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The offscreen platform lets the Qt application, and with it QPainter and the name plate's
    // text, run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The process id in the directory name keeps concurrent runs from sharing or deleting each
    // other's files.
    fs::path dir = fs::temp_directory_path() / ("qev-raster-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The error_code overload of remove_all keeps cleanup at the end of main from throwing.
    struct Cleanup {
        fs::path d;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    } cleanup{dir};

    // The same frames for both: ffmpeg's test pattern, as raw BGRA.
    fs::path raw = dir / "frames.bgra";
    // The path is wrapped in single quotes because the command goes through the shell.
    runCommand("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=s=1920x1080:r=30 -frames:v " +
               std::to_string(kSourceFrames) + " -pix_fmt bgra -f rawvideo '" + raw.string() + "'");
    std::vector<PixelBufferRef> frames;
    {
        std::ifstream in(raw, std::ios::binary);
        for (int i = 0; i < kSourceFrames; ++i) {
            auto b = PixelBuffer::create(PixelFormat::BGRA, W, H);
            // Each row is read separately because bytesPerRow may be larger than W * 4. A tightly
            // packed 1920 * 4 byte row from the raw file then lands at the start of each buffer
            // row.
            for (int y = 0; y < H; ++y) in.read(reinterpret_cast<char*>(b->data() + y * b->bytesPerRow()), W * 4);
            frames.push_back(b);
        }
    }
    // The same generated table drives applyColorCube here and, through the written .cube file,
    // ffmpeg's lut3d.
    auto cube = FilterCatalog::generate("film");
    fs::path cubeFile = dir / "film.cube";
    writeCube(cubeFile, *cube);
    // The blur radius is 19.2 px for a width of 1920.
    const double sigma = 0.01 * W;

    // One output buffer is shared by every benchmark and overwritten on every frame.
    auto out = PixelBuffer::create(PixelFormat::BGRA, W, H);
    WorkerPool two(2);
    // A null pool is reported as "1 worker" and the pool `two` as "2 workers".
    auto cubeWork = [&](WorkerPool* pool) {
        return ourRun([&](int f) {
            applyColorCube(ImageView::of(*out), ConstImageView::of(*frames[size_t(f)]), *cube->table, pool);
        });
    };
    auto blurWork = [&](WorkerPool* pool) {
        return ourRun(
            [&](int f) { gaussianBlur(ImageView::of(*out), ConstImageView::of(*frames[size_t(f)]), sigma, pool); });
    };

    // A split scene: gradient background, the screen fitted with rounded corners in the left
    // pane, the camera (contrast, a look at 0.7, a soft shadow behind its pane) in the right
    // pane, and a name plate.
    auto processed = PixelBuffer::create(PixelFormat::BGRA, W, H);
    auto looked = PixelBuffer::create(PixelFormat::BGRA, W, H);
    OverlayCache overlays;
    LowerThird plate;
    plate.enabled = true;
    plate.name = "Иван Петров";
    plate.subtitle = "Ведущий";
    auto sceneWork = [&](WorkerPool* pool) {
        return ourRun([&](int f) {
            ImageView dst = ImageView::of(*out);
            fillLinearGradient(dst, QRectF(0, 0, W, H), QPointF(0, 0), {0.16f, 0.16f, 0.19f, 1}, QPointF(W, H),
                               {0.05f, 0.05f, 0.07f, 1}, Composite::Copy);
            const PixelBuffer& cam = *frames[size_t(f)];
            // The screen frame is offset by three so the two panes show different frames; for
            // example, f = 6 uses source frame 1.
            const PixelBuffer& screen = *frames[size_t((f + 3) % kSourceFrames)];
            // The camera frame is copied first because colorControls and dissolve write into
            // `processed`.
            processed->copyPixelsFrom(cam);
            ImageView p = ImageView::of(*processed);
            colorControls(p, 0.02, 1.05, 1.0, pool);
            applyColorCube(ImageView::of(*looked), p, *cube->table, pool);
            dissolve(p, ConstImageView::of(*looked), 0.7, pool);
            // The margin is 38.4 px. The left pane is (1920 - 115.2) * 0.68 = 1227.26 wide, and
            // the right pane starts at x 1304.06 and is 577.54 by 1003.2. These are the 1227,
            // 1304:38 and 578:1003 used in the ffmpeg composite.
            double m = 0.02 * W;
            QRectF left(m, m, (W - 3 * m) * 0.68, H - 2 * m);
            QRectF right(2 * m + left.width(), m, W - 3 * m - left.width(), H - 2 * m);
            QRectF fit = fitPlacement(QSizeF(screen.width(), screen.height()), left);
            drawRounded(dst, ConstImageView::of(screen), fit, fit, 0.012 * W, pool);
            // The shadow rectangle is 8 px larger on each side and moved 12 px down, which is
            // adjusted(-8, 4, 8, 20).
            fillBlurredRect(dst, right.adjusted(-8, -8 + 12, 8, 8 + 12), {0, 0, 0, 0.45f}, sigma, pool);
            drawRounded(dst, p, fillPlacement(QSizeF(W, H), right), right, 0.012 * W, pool);
            // The plate comes from the overlay cache and is skipped for any frame where no image
            // is returned.
            if (auto pl = overlays.lowerThird(plate, W))
                drawAt(dst, ConstImageView::of(*pl), QPoint(int(0.03 * W), int(0.84 * H)), Composite::SourceOver);
        });
    };

    // The camera scene at its heaviest: colour controls, a look, the background blurred behind
    // the person (half size, person left out of the blur) and a vertical 1080 x 1920 programme
    // showing the whole camera over a blurred, darkened copy of itself.
    auto mask = PixelBuffer::create(PixelFormat::Gray8, W, H);
    {
        // The mask is painted once, outside the timing: a white anti-aliased ellipse spanning x
        // 660 to 1260 and y 200 to 1080, reaching the bottom edge of the frame.
        QImage m = ImageView::of(*mask).qimage();
        m.fill(0);
        QPainter painter(&m);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::white);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(660, 200, 600, 880));
    }
    // The half-size buffers are 960 x 540, so the background blur works on a quarter of the
    // pixels.
    auto half = PixelBuffer::create(PixelFormat::BGRA, W / 2, H / 2);
    auto halfOut = PixelBuffer::create(PixelFormat::BGRA, W / 2, H / 2);
    auto weight = PixelBuffer::create(PixelFormat::Gray8, W / 2, H / 2);
    auto backdrop = PixelBuffer::create(PixelFormat::BGRA, W, H);
    auto vertical = PixelBuffer::create(PixelFormat::BGRA, 1080, 1920);
    // At 270 x 480, the quarter buffer is the 1080 x 1920 programme at a quarter per side.
    auto quarter = PixelBuffer::create(PixelFormat::BGRA, 270, 480);
    ColorMatrix keep;
    // On r, g and b this maps v to 0.97 v + 0.03, so 0 becomes 0.03 and 1 stays 1.
    keep.r = {0.97f, 0, 0, 0}, keep.g = {0, 0.97f, 0, 0}, keep.b = {0, 0, 0.97f, 0};
    keep.bias = {0.03f, 0.03f, 0.03f, 0};
    auto cameraWork = [&](WorkerPool* pool) {
        return ourRun([&](int f) {
            processed->copyPixelsFrom(*frames[size_t(f)]);
            ImageView p = ImageView::of(*processed);
            colorControls(p, 0.02, 1.05, 1.1, pool);
            applyColorCube(p, p, *cube->table, pool);
            scaleImage(ImageView::of(*half), p, pool);
            ImageView w = ImageView::of(*weight);
            scaleImage(w, ConstImageView::of(*mask), pool);
            // After inversion, the person ellipse holds the low value and the background the high
            // one.
            invert(w, pool);
            colorMatrix(w, keep, pool);
            weightedBlur(ImageView::of(*halfOut), ConstImageView::of(*half), w, 15.0, pool);
            ImageView b = ImageView::of(*backdrop);
            scaleImage(b, ConstImageView::of(*halfOut), pool);
            blendWithMask(b, p, ConstImageView::of(*mask), QPoint(0, 0), pool);
            ImageView v = ImageView::of(*vertical);
            ImageView q = ImageView::of(*quarter);
            QRectF qr(0, 0, 270, 480);
            // The fill-placed quarter copy is blurred with sigma 10.8, darkened and scaled up to
            // 1080 x 1920. The whole frame is then fitted over it at 1080 x 607.5.
            drawImage(q, b, fillPlacement(QSizeF(W, H), qr), qr, Composite::Copy, 1.0f, pool);
            gaussianBlur(q, q, 0.01 * 1080, pool);
            exposure(q, -0.8, pool);
            scaleImage(v, q, pool);
            QRectF vr(0, 0, 1080, 1920);
            drawImage(v, b, fitPlacement(QSizeF(W, H), vr), vr, Composite::SourceOver, 1.0f, pool);
        });
    };

    // Each line runs the one-worker pass first and reads lastCpuMs before the two-worker pass
    // replaces it. The declarators are evaluated in order, so this sequence holds.
    double cube1 = cubeWork(nullptr), cube1Cpu = lastCpuMs, cube2 = cubeWork(&two);
    double blur1 = blurWork(nullptr), blur1Cpu = lastCpuMs, blur2 = blurWork(&two);
    double scene1 = sceneWork(nullptr), scene1Cpu = lastCpuMs, scene2 = sceneWork(&two);
    double camera1 = cameraWork(nullptr), camera1Cpu = lastCpuMs, camera2 = cameraWork(&two);

    // With -stream_loop -1 the eight raw frames repeat without end, and each run is cut off by
    // -frames:v.
    std::string in = "-f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -stream_loop -1 -i '" + raw.string() + "'";
    // This pass uses no filter, so it times reading and pipeline overhead, which is then
    // subtracted from the filtered runs.
    double ffBase = ffmpegRun(in, "-vf null", 2);
    double ffCube = ffmpegRun(in, "-vf \"lut3d=file='" + cubeFile.string() + "':interp=trilinear\"", 2);
    // gblur needs planar input, so the blur baseline includes the same gbrap conversion and only
    // gblur remains after subtraction.
    double ffPlanar = ffmpegRun(in, "-vf format=gbrap", 2);
    double ffBlur = ffmpegRun(in, "-vf \"format=gbrap,gblur=sigma=" + std::to_string(sigma) + "\"", 2);
    // The same file is given as two inputs: [0:v] is the camera and [1:v] is the screen.
    std::string in2 = in + " " + in;
    // The colour 0x292930 is the gradient's start, 0.16 and 0.19 times 255 in hex. The composite
    // has no rounded corners, shadow, gradient or plate, so it does less than the split scene.
    std::string composite =
        "-filter_complex \"color=c=0x292930:s=1920x1080:r=30[bg];[1:v]scale=1227:-2[s];"
        "[0:v]eq=contrast=1.05:brightness=0.02,lut3d=file='" +
        cubeFile.string() +
        "':interp=trilinear,scale=578:1003:force_original_aspect_ratio=increase,crop=578:1003[c];"
        "[bg][s]overlay=38:40:shortest=1[t];[t][c]overlay=1304:38,format=bgra\"";
    double ffScene = ffmpegRun(in2, composite, 2);
    // The difference is clamped to 1e-6 s so the per-frame figure, and the ratios divided by it,
    // never turn zero or negative.
    auto perFrame = [](double total, double base) { return std::max(total - base, 1e-6) / kFrames * 1000; };
    double ffCubeMs = perFrame(ffCube, ffBase), ffBlurMs = perFrame(ffBlur, ffPlanar);
    double ffSceneMs = perFrame(ffScene, 2 * ffBase);  // two inputs read

    std::printf("1920x1080, %d frames a pass, best of 3; ffmpeg per frame = (filtered run - unfiltered run) / frames\n",
                kFrames);
    std::printf(
        "CPU time per frame with 1 worker (no waiting for a core): cube %.2f ms, blur %.2f ms, split %.2f ms, "
        "camera %.2f ms\n",
        cube1Cpu, blur1Cpu, scene1Cpu, camera1Cpu);
    std::printf(
        "colour cube (33-point, trilinear): 1 worker %.2f ms, 2 workers %.2f ms; ffmpeg lut3d (2 threads) %.2f ms\n",
        cube1, cube2, ffCubeMs);
    std::printf("gaussian blur (sigma %.1f): 1 worker %.2f ms, 2 workers %.2f ms; ffmpeg gblur (2 threads) %.2f ms\n",
                sigma, blur1, blur2, ffBlurMs);
    std::printf(
        "split scene composite: 1 worker %.2f ms, 2 workers %.2f ms; ffmpeg similar composite (2 threads) %.2f ms\n",
        scene1, scene2, ffSceneMs);
    std::printf(
        "camera scene (look, background blur behind the person, vertical fit over a blurred copy): "
        "1 worker %.2f ms, 2 workers %.2f ms\n",
        camera1, camera2);
    // The summary line compares the two-worker figures with ffmpeg's two-thread runs.
    std::printf(
        "raster: cube_ms=%.2f blur_ms=%.2f split_ms=%.2f camera_ms=%.2f cube_vs_ffmpeg=%.2f blur_vs_ffmpeg=%.2f "
        "split_vs_ffmpeg=%.2f\n",
        cube2, blur2, scene2, camera2, cube2 / ffCubeMs, blur2 / ffBlurMs, scene2 / ffSceneMs);
    return 0;
}
