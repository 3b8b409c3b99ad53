#include "StudioSettings.h"

namespace qev {

void to_json(Json& json, const StudioSettings& s) {
    json = Json::object();
    json["cameraID"] = s.cameraID;
    json["micID"] = s.micID;
    json["resolutionID"] = s.resolutionID;
    json["fps"] = s.fps;
    json["centerStage"] = s.centerStage;
    json["screenTargetID"] = s.screenTargetID;
    json["systemAudio"] = s.systemAudio;
    json["scene"] = s.scene;
    json["avatar"] = s.avatar;
    json["effects"] = s.effects;
    json["lowerThird"] = s.lowerThird;
    json["watermark"] = s.watermark;
    json["sceneBackground"] = s.sceneBackground;
    json["screenLayer"] = s.screenLayer;
    json["callLayout"] = s.callLayout;
    json["programQuality"] = s.programQuality;
    json["templateID"] = s.templateID;
}

void from_json(const Json& json, StudioSettings& s) {
    using namespace json_coding;
    StudioSettings d;
    d.cameraID = string(json, "cameraID");
    d.micID = string(json, "micID");
    d.resolutionID = string(json, "resolutionID");
    d.fps = number(json, "fps");
    d.centerStage = boolean(json, "centerStage");
    d.screenTargetID = string(json, "screenTargetID");
    d.systemAudio = boolean(json, "systemAudio");
    d.scene = value<SceneKind>(json, "scene");
    d.avatar = value<AvatarStyle>(json, "avatar");
    d.effects = value<CameraEffects>(json, "effects");
    d.lowerThird = value<LowerThird>(json, "lowerThird");
    d.watermark = value<Watermark>(json, "watermark");
    d.sceneBackground = value<SceneBackground>(json, "sceneBackground");
    d.screenLayer = value<ScreenLayer>(json, "screenLayer");
    d.callLayout = value<CallLayout>(json, "callLayout");
    d.programQuality = value<ProgramQuality>(json, "programQuality");
    d.templateID = string(json, "templateID");
    s = std::move(d);
}

}  // namespace qev
