#pragma once

#include "CaptureDevice.h"
#include "platform/MediaTime.h"

#include <functional>
#include <string>
#include <vector>

namespace qev {

// The studio's description of one camera mode: a picture size with the range of rates the
// device runs it at, and the device format that activates it. Equal by `id` only.
struct CaptureFormat {
    int width = 0;
    int height = 0;
    double minFPS = 0;
    double maxFPS = 0;
    DeviceFormatRef format;

    // "1920x1080"
    std::string id() const;
    // Of 24, 30 and 60, those the mode runs at within half a frame per second.
    std::vector<double> supportedFPS() const;
    // The duration of one frame at `fps` (clamped to the mode); the device's own exact
    // duration when the fastest rate is asked for.
    MediaTime frameDuration(double fps) const;
    // "16:9", "4:3", "1:1" or "2.37:1".
    std::string aspectLabel() const;
    // "4K", "1440p", "1080p", "720p" or the height with "p".
    std::string tierLabel() const;

    friend bool operator==(const CaptureFormat& a, const CaptureFormat& b) { return a.id() == b.id(); }
};

// The modes of a device's formats: landscape video modes of at least 640 pixels, one per
// size (the fastest, the '420v' one among equally fast), largest picture first.
std::vector<CaptureFormat> captureFormats(const std::vector<DeviceFormatRef>& formats);

// "%.<decimals>f" in the C locale, whatever the process locale says.
std::string formatDecimal(double value, int decimals);

}  // namespace qev

template <>
struct std::hash<qev::CaptureFormat> {
    size_t operator()(const qev::CaptureFormat& f) const noexcept { return std::hash<std::string>()(f.id()); }
};
