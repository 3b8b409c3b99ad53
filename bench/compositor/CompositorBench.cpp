// Frame time of each scene at 1920 x 1080 with 2 workers, and the ffmpeg command line doing the
// nearest equivalent of two of them on the same frames, as ratios: the picture-in-picture
// composite (the camera scaled into a rounded overlay over the scaled screen with a blurred
// shadow), and the camera look with the background blurred behind the person (lut3d mixed half
// with the picture, gblur of the whole picture, maskedmerge of the picture over the blur through
// the enlarged person mask).
//
// Last line: "compositor: worst_scene_ms=... pip_vs_ffmpeg=... lookblur_vs_ffmpeg=..." (ours over
// ffmpeg's per-frame time).
#include "pipeline/compositor/Compositor.h"
#include "pipeline/image/FilterCatalog.h"
#include "pipeline/image/Raster.h"
#include "platform/CpuTime.h"
#include "platform/HostClock.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

using namespace qev;

namespace {

// Frames ticked before timing starts; measure runs kWarmup + kFrames ticks and averages only the
// last kFrames.
constexpr int kWarmup = 5;
constexpr int kFrames = 60;

// A busy synthetic picture (gradients and bars, like ffmpeg's test sources), BGRA.
PixelBufferRef testPicture(int w, int h, int seed) {
    // Channel 0 is a horizontal ramp shifted by seed * 40, channel 1 a vertical ramp XORed with
    // 0x40 on every other 64-pixel column, channel 2 diagonal bands 8 pixels wide, and alpha is
    // opaque; for x = 960, w = 1920, seed 1, channel 0 is 960 * 255 / 1920 + 40 = 167.
    auto b = PixelBuffer::create(PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y) {
        // Rows are found through bytesPerRow rather than w * 4, so any padding at the end of a row
        // is left untouched.
        uint8_t* row = b->data() + size_t(y) * size_t(b->bytesPerRow());
        for (int x = 0; x < w; ++x) {
            row[x * 4 + 0] = uint8_t((x * 255 / w + seed * 40) & 0xff);
            row[x * 4 + 1] = uint8_t((y * 255 / h) ^ ((x / 64) % 2 ? 0x40 : 0));
            row[x * 4 + 2] = uint8_t(((x + y) / 8 + seed * 90) & 0xff);
            row[x * 4 + 3] = 255;
        }
    }
    return b;
}

VideoSampleRef sampleOf(const PixelBufferRef& b) { return VideoSample::make(b, HostClock::now(), MediaTime(1, 30)); }

struct Scene {
    std::string name;
    RenderConfig config;
    int guests = 0;
    bool mask = false;
};

double measure(const Scene& scene, const PixelBufferRef& camera, const PixelBufferRef& screen,
               const PixelBufferRef& guest, const PixelBufferRef& mask) {
    // Two workers, matching the -threads 2 given to ffmpeg below.
    Compositor c(2);
    QSize size;
    // The callback only keeps the output size, for the printed line.
    c.setOnFrame([&](const VideoSampleRef&, QSize s, const Compositor::OverlayRects&, const Compositor::TileRects&) {
        size = s;
    });
    c.configure(scene.config);
    c.updateScreen(sampleOf(screen));
    // The local tile comes first; each guest gets a fresh id and the same guest picture.
    std::vector<Compositor::Participant> order{{Compositor::localTileID, ""}};
    for (int i = 0; i < scene.guests; ++i) {
        QUuid id = QUuid::createUuid();
        order.push_back({id, "Гость " + std::to_string(i + 1)});
        c.updateParticipant(id, guest);
    }
    c.setParticipants(order);
    // The person mask is given once, before the loop, not per frame.
    if (scene.mask) c.updateMask(mask);
    double total = 0, cpu = 0;
    for (int i = 0; i < kWarmup + kFrames; ++i) {
        // Every input that streams in a real session arrives anew each frame.
        c.updateCamera(sampleOf(camera));
        if (usesScreen(scene.config.scene)) c.updateScreen(sampleOf(screen));
        // Inputs are handed over and flushed before the clock starts, so only tick() is timed:
        // wall time, and processor time of the whole process across all threads.
        c.flush();
        double t0 = HostClock::nowSeconds(), c0 = processCpuSeconds();
        c.tick();
        double dt = HostClock::nowSeconds() - t0, dc = processCpuSeconds() - c0;
        // Warm-up ticks are discarded, so both sums cover exactly kFrames frames.
        if (i >= kWarmup) total += dt, cpu += dc;
    }
    double ms = total / kFrames * 1000;
    std::printf("  %-22s %4dx%-4d %7.2f ms/frame  (cpu %.2f ms, all threads)\n", scene.name.c_str(), size.width(),
                size.height(), ms, cpu / kFrames * 1000);
    return ms;
}

// Writes width * 4 bytes per row, dropping any row padding, because ffmpeg's rawvideo input
// expects tightly packed BGRA; the result is the stream state, false if opening or any write
// failed.
bool writeRaw(const std::string& path, const PixelBuffer& b) {
    std::ofstream out(path, std::ios::binary);
    for (int y = 0; y < b.height(); ++y)
        out.write(reinterpret_cast<const char*>(b.data() + size_t(y) * size_t(b.bytesPerRow())),
                  std::streamsize(b.width()) * 4);
    return bool(out);
}

// Reads everything the command prints; the commands built here end in 2>&1, so ffmpeg's stderr,
// where -benchmark reports, lands in the result, and an empty string comes back if popen fails.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// ffmpeg's per-frame wall time for the picture-in-picture composite, or a negative value.
double ffmpegPip(const PixelBufferRef& camera, const PixelBufferRef& screen) {
    QTemporaryDir dir;
    if (!dir.isValid()) return -1;
    std::string d = dir.path().toStdString();
    if (!writeRaw(d + "/screen.raw", *screen) || !writeRaw(d + "/camera.raw", *camera)) return -1;
    // The layout of our pip: a windowed screen 0.62 W at (0.05, 0.08) with rounded corners and
    // a shadow, and a rounded avatar 0.26 W at (0.71, 0.71).
    const int W = 1920;
    // Worked for the 2560x1440 screen: sw = lround(1190.4) = 1190, sh = lround(1190 * 1440 / 2560)
    // = 669, sx = 96, sy = 86; the avatar is 499x281 at (1363, 767).
    int sw = int(std::lround(0.62 * W)), sh = int(std::lround(sw * double(screen->height()) / screen->width()));
    int sx = int(std::lround(0.05 * W)), sy = int(std::lround(0.08 * 1080));
    int aw = int(std::lround(0.26 * W)), ah = int(std::lround(aw * 9.0 / 16));
    int ax = int(std::lround(0.71 * W)), ay = int(std::lround(0.71 * 1080));
    auto roundedMask = [&](const std::string& name, int w, int h, double radius) {
        QImage m(w, h, QImage::Format_Grayscale8);
        m.fill(Qt::black);
        QPainter p(&m);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(0, 0, w, h), radius, radius);
        p.end();
        m.save(QString::fromStdString(d + "/" + name));
    };
    roundedMask("screen-mask.png", sw, sh, 0.012 * W);
    roundedMask("avatar-mask.png", aw, ah, aw * 0.09);
    // At W = 1920 these are grow 8, drop 12 and sigma 19; pad = 76 leaves room around the shadow
    // so its blur is not cut off at the edge of its own canvas.
    int grow = int(std::lround(0.004 * W)), drop = int(std::lround(0.006 * W)), sigma = int(std::lround(0.01 * W));
    int pad = 4 * sigma;
    char graph[2048];
    // Base colour, then a translucent black box grown by grow on each side, padded transparent and
    // blurred, placed down by drop; then the scaled screen and camera, each given its rounded mask
    // as alpha. The shadow lands at (96 - 8 - 76, 86 - 8 + 12 - 76) = (12, 14).
    std::snprintf(graph, sizeof graph,
                  "color=c=0x0d0d0f:s=1920x1080:r=30,format=bgra[base];"
                  "color=c=black@0.45:s=%dx%d:r=30,format=bgra,pad=%d:%d:%d:%d:color=black@0,gblur=sigma=%d[shadow];"
                  "[0:v]scale=%d:%d:flags=bilinear,format=bgra[s0];[2:v]format=gray[sm];[s0][sm]alphamerge[scr];"
                  "[1:v]scale=%d:%d:flags=bilinear,format=bgra[c0];[3:v]format=gray[am];[c0][am]alphamerge[cam];"
                  "[base][shadow]overlay=%d:%d:shortest=1[b1];[b1][scr]overlay=%d:%d:shortest=1[b2];"
                  "[b2][cam]overlay=%d:%d:shortest=1:format=rgb,format=bgra",
                  sw + 2 * grow, sh + 2 * grow, sw + 2 * grow + 2 * pad, sh + 2 * grow + 2 * pad, pad, pad, sigma, sw,
                  sh, aw, ah, sx - grow - pad, sy - grow + drop - pad, sx, sy, ax, ay);
    // Inputs loop without end (-stream_loop -1, -loop 1), so -frames:v alone stops the run after
    // this many frames.
    const int frames = 150;
    char command[4096];
    std::snprintf(command, sizeof command,
                  "ffmpeg -hide_banner -nostdin -benchmark -threads 2 -filter_threads 2 -filter_complex_threads 2 "
                  "-stream_loop -1 -f rawvideo -pix_fmt bgra -s %dx%d -r 30 -i '%s/screen.raw' "
                  "-stream_loop -1 -f rawvideo -pix_fmt bgra -s %dx%d -r 30 -i '%s/camera.raw' "
                  "-loop 1 -i '%s/screen-mask.png' -loop 1 -i '%s/avatar-mask.png' "
                  "-filter_complex '%s' -frames:v %d -f null - 2>&1",
                  screen->width(), screen->height(), d.c_str(), camera->width(), camera->height(), d.c_str(), d.c_str(),
                  d.c_str(), graph, frames);
    std::string out = run(command);
    std::smatch m;
    // -benchmark prints rtime=<seconds>s; 1.5 s over 150 frames would give 10 ms per frame. Unlike
    // the look+blur figure, the time spent reading inputs is not subtracted here.
    if (!std::regex_search(out, m, std::regex(R"(rtime=([0-9.]+)s)"))) {
        std::fprintf(stderr, "ffmpeg failed:\n%s\n", out.c_str());
        return -1;
    }
    return std::stod(m[1]) / frames * 1000;
}

