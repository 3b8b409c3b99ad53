/*
 * Lists ScreenLayer's JSON keys in order; the shared field coder uses this one list for both
 * encoding and decoding.
 */
#include "ScreenLayer.h"

namespace qev {

template <class Self, class Field>
void ScreenLayer::fields(Self& self, Field&& field) {
    field("fullscreen", self.fullscreen);
    field("position", self.position);
    field("size", self.size);
    field("rounded", self.rounded);
}

void to_json(Json& json, const ScreenLayer& value) { json_coding::encodeFields(json, value); }

void from_json(const Json& json, ScreenLayer& value) { json_coding::decodeFields(json, value); }

}  // namespace qev
