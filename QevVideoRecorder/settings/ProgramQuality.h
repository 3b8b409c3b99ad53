#pragma once

#include "JsonCoding.h"

namespace qev {

// The programme size: the standard sizes (1920 x 1080 for the wide aspect outside the camera
// scene), or in scenes other than the camera scene the captured screen's own size. Stored in
// StudioSettings as its raw string.
enum class ProgramQuality { fullHD, native };

template <>
struct EnumRawValues<ProgramQuality> {
    static constexpr std::array<std::string_view, 2> names{"fullHD", "native"};
};

}  // namespace qev
