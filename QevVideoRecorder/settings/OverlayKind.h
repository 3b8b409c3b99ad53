#pragma once

#include "JsonCoding.h"

namespace qev {

// The movable overlays on the stage: the key of the overlay rectangles the compositor reports
// and of the studio's move and resize operations. Not stored.
enum class OverlayKind { screen, avatar, logo, plate };

template <>
struct EnumRawValues<OverlayKind> {
    static constexpr std::array<std::string_view, 4> names{"screen", "avatar", "logo", "plate"};
};

}  // namespace qev
