#pragma once

#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"

#include "ui/kit/KitTestSupport.h"

#include "pipeline/capture/SyntheticCamera.h"
#include "studio/Studio.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <ostream>

namespace qev::test {

// A BGRA frame split into four coloured quadrants: top-left, top-right, bottom-left, bottom-right.
inline VideoSampleRef quadrantFrame(int width, int height, const QColor (&colors)[4], int64_t index = 0) {
    PixelBufferRef pixels = PixelBuffer::create(PixelFormat::BGRA, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels->data() + size_t(y) * size_t(pixels->bytesPerRow());
        for (int x = 0; x < width; ++x) {
            const QColor& c = colors[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            row[4 * x + 0] = uint8_t(c.blue());
            row[4 * x + 1] = uint8_t(c.green());
            row[4 * x + 2] = uint8_t(c.red());
            row[4 * x + 3] = 255;
        }
    }
    return VideoSample::make(pixels, MediaTime(index, 30), MediaTime(1, 30));
}

// A studio on the synthetic camera for the application's tests: no device observation, and
// the access questions answered at once with `camera` / `mic`. Make it after IsolatedPaths,
// so its user defaults and recordings land in the test's folder.
inline Studio::Options syntheticStudio(bool camera = true, bool mic = true,
                                       std::shared_ptr<SyntheticCamera> backend = std::make_shared<SyntheticCamera>()) {
    Studio::Options options;
    options.cameras = std::move(backend);
    options.observeDevices = false;
    options.calibrateEncoders = false;  // a second of encoding per studio; its own test covers it
    options.requestAccess = [camera, mic](Studio::CaptureMedia media, std::function<void(bool)> answer) {
        const bool granted = media == Studio::CaptureMedia::video ? camera : mic;
        std::thread([answer, granted] { answer(granted); }).detach();
    };
    options.launchNewInstance = [] { return true; };
    options.terminate = [] {};
    return options;
}

}  // namespace qev::test
