#include "LiveState.h"

namespace qev {

void LiveState::setAudioLevel(float level) {
    emit willChange();
    audioLevel_ = level;
    emit audioLevelChanged();
}

void LiveState::setElapsed(double seconds) {
    emit willChange();
    elapsed_ = seconds;
    emit elapsedChanged();
}

void LiveState::setOverlayLayout(OverlayRects layout) {
    emit willChange();
    overlayLayout_ = std::move(layout);
    emit overlayLayoutChanged();
}

void LiveState::setTileLayout(TileRects layout) {
    emit willChange();
    tileLayout_ = std::move(layout);
    emit tileLayoutChanged();
}

}  // namespace qev
