/*
 * Resolves the plate's stored font id and weight to what the drawing code takes, and codes the
 * plate to JSON through one list of fourteen required or optional fields.
 */
#include "LowerThird.h"

#include <QFont>

namespace qev {

PlateFont LowerThird::font() const {
    if (auto found = PlateFont::withID(fontID)) return *found;
    // An id that withID does not find falls back to the first entry of PlateFont::all() instead of
    // failing.
    return PlateFont::all().front();
}

int fontWeight(LowerThird::Weight weight) {
    switch (weight) {
    case LowerThird::Weight::regular: return QFont::Normal;
    case LowerThird::Weight::semibold: return QFont::DemiBold;
    case LowerThird::Weight::bold: return QFont::Bold;
    }
    // Reached only for a value outside the three cases, such as one cast from an integer; it is
    // drawn as Normal.
    return QFont::Normal;
}

template <class Self, class Field>
void LowerThird::fields(Self& self, Field&& field) {
    field("enabled", self.enabled);
    field("name", self.name);
    field("subtitle", self.subtitle);
    field("position", self.position);
    field("scale", self.scale);
    field("fontID", self.fontID);
    field("weight", self.weight);
    field("fontSize", self.fontSize);
    field("textColor", self.textColor);
    field("showBar", self.showBar);
    field("accent", self.accent);
    field("backgroundColor", self.backgroundColor);
    field("backgroundOpacity", self.backgroundOpacity);
    field("cornerRadius", self.cornerRadius);
}

void to_json(Json& json, const LowerThird& value) { json_coding::encodeFields(json, value); }

void from_json(const Json& json, LowerThird& value) { json_coding::decodeFields(json, value); }

}  // namespace qev
