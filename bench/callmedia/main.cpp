// Call video codec timing at the call size: a 1920x1080 programme frame fitted and encoded
// into 1280x720 H.264, then decoded back to BGRA. Frames are handled one at a time, as a call
// sends them; the figures are medians over the run (p95 printed beside them).
#include "../Percentile.h"
#include "pipeline/callmedia/CallVideoDecoder.h"
#include "pipeline/callmedia/CallVideoEncoder.h"
#include "platform/HostClock.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

using namespace qev;

namespace {

// Draws one 1920x1080 BGRA frame from `step`: gradients that shift with the step, plus a 400x400
// box that moves 12 px right per step, so consecutive frames differ. For example, step 5 puts the
// box at x 260..659 and y 300..699.
PixelBufferRef programmeFrame(int step) {
    auto p = PixelBuffer::create(PixelFormat::BGRA, 1920, 1080);
    for (int y = 0; y < 1080; ++y) {
        uint8_t* row = p->data() + size_t(y) * p->bytesPerRow();
        for (int x = 0; x < 1920; ++x) {
            const bool box = x >= 200 + step * 12 && x < 600 + step * 12 && y >= 300 && y < 700;
            row[4 * x + 0] = box ? 30 : uint8_t((x + step * 3) * 255 / 1920);
            row[4 * x + 1] = box ? 200 : uint8_t(y * 255 / 1080);
            row[4 * x + 2] = box ? 230 : uint8_t((x ^ y) & 0x3f);
            row[4 * x + 3] = 255;
        }
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument sets the frame count, raised to at least 10. A non-numeric argument gives
    // 0 from atoi, so 10 is used; without an argument the count is 300.
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    std::vector<PixelBufferRef> inputs;
    // Thirty distinct frames are drawn before timing starts and reused in turn, so the drawing is
    // never measured.
    for (int i = 0; i < 30; ++i) inputs.push_back(programmeFrame(i));

    CallVideoEncoder encoder(1280, 720, 1'800'000, 30);
    if (!encoder.isValid()) {
        std::fprintf(stderr, "callmedia: no H.264 encoder\n");
        return 1;
    }
    std::mutex mutex;
    std::condition_variable ready;
    // Holds at most one encoded frame passed from the encoder's callback to the loop. The mutex
    // and condition variable guard it, together with the parameter sets and `encodedAt`.
    std::optional<std::pair<std::vector<uint8_t>, MediaHeader>> out;
    std::vector<uint8_t> sps, pps;
    double encodedAt = 0;
    encoder.onParameterSets = [&](int, int, std::vector<uint8_t> s, std::vector<uint8_t> p) {
        std::lock_guard lock(mutex);
        sps = std::move(s);
        pps = std::move(p);
    };
    encoder.onFrame = [&](std::vector<uint8_t> bytes, MediaHeader header) {
        std::lock_guard lock(mutex);
        // Stamped inside the callback, so the encode figure runs from the `encode()` call until
        // its output arrives.
        encodedAt = HostClock::nowSeconds();
        out.emplace(std::move(bytes), header);
        ready.notify_one();
    };
    CallVideoDecoder decoder;
    double decodedAt = 0;
    int pictures = 0;
    decoder.onFrame = [&](PixelBufferRef, double) {
        decodedAt = HostClock::nowSeconds();
        ++pictures;
    };

    std::vector<double> encodeMs, decodeMs, delayMs;
    size_t bytes = 0;
    bool haveSets = false;
    for (int i = 0; i < frames; ++i) {
        const double start = HostClock::nowSeconds();
        // The timestamp is the frame index at 30 fps, so frame 45 is stamped 1.5 s.
        encoder.encode(inputs[size_t(i) % inputs.size()], i / 30.0);
        std::unique_lock lock(mutex);
        // Waits up to 5 s for this frame's output, which keeps one frame in flight at a time. A
        // timeout ends the run with status 1.
        if (!ready.wait_for(lock, std::chrono::seconds(5), [&] { return out.has_value(); })) {
            std::fprintf(stderr, "callmedia: frame %d was not encoded\n", i);
            return 1;
        }
        auto [frame, header] = std::move(*out);
        out.reset();
        // The decoder is given the parameter sets once. If `setParameterSets` fails, `haveSets`
        // stays false and the next frame tries again.
        if (!haveSets && !sps.empty()) haveSets = decoder.setParameterSets(1280, 720, sps, pps);
        lock.unlock();
        bytes += frame.size();
        const double beforeDecode = HostClock::nowSeconds();
        const int before = pictures;
        decoder.decode(frame, header);
        // `pictures` is compared around `decode()`; a frame that yielded no picture is left out of
        // every figure.
        if (pictures == before) continue;
        // The first frames warm caches and threads; they are not counted.
        if (i < 10) continue;
        encodeMs.push_back((encodedAt - start) * 1000);
        decodeMs.push_back((decodedAt - beforeDecode) * 1000);
        delayMs.push_back((decodedAt - start) * 1000);
    }
    // The printed count adds back the 10 warm-up frames. The bitrate scales the average frame size
    // to 30 fps: 300 frames totalling 2,250,000 bytes give 1800 kbit/s.
    std::printf("frames %zu of %d decoded, %.0f kbit/s at 30 fps\n", decodeMs.size() + 10, frames,
                double(bytes) * 8 * 30 / frames / 1000);
    std::printf("encode  median %.2f ms  p95 %.2f ms (fit 1920x1080 -> 1280x720 + libx264)\n",
                bench::percentile(encodeMs, 0.5), bench::percentile(encodeMs, 0.95));
    std::printf("decode  median %.2f ms  p95 %.2f ms (h264 + BGRA)\n", bench::percentile(decodeMs, 0.5),
                bench::percentile(decodeMs, 0.95));
    std::printf("delay   median %.2f ms  p95 %.2f ms (encode() to decoded picture)\n", bench::percentile(delayMs, 0.5),
                bench::percentile(delayMs, 0.95));
    std::printf("callmedia: encode_ms=%.2f decode_ms=%.2f delay_ms=%.2f\n", bench::percentile(encodeMs, 0.5),
                bench::percentile(decodeMs, 0.5), bench::percentile(delayMs, 0.5));
    return 0;
}
