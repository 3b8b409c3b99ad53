#pragma once

#include "AvatarStyle.h"
#include "CallLayout.h"
#include "CameraEffects.h"
#include "LowerThird.h"
#include "SceneBackground.h"
#include "SceneKind.h"
#include "ScreenLayer.h"
#include "Watermark.h"

namespace qev {

struct StudioSettings;

// Everything the compositor needs about the look of the programme. Never stored; the studio
// builds one from its settings whenever a look changes and the compositor keeps its own copy.
struct RenderConfig {
    SceneKind scene = SceneKind::camera;
    AvatarStyle avatar;
    CameraEffects effects;
    LowerThird lowerThird;
    Watermark watermark;
    SceneBackground sceneBackground;
    ScreenLayer screenLayer;
    CallLayout callLayout;
    // In scenes other than camera, the programme takes the latest screen frame's pixel size.
    bool useScreenNativeSize = false;

    // The looks of `settings` unchanged; native size exactly when its programQuality is native.
    static RenderConfig from(const StudioSettings& settings);

    // True when the programme differs from the plain camera picture (a recording then needs the
    // programme track). Looks only at flags: an enabled plate counts even with an empty name,
    // an enabled logo as soon as a path is set.
    bool hasVisualProcessing() const;
};

}  // namespace qev
