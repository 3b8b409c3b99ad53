#pragma once

#include "pipeline/capture/CaptureFormat.h"

#include <optional>
#include <string>
#include <vector>

namespace qev {

// A named choice of camera mode and frame rate, picked from what the camera offers.
struct QualityPreset {
    std::string id;
    std::string title;
    std::optional<int> height;  // none: the largest suitable mode
    double fps = 30;

    // "max", "fhd", "stream", "hd", in this order.
    static const std::vector<QualityPreset>& all();
    static const QualityPreset* find(const std::string& id);

    // The mode this preset picks from `formats` (largest area first): a 16:9 mode before any
    // other, the wanted height or else the largest below it; never a taller one.
    std::optional<CaptureFormat> resolve(const std::vector<CaptureFormat>& formats) const;

    // Whether a mode runs at `fps`, within half a frame per second.
    static bool admits(const CaptureFormat& format, double fps);
};

}  // namespace qev
