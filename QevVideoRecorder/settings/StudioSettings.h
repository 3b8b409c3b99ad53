#pragma once

#include "AvatarStyle.h"
#include "CallLayout.h"
#include "CameraEffects.h"
#include "JsonCoding.h"
#include "LowerThird.h"
#include "ProgramQuality.h"
#include "SceneBackground.h"
#include "SceneKind.h"
#include "ScreenLayer.h"
#include "Watermark.h"

#include <string>

namespace qev {

// One complete snapshot of a studio set-up: devices, camera format, frame rate, screen source,
// scene and every look, programme size and the last scene template. Its strict JSON form
// requires all 17 keys; stored settings are read through ProfileStore, which completes them
// with defaults first.
struct StudioSettings {
    std::string cameraID;
    std::string micID;
    std::string resolutionID;  // a CaptureFormat id such as "1920x1080"
    double fps = 30;
    bool centerStage = false;
    std::string screenTargetID;
    bool systemAudio = true;
    SceneKind scene = SceneKind::camera;
    AvatarStyle avatar;
    CameraEffects effects;
    LowerThird lowerThird;
    Watermark watermark;
    SceneBackground sceneBackground;
    ScreenLayer screenLayer;
    CallLayout callLayout;
    ProgramQuality programQuality = ProgramQuality::fullHD;
    std::string templateID = "clean";

    bool operator==(const StudioSettings&) const = default;

    // The JSON keys with their fields, in order.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
};

void to_json(Json& json, const StudioSettings& settings);
void from_json(const Json& json, StudioSettings& settings);

}  // namespace qev
