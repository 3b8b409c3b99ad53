// Per-frame cost of person segmentation on one core: the model alone for both models, and
// the whole way from submitting a 1920x1080 camera frame to receiving its mask (scaling,
// inference, mask conversion, the queue hop). Ends with
// "segmenter: infer_ms=... total_ms=..." for the landscape model (kernels_infer_ms: the same model
// on our own kernels instead of XNNPACK); the goal is a total of
// at most 8 ms, so that masks at 30 fps cost less than a quarter of a core.

#include "pipeline/segmentation/Interpreter.h"
#include "pipeline/segmentation/PersonSegmenter.h"
#include "pipeline/segmentation/SegmentationRequest.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

using namespace qev;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmup = 10;
constexpr int kRuns = 200;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double inferenceMs(const std::filesystem::path& file, nn::Interpreter::Engine engine) {
    nn::Interpreter interpreter(nn::readWholeFile(file), engine);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> unit(0.f, 1.f);
    float* input = interpreter.input();
    for (size_t i = 0; i < interpreter.inputShape().count(); ++i) input[i] = unit(random);
    std::vector<double> times;
    for (int i = 0; i < kWarmup + kRuns; ++i) {
        const auto start = Clock::now();
        interpreter.run();
        if (i >= kWarmup) times.push_back(ms(Clock::now() - start));
    }
    return median(times);
}

PixelBufferRef cameraFrame(int width, int height) {
    // A smooth colour pattern with some texture, like a camera picture.
    PixelBufferRef frame = PixelBuffer::create(PixelFormat::BGRA, width, height);
    std::mt19937 random(2);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->data() + size_t(y) * frame->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x] = uint8_t(x * 255 / width);
            row[4 * x + 1] = uint8_t(y * 255 / height);
            row[4 * x + 2] = uint8_t(128 + (random() % 32));
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

}  // namespace

int main() {
    // One core: the segmenter's queue thread inherits this.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);

    const auto folder = SelfieSegmentationRequest::installedModelFolder();
    std::printf("models: %s\n", folder.c_str());
    double landscapeInfer = 0, squareInfer = 0, landscapeKernels = 0, squareKernels = 0;
    try {
        using Engine = nn::Interpreter::Engine;
        landscapeInfer = inferenceMs(folder / SelfieSegmentationRequest::kLandscapeModel, Engine::Fastest);
        squareInfer = inferenceMs(folder / SelfieSegmentationRequest::kSquareModel, Engine::Fastest);
        landscapeKernels = inferenceMs(folder / SelfieSegmentationRequest::kLandscapeModel, Engine::Kernels);
        squareKernels = inferenceMs(folder / SelfieSegmentationRequest::kSquareModel, Engine::Kernels);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "segmenter: cannot load the models (%s); run tools/install-models\n", error.what());
        return 1;
    }
    std::printf("inference, landscape 256x144: %.3f ms (median of %d)\n", landscapeInfer, kRuns);
    std::printf("inference, square 256x256:    %.3f ms (median of %d)\n", squareInfer, kRuns);
    std::printf("own kernels only: landscape %.3f ms, square %.3f ms\n", landscapeKernels, squareKernels);
    // The editor's face detector runs on the same interpreter (its concatenations on our kernels).
    const auto face = folder / "face_detection_short_range.tflite";
    if (std::filesystem::exists(face))
        std::printf("inference, face 128x128: %.3f ms, own kernels only %.3f ms\n",
                    inferenceMs(face, nn::Interpreter::Engine::Fastest),
                    inferenceMs(face, nn::Interpreter::Engine::Kernels));

    auto segmenter = PersonSegmenter::create(std::make_shared<SelfieSegmentationRequest>(folder));
    std::mutex mutex;
    std::condition_variable delivered;
    int masks = 0;
    segmenter->setOnMask([&](const PixelBufferRef&) {
        std::lock_guard lock(mutex);
        ++masks;
        delivered.notify_all();
    });
    const PixelBufferRef frame = cameraFrame(1920, 1080);
    std::vector<double> totals;
    for (int i = 0; i < kWarmup + kRuns; ++i) {
        // Wait for the segmenter to be idle so that no frame is dropped.
        while (segmenter->busy()) std::this_thread::yield();
        const auto start = Clock::now();
        segmenter->submit(frame);
        std::unique_lock lock(mutex);
        if (!delivered.wait_for(lock, std::chrono::seconds(10), [&] { return masks == i + 1; })) {
            std::fprintf(stderr, "segmenter: no mask for frame %d\n", i);
            return 1;
        }
        if (i >= kWarmup) totals.push_back(ms(Clock::now() - start));
    }
    const double total = median(totals);
    std::printf("submit to mask, 1920x1080 BGRA frame: %.3f ms (median of %d)\n", total, kRuns);
    std::printf("segmenter: infer_ms=%.2f total_ms=%.2f square_infer_ms=%.2f kernels_infer_ms=%.2f goal_ratio=%.2f\n",
                landscapeInfer, total, squareInfer, landscapeKernels, total / 8.0);
    return 0;
}
