#pragma once

#include "PulseAudio.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// One audio output as the user picks it: PulseAudio's sink name is the stable identifier
// the studio stores, its description the display name.
struct AudioOutputDevice {
    std::string id;
    std::string name;
    friend bool operator==(const AudioOutputDevice&, const AudioOutputDevice&) = default;
};

// The audio outputs of the system and the choice among them. Every call blocks briefly on
// the PulseAudio server; none may run on the PulseAudio loop thread.
namespace AudioDevices {

// Every sink with at least one channel, a name and a description, in the server's order.
// Empty when the server cannot be reached.
std::vector<AudioOutputDevice> outputDevices();
std::vector<AudioOutputDevice> outputDevices(PulseContext& context);

// The sink to play on for the chosen identifier: the identifier itself when such a sink
// exists, else the server's default sink (empty when even that cannot be read).
std::string resolveOutput(PulseContext& context, const std::optional<std::string>& uid);

// What the log lines say about a sink: its description ("device <index>" without one, "?"
// when it cannot be found) and its sample rate (0 when unknown).
struct OutputInfo {
    std::string name = "?";
    double sampleRate = 0;
};
OutputInfo outputInfo(PulseContext& context, const std::string& sinkName);

// The display name of the server's default output, "?" when it cannot be read.
std::string defaultOutputName(PulseContext& context);

}  // namespace AudioDevices

}  // namespace qev
