/*
 * Decides whether the camera picture needs any processing, turns the stored filter id into a
 * colour look, and codes the effects to JSON through one key list. isIdentity allows zoom and
 * spotlight a 0.01 tolerance but compares the colour adjustments exactly.
 */
#include "CameraEffects.h"

namespace qev {

bool CameraEffects::isIdentity() const {
    if (background != Background::none) return false;
    if (mirror) return false;
    // Written so that a NaN fails the test.
    if (!(zoom <= 1.01)) return false;
    if (!(spotlight <= 0.01)) return false;
    if (orientation != Orientation::landscape) return false;
    if (aspect != Aspect::wide) return false;
    if (!(brightness == 0 && contrast == 0 && saturation == 0 && temperature == 0)) return false;
    return filterID == "none";
}

ColorFilter CameraEffects::filter() const {
    // The "lut:" form counts as imported only while filterLUTPath holds that exact path; with
    // filterLUTPath "/a.cube", the id "lut:/b.cube" matches nothing and falls through to none.
    if (filterLUTPath && filterID == "lut:" + *filterLUTPath) return ColorFilter::imported(*filterLUTPath);
    for (const auto& look : ColorFilter::builtIn()) {
        if (look.id == filterID) return look;
    }
    return ColorFilter::none();
}

template <class Self, class Field>
void CameraEffects::fields(Self& self, Field&& field) {
    field("aspect", self.aspect);
    field("fill", self.fill);
    field("framingOffset", self.framingOffset);
    field("orientation", self.orientation);
    field("background", self.background);
    field("blurAmount", self.blurAmount);
    field("accurateMask", self.accurateMask);
    field("backgroundColor", self.backgroundColor);
    field("backgroundImagePath", self.backgroundImagePath);
    field("mirror", self.mirror);
    field("zoom", self.zoom);
    field("spotlight", self.spotlight);
    field("brightness", self.brightness);
    field("contrast", self.contrast);
    field("saturation", self.saturation);
    field("temperature", self.temperature);
    field("filterID", self.filterID);
    field("filterIntensity", self.filterIntensity);
    // An unset LUT path or background image path is left out of the JSON, and reads back as unset
    // when it is absent or null.
    field("filterLUTPath", self.filterLUTPath);
}

void to_json(Json& json, const CameraEffects& value) { json_coding::encodeFields(json, value); }

void from_json(const Json& json, CameraEffects& value) { json_coding::decodeFields(json, value); }

}  // namespace qev
