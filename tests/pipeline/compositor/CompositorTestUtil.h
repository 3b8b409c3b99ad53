/*
 * Builds the inputs and captures the outputs of the compositor tests. Pictures and masks are
 * filled pixel by pixel from a callback and wrapped as video samples to feed a Compositor. Frames
 * records what the compositor's frame callback delivers, under a mutex, so it must be attached
 * before the first tick or earlier frames are lost. expectRect and hd compare the normalised
 * rectangles the compositor reports with pixel geometry on a 1920 x 1080 frame.
 */
#pragma once

#include "pipeline/compositor/Compositor.h"
#include "pipeline/image/ImageTestUtil.h"
#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace qev::test {

// Px holds channels in memory order B, G, R, A, so rgb reverses its arguments and makes alpha
// opaque: rgb(255, 0, 0) is {0, 0, 255, 255}.
inline Px rgb(int r, int g, int b) { return {b, g, r, 255}; }
// The synthetic camera's colour in the layout and tile tests.
inline const Px kCam = rgb(255, 0, 0);

// A BGRA picture whose pixel (x, y) is paint(x, y).
inline PixelBufferRef picture(int w, int h, const std::function<Px(int, int)>& paint) {
    auto b = PixelBuffer::create(PixelFormat::BGRA, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Px p = paint(x, y);
            // Rows are reached through bytesPerRow, which can be larger than w * 4 when rows are
            // padded; each pixel takes 4 bytes.
            uint8_t* d = b->data() + y * b->bytesPerRow() + x * 4;
            // Byte c gets Px channel c, so the stored order is Px's own B, G, R, A.
            for (int c = 0; c < 4; ++c) d[c] = uint8_t(p[size_t(c)]);
        }
    return b;
}

inline PixelBufferRef solid(int w, int h, Px p) { return bgra(w, h, p); }

// One byte per pixel; value's result is cast to uint8_t, so results outside 0..255 wrap.
inline PixelBufferRef maskOf(int w, int h, const std::function<int(int, int)>& value) {
    auto b = PixelBuffer::create(PixelFormat::Gray8, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b->data()[y * b->bytesPerRow() + x] = uint8_t(value(x, y));
    return b;
}

inline VideoSampleRef sampleOf(const PixelBufferRef& pixels) {
    // Every test sample is stamped at time 0 and lasts one thirtieth of a second.
    return VideoSample::make(pixels, MediaTime(0, 30), MediaTime(1, 30));
}

// Everything the frame callback delivered.
struct Frames {
    struct Frame {
        VideoSampleRef sample;
        QSize size;
        Compositor::OverlayRects overlays;
        Compositor::TileRects tiles;
    };
    std::mutex lock;
    std::vector<Frame> frames;

    // The lock is taken because the callback may run on the compositor's render thread while the
    // test reads the frames.
    void attach(Compositor& c) {
        c.setOnFrame([this](const VideoSampleRef& s, QSize size, const Compositor::OverlayRects& o,
                            const Compositor::TileRects& t) {
            std::lock_guard g(lock);
            frames.push_back({s, size, o, t});
        });
    }
    size_t count() {
        std::lock_guard g(lock);
        return frames.size();
    }
    // There must be at least one recorded frame, because back() on an empty vector is undefined;
    // tests check count() first.
    Frame last() {
        std::lock_guard g(lock);
        return frames.back();
    }
    const PixelBuffer& pixels() { return *last().sample->pixelBuffer(); }
};

// The default tolerance is in normalised units: 1e-4 of 1920 is about 0.19 pixels.
inline void expectRect(const QRectF& actual, const QRectF& expected, double tol = 1e-4) {
    EXPECT_NEAR(actual.x(), expected.x(), tol) << "x";
    EXPECT_NEAR(actual.y(), expected.y(), tol) << "y";
    EXPECT_NEAR(actual.width(), expected.width(), tol) << "width";
    EXPECT_NEAR(actual.height(), expected.height(), tol) << "height";
}

// A pixel rectangle of a 1920 x 1080 frame as normalised coordinates.
inline QRectF hd(double x, double y, double w, double h) { return QRectF(x / 1920, y / 1080, w / 1920, h / 1080); }

}  // namespace qev::test
