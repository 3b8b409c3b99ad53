#pragma once

namespace qev {

// Whether the studio may use the camera and the microphone: asked at start-up (checking),
// then granted or denied. The studio keeps it; the stage's placeholder shows it.
enum class PermissionState { checking, granted, denied };

}  // namespace qev
