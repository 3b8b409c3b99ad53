#pragma once

#include "JsonCoding.h"

namespace qev {

// The programme layout. Stored as its raw string; allCases<SceneKind>() lists the cases in order.
enum class SceneKind { camera, screen, pip, split, grid, callStage };

template <>
struct EnumRawValues<SceneKind> {
    static constexpr std::array<std::string_view, 6> names{"camera", "screen", "pip", "split", "grid", "callStage"};
};

// The scene shows the screen picture (screen capture must run).
constexpr bool usesScreen(SceneKind scene) {
    return scene == SceneKind::screen || scene == SceneKind::pip || scene == SceneKind::split ||
           scene == SceneKind::callStage;
}

// The scene shows the camera together with the screen (only pip draws the avatar bubble).
constexpr bool usesAvatar(SceneKind scene) { return scene == SceneKind::pip || scene == SceneKind::split; }

// The scene shows the call participants' tiles.
constexpr bool usesParticipants(SceneKind scene) { return scene == SceneKind::grid || scene == SceneKind::callStage; }

}  // namespace qev
