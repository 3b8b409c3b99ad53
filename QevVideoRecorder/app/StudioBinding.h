#pragma once

#include "ContentView.h"
#include "ui/kit/Bindings.h"
#include "ui/kit/LevelMeter.h"

#include "studio/Studio.h"

#include <QObject>

#include <memory>

namespace qev {

// The level meter shows the studio's microphone level from now on; the connection ends with
// the meter.
void followMicrophoneLevel(LiveState& live, LevelMeter& meter);

// Ties the stage's views to the studio: the views take the studio's published values, and
// what the user asks of them goes to the studio. The views stay free of the studio; this is
// the only place that knows both. Each side panel gets a binding of its own in the same form.
// Main thread; lives no longer than either side.
class StudioBinding {
public:
    StudioBinding(Studio& studio, ContentView& content);
    ~StudioBinding();
    StudioBinding(const StudioBinding&) = delete;
    StudioBinding& operator=(const StudioBinding&) = delete;

private:
    void showRecordingState();
    void showScreenHint();
    void showCameraState();
    void showErrorMessage();
    // The call's marks on the card: a connected guest sees the host's picture, a muted
    // participant the badge, a guest the host's pending request.
    void followGuestSession();
    void showCallLayers();

    Studio& studio_;
    ContentView& content_;
    // Every connection made here, so they end with the binding.
    Bindings links_;
    std::unique_ptr<QObject> guestLinks_;
};

}  // namespace qev
