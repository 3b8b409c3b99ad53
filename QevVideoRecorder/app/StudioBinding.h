#pragma once

#include "ContentView.h"
#include "WidgetKit.h"

#include "platform/DisplayLayer.h"
#include "studio/Studio.h"

#include <QObject>

#include <memory>

namespace qev {

// Hands every picture the studio's display layer receives to a widget-side layer. Runs on the
// producer's queue and only swaps the newest picture in, so the compositor never waits for
// the UI. Replaces any earlier forwarding of `source`.
void forwardFrames(SampleDisplayLayer& source, const DisplayLayerRef& target);

// The level meter shows the studio's microphone level from now on; the connection ends with
// the meter.
void followMicrophoneLevel(LiveState& live, LevelMeter& meter);

// Ties the main window's views to the studio: the views take the studio's published values,
// and what the user asks of them goes to the studio. The views stay free of the studio; this
// is the only place that knows both. Main thread; lives no longer than either side.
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

    Studio& studio_;
    ContentView& content_;
    // Owns every connection made here, so they end with the binding.
    QObject context_;
};

}  // namespace qev
