/*
 * Copies the looks of a StudioSettings into a RenderConfig and decides whether the programme
 * differs from the plain camera picture.
 */
#include "RenderConfig.h"

#include "StudioSettings.h"

namespace qev {

RenderConfig RenderConfig::from(const StudioSettings& s) {
    // Aggregate order follows RenderConfig's field order; the final bool fills
    // useScreenNativeSize.
    return RenderConfig{s.scene,       s.avatar,     s.effects,
                        s.lowerThird,  s.watermark,  s.sceneBackground,
                        s.screenLayer, s.callLayout, s.programQuality == ProgramQuality::native};
}

bool RenderConfig::hasVisualProcessing() const {
    if (scene != SceneKind::camera) return true;
    if (!effects.isIdentity()) return true;
    if (lowerThird.enabled) return true;
    return watermark.enabled && watermark.imagePath.has_value();
}

}  // namespace qev
