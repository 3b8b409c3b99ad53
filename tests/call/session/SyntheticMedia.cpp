/*
 * Makes synthetic test media and measures a tone: one-colour opaque BGRA pictures, 48 kHz mono
 * float sine samples stamped with their media time, and a frequency estimate for a 24 kHz 16-bit
 * signal. The functions share no state.
 */
#include "SyntheticMedia.h"

#include "platform/MediaTime.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qev::test {

PixelBufferRef solidPicture(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
    auto picture = PixelBuffer::create(PixelFormat::BGRA, width, height);
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by the buffer's own bytesPerRow, which may be wider than 4 × width.
        uint8_t* row = picture->data() + size_t(y) * size_t(picture->bytesPerRow());
        for (int x = 0; x < width; ++x) {
            row[4 * x] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return picture;
}

AudioSampleRef toneSample(double frequency, int64_t start, int frames) {
    std::vector<float> pcm(size_t(frames), 0.f);
    for (int i = 0; i < frames; ++i)
        pcm[size_t(i)] = 0.3f * float(std::sin(2 * std::numbers::pi * frequency * double(start + i) / 48000.0));
    std::vector<uint8_t> bytes(pcm.size() * sizeof(float));
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    AudioFormat format;
    format.sampleRate = 48000;
    format.channels = 1;
    return AudioSample::make(format, std::move(bytes), MediaTime::fromSeconds(double(start) / 48000.0, 48000));
}

double toneFrequency(const std::vector<int16_t>& samples) {
    // Measured in 50 ms windows that hold sound throughout (the mix is silence until the first
    // packet plays, and may pause while the network catches up); the median window counts.
    constexpr size_t kWindow = 1200;
    std::vector<double> estimates;
    for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
        int quietRun = 0;
        bool gap = false;
        for (size_t i = at; i < at + kWindow && !gap; ++i) {
            // A window is dropped once more than 24 samples in a row (1 ms at 24 kHz) sit below 64
            // in magnitude.
            quietRun = std::abs(int(samples[i])) < 64 ? quietRun + 1 : 0;
            gap = quietRun > 24;
        }
        if (gap) continue;
        int64_t firstCrossing = -1;
        int64_t lastCrossing = -1;
        int crossings = 0;
        for (size_t i = at + 1; i < at + kWindow; ++i) {
            if (samples[i - 1] < 0 && samples[i] >= 0) {
                if (firstCrossing < 0) firstCrossing = int64_t(i);
                lastCrossing = int64_t(i);
                ++crossings;
            }
        }
        // The span between the first and last crossing holds `crossings - 1` periods; at 440 Hz,
        // 22 crossings over about 1145 samples give 21 × 24000 / 1145 ≈ 440.
        if (crossings >= 2) estimates.push_back(double(crossings - 1) * 24000.0 / double(lastCrossing - firstCrossing));
    }
    // Fewer than three clean windows (150 ms of sound) reads as silence.
    if (estimates.size() < 3) return 0;
    std::sort(estimates.begin(), estimates.end());
    return estimates[estimates.size() / 2];
}

}  // namespace qev::test
