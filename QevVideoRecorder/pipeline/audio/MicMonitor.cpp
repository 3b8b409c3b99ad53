/*
 * While enabled, routes each packed microphone buffer to the call-audio player under the monitor's
 * own identifier.
 */
#include "MicMonitor.h"

namespace qev {

void MicMonitor::monitor(const AudioSampleRef& buffer) {
    if (!enabled.load()) return;
    if (auto packet = packer.pack(buffer)) player.play(std::move(*packet), monitorID);
}

void MicMonitor::switchOff() {
    enabled.store(false);
    player.remove(monitorID);
}

}  // namespace qev
