/*
 * Names each call-layout key once; both JSON coders walk this list, and decoding requires all
 * eight keys.
 */
#include "CallLayout.h"

namespace qev {

template <class Self, class Field>
void CallLayout::fields(Self& self, Field&& field) {
    field("style", self.style);
    field("tileAspect", self.tileAspect);
    field("stageSide", self.stageSide);
    field("stageStrip", self.stageStrip);
    field("gap", self.gap);
    field("cornerRadius", self.cornerRadius);
    field("showNames", self.showNames);
    field("hostFirst", self.hostFirst);
}

void to_json(Json& json, const CallLayout& value) { json_coding::encodeFields(json, value); }

// Decodes into a fresh layout, so a failing key leaves `value` untouched.
void from_json(const Json& json, CallLayout& value) { json_coding::decodeFields(json, value); }

}  // namespace qev
