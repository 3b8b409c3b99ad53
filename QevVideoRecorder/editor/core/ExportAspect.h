#pragma once

#include "settings/JsonCoding.h"

namespace qev {

// The frame shape of the rendered preview and the export; its JSON form is the raw string.
// Pixel sizes and reframing belong to the render engine.
enum class ExportAspect { source, wide, vertical, square };

template <>
struct EnumRawValues<ExportAspect> {
    static constexpr std::array<std::string_view, 4> names{"source", "wide", "vertical", "square"};
};

}  // namespace qev
