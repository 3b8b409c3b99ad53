#pragma once

#include "StageView.h"
#include "ui/kit/Bindings.h"

#include "studio/Studio.h"

namespace qev {

// Ties what the stage lays over its preview card (the permission banner and the overlay
// editor) and the track strip under the toolbar to the studio, in the same form as
// StudioBinding. Main thread; lives no longer than either side.
class StageOverlayBinding {
public:
    StageOverlayBinding(Studio& studio, StageView& stage);
    StageOverlayBinding(const StageOverlayBinding&) = delete;
    StageOverlayBinding& operator=(const StageOverlayBinding&) = delete;

private:
    void showPermissions();
    void showTracks();

    Studio& studio_;
    StageView& stage_;
    Bindings links_;
};

}  // namespace qev
