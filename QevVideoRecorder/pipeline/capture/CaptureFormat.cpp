/*
 * Turns a device's raw format list into the studio's camera modes and derives the labels, rate
 * choices and frame durations shown and requested for each mode. captureFormats filters and merges
 * formats into one CaptureFormat per picture size and keeps the DeviceFormat that activates it.
 * frameDuration later maps a chosen rate back onto that format's own duration where it can.
 */
#include "CaptureFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace qev {

// std::to_chars ignores the process locale. A value whose fixed notation needs more than 64
// characters, such as 1e70, fails with value_too_large and comes back as "?".
std::string formatDecimal(double value, int decimals) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) return "?";
    return std::string(text, result.ptr);
}

std::string CaptureFormat::id() const { return std::to_string(width) + "x" + std::to_string(height); }

// Each rate gets half a frame of slack at both ends. For example, minFPS 5 and maxFPS 29.97 give
// {24, 30}, because 30 <= 30.47.
std::vector<double> CaptureFormat::supportedFPS() const {
    std::vector<double> rates;
    for (double r : {24.0, 30.0, 60.0}) {
        if (minFPS - 0.5 <= r && r <= maxFPS + 0.5) rates.push_back(r);
    }
    return rates;
}

MediaTime CaptureFormat::frameDuration(double fps) const {
    double r = fps;
    if (r < minFPS) r = minFPS;
    if (r > maxFPS) r = maxFPS;
    // At the fastest rate the device's stored duration is used instead of a rounded 1/n. It comes
    // from the first range whose maximum reaches within half a frame of maxFPS and whose duration
    // is numeric. With no format, or no such range, the rounding path below applies.
    if (r >= maxFPS - 0.5 && format) {
        for (const auto& range : format->frameRateRanges) {
            if (range.maxFrameRate >= maxFPS - 0.5 && range.minFrameDuration.isNumeric()) return range.minFrameDuration;
        }
    }
    // A device that reports a rate below half a frame per second (or none at all) would
    // give a zero timescale: one frame per second is the slowest duration handed out.
    double rounded = std::round(r);  // halves away from zero
    // Worked cases: 29.97 rounds to 30 and gives 1/30; 0.3 rounds to 0, so n stays 1 and the
    // result is 1/1; NaN is not finite and also gives 1/1.
    int32_t n = 1;
    if (std::isfinite(rounded) && rounded >= 1)
        n = int32_t(std::min(rounded, double(std::numeric_limits<int32_t>::max())));
    return MediaTime(1, n);
}

// Each named ratio has a tolerance of 0.05, so 1366x768 (1.778) is "16:9". 2560x1080 is "2.37:1".
// A height of 0 gives a ratio of 0 and "0.00:1".
std::string CaptureFormat::aspectLabel() const {
    double a = height != 0 ? double(width) / double(height) : 0;
    if (std::abs(a - 16.0 / 9.0) < 0.05) return "16:9";
    if (std::abs(a - 4.0 / 3.0) < 0.05) return "4:3";
    if (std::abs(a - 1.0) < 0.05) return "1:1";
    return formatDecimal(a, 2) + ":1";
}

// The thresholds sit one below the standard heights, so 1080 is "1080p", 1200 is also "1080p", and
// 600 is "600p".
std::string CaptureFormat::tierLabel() const {
    if (height > 2159) return "4K";
    if (height > 1439) return "1440p";
    if (height > 1079) return "1080p";
    if (height > 719) return "720p";
    return std::to_string(height) + "p";
}

std::vector<CaptureFormat> captureFormats(const std::vector<DeviceFormatRef>& formats) {
    std::vector<CaptureFormat> list;
    for (const auto& format : formats) {
        if (!format || format->mediaType != DeviceFormat::MediaType::Video) continue;
        const int w = format->width, h = format->height;
        // Only landscape video at least 640 wide is kept: 640x480 passes, while 640x640 and
        // 480x640 are dropped.
        if (!(w >= 640 && h < w)) continue;
        if (format->frameRateRanges.empty()) continue;
        // Min and max are seeded from the first range so that neither is compared against a
        // default of 0.
        double fmax = format->frameRateRanges.front().maxFrameRate;
        double fmin = format->frameRateRanges.front().minFrameRate;
        for (const auto& range : format->frameRateRanges) {
            fmax = std::max(fmax, range.maxFrameRate);
            fmin = std::min(fmin, range.minFrameRate);
        }
        CaptureFormat candidate{w, h, fmin, fmax, format};
        // Equality is by id (size) only, so formats of the same size in different pixel formats
        // merge into one mode.
        auto existing = std::find(list.begin(), list.end(), candidate);
        if (existing == list.end()) {
            list.push_back(std::move(candidate));
            continue;
        }
        const double emin = existing->minFPS, emax = existing->maxFPS;
        // A later format replaces the kept one when it is faster by more than half a frame, or
        // when it is '420v' and within half a frame. For example, a kept 30 fps format meets a
        // '420v' one at 29.97: 29.97 >= 29.5, so the '420v' format wins and the range becomes the
        // union of both.
        bool faster = fmax > emax + 0.5;
        bool asFastAndPreferred = format->mediaSubtype == kSubtype420v && fmax >= emax - 0.5;
        if (faster || asFastAndPreferred) {
            existing->format = format;
            existing->minFPS = std::min(emin, fmin);
            existing->maxFPS = std::max(emax, fmax);
        }
    }
    // Sorting is by area, largest first. The sort is stable, so modes of equal area keep the order
    // of the input, and int64 keeps large products from overflowing.
    std::stable_sort(list.begin(), list.end(), [](const CaptureFormat& a, const CaptureFormat& b) {
        return int64_t(a.width) * a.height > int64_t(b.width) * b.height;
    });
    return list;
}

}  // namespace qev
