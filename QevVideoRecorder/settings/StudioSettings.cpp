/*
 * Lists the 17 JSON keys of StudioSettings, one per field, and hands that list to the shared coder
 * for both directions.
 */
#include "StudioSettings.h"

namespace qev {

// Keys are the stored names. A renamed key leaves older stored settings without it, so that field
// loads as its default through ProfileStore's merge.
template <class Self, class Field>
void StudioSettings::fields(Self& self, Field&& field) {
    field("cameraID", self.cameraID);
    field("micID", self.micID);
    field("resolutionID", self.resolutionID);
    field("fps", self.fps);
    field("centerStage", self.centerStage);
    field("screenTargetID", self.screenTargetID);
    field("systemAudio", self.systemAudio);
    field("scene", self.scene);
    field("avatar", self.avatar);
    field("effects", self.effects);
    field("lowerThird", self.lowerThird);
    field("watermark", self.watermark);
    field("sceneBackground", self.sceneBackground);
    field("screenLayer", self.screenLayer);
    field("callLayout", self.callLayout);
    field("programQuality", self.programQuality);
    field("templateID", self.templateID);
}

void to_json(Json& json, const StudioSettings& value) { json_coding::encodeFields(json, value); }

void from_json(const Json& json, StudioSettings& value) { json_coding::decodeFields(json, value); }

}  // namespace qev
