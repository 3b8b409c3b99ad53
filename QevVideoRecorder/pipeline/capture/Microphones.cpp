/*
 * Builds microphone capture devices from a sound server's sources and skips the monitors of
 * outputs. The source name becomes the unique id, model and address, and the source's sample rate
 * and channel count become the active audio format.
 */
#include "Microphones.h"

#include "pipeline/audio/PulseAudio.h"

namespace qev {

std::vector<CaptureDeviceRef> microphonesOf(PulseContext& context) {
    std::vector<CaptureDeviceRef> out;
    for (const auto& source : context.devices(PulseContext::DeviceKind::Source)) {
        if (source.isMonitor) continue;
        auto device = std::make_shared<CaptureDevice>();
        device->uniqueID = source.name;
        device->localizedName = source.description;
        device->modelID = source.name;
        device->deviceType = CaptureDevice::DeviceType::Microphone;
        device->address = source.name;
        device->activeAudioFormat =
            AudioStreamDescription{double(source.sampleSpec.rate), int(source.sampleSpec.channels)};
        out.push_back(std::move(device));
    }
    return out;
}

}  // namespace qev
