/*
 * Turns each screen frame's geometry into a crop rectangle in frame pixels, remembering the last
 * crop so a crop is reported only when it changes. Window capture scales the window's content
 * rectangle into the frame, and it may ask for a larger stream once the window outgrows it.
 * Application capture polls a window list, unites the tracked process's layer-0 windows and maps
 * them from display points into pixels. reset() starts a display capture, clearing the tracked
 * process and last crop, and configure() supplies the mode and stream configuration the steps
 * read.
 */
#include "pipeline/screen/ScreenCropper.h"

#include "settings/NetLog.h"

#include <charconv>
#include <cmath>

namespace qev {

namespace {

// A crop this small is a window in transition (minimised, unmapped), not something to show.
constexpr double kMinimumCropSide = 10;
// Windows this small (points) are tooltips and popups that do not decide the crop.
constexpr double kMinimumCropWindowSide = 50;
// Application crops re-read the window list only after more than 0.05 s has passed, at most about
// twenty times a second.
constexpr double kCropCheckInterval = 0.05;
constexpr double kGrowInterval = 1.0;
// The window counts as filling the frame when it misses by no more than this (pixels).
constexpr double kFillSlack = 2;

// Empty, or either side 10 pixels or less: a 10x400 crop counts as too small.
bool tooSmall(const QRectF& r) {
    return r.isEmpty() || r.width() <= kMinimumCropSide || r.height() <= kMinimumCropSide;
}

}  // namespace

// 1080.6 rounds to 1081 and becomes 1080; a negative value becomes 0.
int ScreenStreamConfig::evenDimension(double pixels) {
    long v = std::lround(pixels);
    if (v < 0) v = 0;
    return int(v & ~1L);
}

// 29.97 truncates to 29 and 120 is capped at 60. A value of 0.5 or NaN gives 1, since the negated
// comparison is also true for NaN.
int ScreenStreamConfig::framesPerSecond(double fps) {
    // A stored rate of 0 (or nonsense) must not become a zero interval.
    if (!(fps >= 1)) return 1;
    if (fps >= 60) return 60;
    return int(std::trunc(fps));
}

ScreenStreamConfig ScreenStreamConfig::make(QSizeF captureSize, double fps, bool systemAudio) {
    ScreenStreamConfig c;
    c.width = evenDimension(captureSize.width());
    c.height = evenDimension(captureSize.height());
    c.minimumFrameInterval = MediaTime(1, framesPerSecond(fps));
    c.capturesAudio = systemAudio;
    return c;
}

// (0.4, 0.6, 10.2, 5.0) has right 10.6 and bottom 5.6, so it becomes (0, 0, 11, 6).
QRectF ScreenCropper::integral(const QRectF& r) {
    double x0 = std::floor(r.left()), y0 = std::floor(r.top());
    double x1 = std::ceil(r.right()), y1 = std::ceil(r.bottom());
    return QRectF(x0, y0, x1 - x0, y1 - y0);
}

bool ScreenCropper::reset(const QRectF& displayFrame, double scale) {
    trackedPID_.reset();
    trackedDisplayFrame_ = displayFrame;
    trackedScale_ = scale;
    bool had = lastCrop_.has_value();
    lastCrop_.reset();
    return had;
}

void ScreenCropper::configure(bool windowMode, const ScreenStreamConfig& config, double now) {
    windowMode_ = windowMode;
    streamConfig_ = config;
    lastConfigUpdate_ = now;
}

// Content (10.3, 20, 800, 600) at scale 2 becomes (20.6, 40, 1600, 1200) in pixels. integral
// widens it to (20, 40, 1601, 1200), and clipping to a 1920x1080 frame gives (20, 40, 1601, 1040).
ScreenCropper::Decision ScreenCropper::windowStep(std::optional<QRectF> content, std::optional<double> scale,
                                                  int frameWidth, int frameHeight, bool streamRunning, double now) {
    Decision d;
    if (!content || !scale || !content->isValid()) return d;
    const QRectF& c = *content;
    const double s = *scale;
    const double W = frameWidth, H = frameHeight;

    QRectF crop = integral(QRectF(c.x() * s, c.y() * s, c.width() * s, c.height() * s)).intersected(QRectF(0, 0, W, H));
    if (tooSmall(crop)) return d;

    // A crop that fills the frame within kFillSlack is reported as none. lastCrop_ still records
    // the rectangle, so the same geometry on the next frame reports nothing.
    if (!lastCrop_ || *lastCrop_ != crop) {
        lastCrop_ = crop;
        NetLog::write("window crop: content " + formatLogRect(c) + " scale " + formatLogNumber(s) + " frame " +
                      formatLogSize(W, H) + " → " + formatLogRect(crop));
        d.reportCrop = true;
        if (crop.width() >= W - kFillSlack && crop.height() >= H - kFillSlack) {
            d.crop.reset();
        } else {
            d.crop = crop;
        }
    }

    // A window dragged larger than the stream makes the stream follow, at most once a second.
    // Shrinking never makes the stream smaller by itself.
    if (streamConfig_ && streamRunning) {
        // Growth compares the unclipped window size with the frame. 1925x1080 in a 1920x1080 frame
        // exceeds it by 5, which is over 2, so after more than a second since configure or the
        // last growth it asks for a 1924x1080 stream.
        long w = std::lround(c.width() * s), h = std::lround(c.height() * s);
        if ((w > W + kFillSlack || h > H + kFillSlack) && now - lastConfigUpdate_ > kGrowInterval) {
            lastConfigUpdate_ = now;
            streamConfig_->width = ScreenStreamConfig::evenDimension(double(w));
            streamConfig_->height = ScreenStreamConfig::evenDimension(double(h));
            NetLog::write("window grew → stream " + std::to_string(streamConfig_->width) + "×" +
                          std::to_string(streamConfig_->height));
            d.grownConfig = streamConfig_;
        }
    }
    return d;
}

ScreenCropper::Decision ScreenCropper::appStep(double now,
                                               const std::function<std::vector<CropWindow>()>& readWindows) {
    Decision d;
    // Nothing happens until a process is tracked, and the interval counts from the last time the
    // list was read.
    if (!trackedPID_) return d;
    if (now - lastCropCheck_ <= kCropCheckInterval) return d;
    lastCropCheck_ = now;

    std::optional<QRectF> u;
    // Only layer-0 windows of the tracked process with both sides over 50 points count. Their
    // union is clipped to the tracked display afterwards.
    for (const auto& w : readWindows()) {
        if (w.processID != *trackedPID_ || w.layer != 0) continue;
        if (!(w.bounds.width() > kMinimumCropWindowSide && w.bounds.height() > kMinimumCropWindowSide)) continue;
        u = u ? u->united(w.bounds) : w.bounds;
    }
    if (!u) return d;

    QRectF t = u->intersected(trackedDisplayFrame_);
    if (tooSmall(t)) return d;

    const double sc = trackedScale_;
    // Converts global points into pixels relative to the display's origin. Unlike window mode, the
    // result is not clipped to any frame and is always reported as a rectangle, even when it
    // covers the whole display.
    QRectF crop = integral(QRectF((t.x() - trackedDisplayFrame_.x()) * sc, (t.y() - trackedDisplayFrame_.y()) * sc,
                                  t.width() * sc, t.height() * sc));
    if (!lastCrop_ || *lastCrop_ != crop) {
        lastCrop_ = crop;
        NetLog::write("screen crop: windows " + formatLogRect(t) + " display " + formatLogRect(trackedDisplayFrame_) +
                      " scale " + formatLogNumber(sc) + " → " + formatLogRect(crop));
        d.reportCrop = true;
        d.crop = crop;
    }
    return d;
}

// to_chars writes the shortest text that reads back exactly. Whole numbers get ".0" appended (2
// becomes "2.0"), while text already holding a point, an exponent or an "n" (as in inf or nan) is
// left as it is.
std::string formatLogNumber(double value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string formatLogRect(const QRectF& r) {
    return "(" + formatLogNumber(r.x()) + ", " + formatLogNumber(r.y()) + ", " + formatLogNumber(r.width()) + ", " +
           formatLogNumber(r.height()) + ")";
}

std::string formatLogSize(double width, double height) {
    return "(" + formatLogNumber(width) + ", " + formatLogNumber(height) + ")";
}

}  // namespace qev
