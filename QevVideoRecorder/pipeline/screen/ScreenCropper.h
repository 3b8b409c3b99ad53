#pragma once

#include "platform/MediaTime.h"

#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// How a screen stream is set up. Dimensions are always even.
struct ScreenStreamConfig {
    int width = 0;
    int height = 0;
    MediaTime minimumFrameInterval;
    bool showsCursor = true;
    int queueDepth = 6;
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = true;  // a wish: a sink monitor cannot honour it
    int sampleRate = 48000;
    int channelCount = 2;

    // `captureSize` in pixels; `fps` is truncated to whole frames and kept within 1...60.
    static ScreenStreamConfig make(QSizeF captureSize, double fps, bool systemAudio);
    // Rounded half away from zero, then its lowest bit cleared (1081 becomes 1080).
    static int evenDimension(double pixels);
    // Whole frames per second behind the minimum frame interval.
    static int framesPerSecond(double fps);
};

// One window as the window list reports it for cropping (points, global coordinates).
struct CropWindow {
    int32_t processID = 0;
    int layer = 0;
    QRectF bounds;
};

// The crop state of a screen stream and the two crop steps that run before each frame is
// handed on. Confined to the stream's sample queue; times are host-clock seconds.
class ScreenCropper {
public:
    static constexpr double kDistantPast = -std::numeric_limits<double>::infinity();

    // What a step decided. `reportCrop` asks for the crop callback with `crop` (none: the
    // whole frame); `grownConfig` asks the stream to apply that configuration.
    struct Decision {
        bool reportCrop = false;
        std::optional<QRectF> crop;
        std::optional<ScreenStreamConfig> grownConfig;
    };

    // A new capture of a display at `displayFrame` (points) and `scale` (pixels per point).
    // True when a crop had been reported, which the caller withdraws with a crop of none.
    bool reset(const QRectF& displayFrame, double scale);
    void setTrackedPID(std::optional<int32_t> pid) { trackedPID_ = pid; }
    std::optional<int32_t> trackedPID() const { return trackedPID_; }
    void configure(bool windowMode, const ScreenStreamConfig& config, double now);
    bool windowMode() const { return windowMode_; }
    const std::optional<ScreenStreamConfig>& streamConfig() const { return streamConfig_; }
    const std::optional<QRectF>& lastCrop() const { return lastCrop_; }

    // Window capture: `content` (points) and `scale` describe where the window lies in a
    // frame of `frameWidth` x `frameHeight` pixels. `streamRunning` allows the stream to grow.
    Decision windowStep(std::optional<QRectF> content, std::optional<double> scale, int frameWidth, int frameHeight,
                        bool streamRunning, double now);
    // Application capture: crops to the union of the tracked application's windows, reading
    // the window list at most every 0.05 s.
    Decision appStep(double now, const std::function<std::vector<CropWindow>()>& readWindows);

    // The smallest rectangle of whole numbers containing `r`.
    static QRectF integral(const QRectF& r);

private:
    bool windowMode_ = false;
    std::optional<ScreenStreamConfig> streamConfig_;
    double lastConfigUpdate_ = kDistantPast;
    std::optional<int32_t> trackedPID_;
    QRectF trackedDisplayFrame_;
    double trackedScale_ = 2.0;
    double lastCropCheck_ = kDistantPast;
    std::optional<QRectF> lastCrop_;
};

// Numbers, rectangles and sizes as the diagnostic log writes them: "2.0", "(0.0, 0.0, 10.0, 5.5)".
std::string formatLogNumber(double value);
std::string formatLogRect(const QRectF& rect);
std::string formatLogSize(double width, double height);

}  // namespace qev
