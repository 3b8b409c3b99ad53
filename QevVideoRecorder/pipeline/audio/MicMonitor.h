#pragma once

#include "pipeline/callmedia/CallAudioPacker.h"
#include "pipeline/callmedia/CallAudioPlayer.h"

#include <QUuid>

#include <atomic>

namespace qev {

// Lets the user hear their own microphone through the path call audio takes: the same
// conversion to 24 kHz mono, the same gain and the same 0.35 s backlog limit.
class MicMonitor {
public:
    MicMonitor() = default;

    CallAudioPacker packer;
    CallAudioPlayer player;
    const QUuid monitorID = QUuid::createUuid();
    // Set on the main thread, read on the capture queue.
    std::atomic<bool> enabled{false};

    // Capture queue: packs the microphone buffer and plays it while monitoring is on.
    void monitor(const AudioSampleRef& buffer);
    // Main thread: stops monitoring and silences the monitor's voice at once; the player's
    // output keeps running.
    void switchOff();
};

}  // namespace qev
