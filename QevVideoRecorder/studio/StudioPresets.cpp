// Quality presets on the selected camera: choosing one, and recognising which one the current
// mode and frame rate match.

#include "QualityPreset.h"
#include "Studio.h"

#include <cmath>

namespace qev {

void Studio::applyPreset(const std::string& id) {
    const QualityPreset* preset = QualityPreset::find(id);
    if (!preset) return;
    std::optional<CaptureFormat> mode = preset->resolve(formats_);
    if (!mode) return;
    setSelectedFPS(preset->fps);
    setSelectedResolutionID(mode->id());
}

std::optional<std::string> Studio::currentPresetID() const {
    std::optional<CaptureFormat> selected = selectedFormat();
    if (!selected) return std::nullopt;
    for (const QualityPreset& preset : QualityPreset::all()) {
        std::optional<CaptureFormat> mode = preset.resolve(formats_);
        if (mode && mode->id() == selected->id() && std::abs(preset.fps - selectedFPS_) < 0.5) return preset.id;
    }
    return std::nullopt;
}

}  // namespace qev
