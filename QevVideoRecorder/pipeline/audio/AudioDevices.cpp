/*
 * Lists PulseAudio sinks as outputs the user can pick, maps a stored sink name back to a live sink
 * with the server's default as fallback, and describes a sink for log lines. Only the
 * argument-free listing opens its own connection; every other function queries a context the
 * caller already holds.
 */
#include "AudioDevices.h"

namespace qev::AudioDevices {

std::vector<AudioOutputDevice> outputDevices() {
    // A short-lived connection of its own; when it cannot be made the list is simply empty.
    auto context = PulseContext::connect("Qev Recorder");
    return context ? outputDevices(*context) : std::vector<AudioOutputDevice>{};
}

std::vector<AudioOutputDevice> outputDevices(PulseContext& context) {
    std::vector<AudioOutputDevice> out;
    for (const auto& sink : context.devices(PulseContext::DeviceKind::Sink)) {
        // Unusable sinks are skipped rather than shown as blank or silent choices.
        if (sink.sampleSpec.channels == 0 || sink.name.empty() || sink.description.empty()) continue;
        out.push_back({sink.name, sink.description});
    }
    return out;
}

std::string resolveOutput(PulseContext& context, const std::optional<std::string>& uid) {
    if (uid && !uid->empty()) {
        for (const auto& sink : context.devices(PulseContext::DeviceKind::Sink)) {
            // The stored identifier is kept only while a sink of that exact name still exists.
            if (sink.name == *uid) return sink.name;
        }
    }
    return context.defaultSinkName();
}

OutputInfo outputInfo(PulseContext& context, const std::string& sinkName) {
    OutputInfo info;
    if (sinkName.empty()) return info;
    for (const auto& sink : context.devices(PulseContext::DeviceKind::Sink)) {
        if (sink.name != sinkName) continue;
        // e.g. a sink with index 3 and no description is named "device 3".
        info.name = sink.description.empty() ? "device " + std::to_string(sink.index) : sink.description;
        info.sampleRate = sink.sampleSpec.rate;
        break;
    }
    return info;
}

std::string defaultOutputName(PulseContext& context) { return outputInfo(context, context.defaultSinkName()).name; }

}  // namespace qev::AudioDevices