// ffmpeg's per-frame wall time for the camera look with the background blur, less the time it
// takes to read the same inputs, or a negative value.
double ffmpegLookBlur(const PixelBufferRef& camera, const PixelBufferRef& mask, const std::string& look,
                      double intensity, double sigma) {
    QTemporaryDir dir;
    if (!dir.isValid()) return -1;
    std::string d = dir.path().toStdString();
    if (!writeRaw(d + "/camera.raw", *camera)) return -1;
    {
        // The mask goes out one byte per pixel, packed, for ffmpeg's gray rawvideo input.
        std::ofstream out(d + "/mask.raw", std::ios::binary);
        for (int y = 0; y < mask->height(); ++y)
            out.write(reinterpret_cast<const char*>(mask->data() + size_t(y) * size_t(mask->bytesPerRow())),
                      mask->width());
        // The cube data holds four values per entry; only the first three are written, as one "r g
        // b" line per entry after the LUT_3D_SIZE header.
        auto cube = FilterCatalog::generate(look);
        std::ofstream file(d + "/look.cube");
        file << "LUT_3D_SIZE " << cube->dimension << "\n";
        char line[96];
        for (size_t i = 0; i < cube->data.size(); i += 4) {
            std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", cube->data[i], cube->data[i + 1], cube->data[i + 2]);
            file << line;
        }
        // Both streams are checked only after every write, so a failure in either file makes the
        // comparison negative.
        if (!out || !file) return -1;
    }
    const int frames = 90;
    // Runs the command three times and keeps the smallest rtime in seconds; any run without an
    // rtime makes the whole result -1.
    auto timed = [&](const std::string& graph) {
        char command[4096];
        std::snprintf(command, sizeof command,
                      "ffmpeg -hide_banner -nostdin -benchmark -threads 2 -filter_threads 2 -filter_complex_threads 2 "
                      "-stream_loop -1 -f rawvideo -pix_fmt bgra -s %dx%d -r 30 -i '%s/camera.raw' "
                      "-stream_loop -1 -f rawvideo -pix_fmt gray -s %dx%d -r 30 -i '%s/mask.raw' "
                      "-filter_complex \"%s\" -frames:v %d -f null - 2>&1",
                      camera->width(), camera->height(), d.c_str(), mask->width(), mask->height(), d.c_str(),
                      graph.c_str(), frames);
        double best = -1;
        for (int i = 0; i < 3; ++i) {  // best of three: the machine may be busy
            std::string out = run(command);
            std::smatch m;
            if (!std::regex_search(out, m, std::regex(R"(rtime=([0-9.]+)s)"))) {
                std::fprintf(stderr, "ffmpeg failed:\n%s\n", out.c_str());
                return -1.0;
            }
            double t = std::stod(m[1]);
            best = best < 0 ? t : std::min(best, t);
        }
        return best;
    };
    char graph[2048];
    // The picture is converted to planar gbrp and split: one copy goes through the LUT, then is
    // blended over the original at the intensity. That result is split again, one copy blurred as
    // the background. The 256x144 mask is scaled up to camera size, and maskedmerge keeps the
    // picture where the mask is white and the blur elsewhere.
    std::snprintf(graph, sizeof graph,
                  "[0:v]format=gbrp,split[a][b];[a]lut3d=file='%s/look.cube':interp=trilinear[l];"
                  "[b][l]blend=all_mode=normal:all_opacity=%.3f,split[p][q];[q]gblur=sigma=%.3f[bg];"
                  "[1:v]scale=%d:%d:flags=bilinear,format=gbrp[m];[bg][p][m]maskedmerge,format=bgra",
                  d.c_str(), intensity, sigma, camera->width(), camera->height());
    // The second graph only passes both inputs through, so the difference leaves out reading and
    // looping the raw files; it is clamped to 1e-6 s so the figure stays positive.
    double work = timed(graph), reading = timed("[0:v]null;[1:v]nullsink");
    if (work < 0 || reading < 0) return -1;
    return std::max(work - reading, 1e-6) / frames * 1000;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // Camera scenes get the full-size camera; every other scene, and the ffmpeg pip, gets the
    // 1280x720 one.
    auto camera = testPicture(1920, 1080, 1);
    auto smallCamera = testPicture(1280, 720, 2);
    auto screen = testPicture(2560, 1440, 3);
    auto guest = testPicture(1280, 720, 4);
    // A filled ellipse centred at (128, 90) with radii 60 and 70 is white and the rest black:
    // (128, 90) gives 0 < 1, so 255; (200, 90) gives dx = 1.2, so 0.
    auto mask = PixelBuffer::create(PixelFormat::Gray8, 256, 144);
    for (int y = 0; y < 144; ++y)
        for (int x = 0; x < 256; ++x) {
            double dx = (x - 128) / 60.0, dy = (y - 90) / 70.0;
            mask->data()[y * mask->bytesPerRow() + x] = dx * dx + dy * dy < 1 ? 255 : 0;
        }

    std::vector<Scene> scenes;
    // Each scene starts from a default RenderConfig with only its kind set; the tweak then changes
    // what that scene needs.
    auto add = [&](std::string name, SceneKind kind, auto&& tweak) {
        Scene s{std::move(name), RenderConfig{}};
        s.config.scene = kind;
        tweak(s);
        scenes.push_back(std::move(s));
    };
    add("camera", SceneKind::camera, [](Scene&) {});
    add("screen windowed", SceneKind::screen, [](Scene& s) { s.config.screenLayer.fullscreen = false; });
    add("pip", SceneKind::pip, [](Scene& s) { s.config.screenLayer.fullscreen = false; });
    add("split", SceneKind::split, [](Scene&) {});
    add("grid 4 tiles", SceneKind::grid, [](Scene& s) { s.guests = 3; });
    add("callStage", SceneKind::callStage, [](Scene& s) { s.guests = 2; });
    add("camera look+blur", SceneKind::camera, [](Scene& s) {
        s.config.effects.filterID = "film";
        s.config.effects.filterIntensity = 0.5;
        s.config.effects.background = CameraEffects::Background::blur;
        s.mask = true;
    });

    std::printf("compositor, 1920x1080 programme, 2 workers, %d frames each:\n", kFrames);
    double worst = 0, pip = 0, lookBlur = 0;
    // QEV_BENCH_SCENE=name measures that scene alone (for profiling).
    QString only = qEnvironmentVariable("QEV_BENCH_SCENE");
    const Scene* lookBlurScene = nullptr;
    for (const Scene& s : scenes) {
        // With QEV_BENCH_SCENE set, every scene whose name differs is skipped, and the figures for
        // skipped scenes stay 0.
        if (!only.isEmpty() && only.toStdString() != s.name) continue;
        double ms = measure(s, s.config.scene == SceneKind::camera ? camera : smallCamera, screen, guest, mask);
        worst = std::max(worst, ms);
        if (s.name == "pip") pip = ms;
        // Pointing into scenes is sound here, because the vector is not changed after this loop.
        if (s.name == "camera look+blur") lookBlur = ms, lookBlurScene = &s;
    }
    // The ffmpeg pip runs only when every scene was measured.
    double ff = only.isEmpty() ? ffmpegPip(smallCamera, screen) : -1;
    double ffLook = -1;
    if (lookBlurScene) {
        const CameraEffects& e = lookBlurScene->config.effects;
        // The ffmpeg blur sigma scales with camera width against 1920 (factor 1 here) as 40 *
        // blurAmount + 6; a blurAmount of 0.5 would give 26.
        ffLook = ffmpegLookBlur(camera, mask, e.filterID, e.filterIntensity,
                                (camera->width() / 1920.0) * (40 * e.blurAmount + 6));
    }
    if (ff > 0) std::printf("  ffmpeg pip composite     %7.2f ms/frame\n", ff);
    if (ffLook > 0) std::printf("  ffmpeg look+blur         %7.2f ms/frame (less reading the inputs)\n", ffLook);
    // Zero or negative values, from a failed ffmpeg run or a skipped comparison, print as "nan";
    // anything else gets three decimals.
    auto figure = [](double v) {
        char text[32] = "nan";
        if (v > 0) std::snprintf(text, sizeof text, "%.3f", v);
        return std::string(text);
    };
    // The ratios are our per-frame time over ffmpeg's, so values below 1 mean the compositor was
    // faster; each is "nan" when its ffmpeg figure is missing.
    std::printf(
        "compositor: worst_scene_ms=%.2f pip_ms=%.2f ffmpeg_pip_ms=%s pip_vs_ffmpeg=%s lookblur_ms=%.2f "
        "ffmpeg_lookblur_ms=%s lookblur_vs_ffmpeg=%s\n",
        worst, pip, figure(ff).c_str(), ff > 0 ? figure(pip / ff).c_str() : "nan", lookBlur, figure(ffLook).c_str(),
        ffLook > 0 ? figure(lookBlur / ffLook).c_str() : "nan");
    return 0;
}
