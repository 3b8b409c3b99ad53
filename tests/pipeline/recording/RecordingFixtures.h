#pragma once

#include "pipeline/recording/FinishGroup.h"
#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"
#include "support/TestSupport.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace qev::test {

// A BGRA picture of one colour.
inline PixelBufferRef solidPicture(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    auto pixels = PixelBuffer::create(PixelFormat::BGRA, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels->data() + size_t(y) * size_t(pixels->bytesPerRow());
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return pixels;
}

inline SampleRef frameAt(const PixelBufferRef& pixels, const MediaTime& time, double fps = 30) {
    return VideoSample::make(pixels, {{MediaTime(1000, int32_t(fps * 1000)), time, MediaTime::invalid()}});
}

// `frames` frames of float PCM, every sample `value`.
inline SampleRef floatAudioAt(double rate, int channels, int frames, float value, const MediaTime& time) {
    std::vector<uint8_t> bytes(size_t(frames) * size_t(channels) * 4);
    for (size_t i = 0; i < bytes.size() / 4; ++i) std::memcpy(bytes.data() + 4 * i, &value, 4);
    return AudioSample::make(AudioFormat{rate, channels, SampleFormat::Float32, true}, std::move(bytes), time);
}

// Waits (pumping Qt events) until every file that entered the group has closed.
inline bool waitForGroup(const std::shared_ptr<FinishGroup>& group) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    group->notify([done] { *done = true; });
    return waitUntil([&] { return done->load(); }, std::chrono::seconds(60));
}

}  // namespace qev::test
