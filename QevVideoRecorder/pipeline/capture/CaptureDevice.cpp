/*
 * Turns capture-device data into text people see and picks the cameras worth offering.
 * Four-character codes become printable strings, and device kinds and audio formats become labels.
 * Cameras are dropped when their transport is virtual or their name, model or manufacturer
 * contains a known virtual-camera word.
 */
#include "CaptureDevice.h"
#include "CaptureFormat.h"

#include <QString>

#include <cmath>

namespace qev {

// High byte first. Bytes outside printable ASCII become '?', so the result is always four
// characters.
std::string fourCharString(uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        char c = char((code >> (24 - 8 * i)) & 0xff);
        s[size_t(i)] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return s;
}

std::string CaptureDevice::kindLabel() const {
    switch (deviceType) {
    case DeviceType::ContinuityCamera: return "iPhone · Continuity Camera";
    case DeviceType::BuiltInWideAngleCamera: return "Встроенная камера";
    case DeviceType::ExternalCamera: return "Внешняя камера (USB)";
    case DeviceType::Microphone: return "Микрофон";
    case DeviceType::Other: break;
    }
    // Other falls back to the raw type name.
    return deviceTypeName;
}

std::optional<std::string> CaptureDevice::audioFormatLabel() const {
    if (!activeAudioFormat) return std::nullopt;
    return qev::audioFormatLabel(*activeAudioFormat);
}

std::string audioFormatLabel(const AudioStreamDescription& description) {
    double k = description.sampleRate / 1000.0;
    std::string rate;
    // Whole kilohertz print without decimals: 48000 gives "48", while 44100 gives one decimal. The
    // 1e15 bound keeps the int64 conversion in range.
    if (std::isfinite(k) && k == std::floor(k) && std::abs(k) < 1e15) {
        rate = std::to_string(int64_t(k)) + " кГц";
    } else {
        rate = formatDecimal(k, 1) + " кГц";
    }
    // Exactly one channel gets the mono word; every other count, 0 included, is printed as a
    // number.
    std::string channels = description.channelsPerFrame == 1 ? std::string("моно")
                                                             : std::to_string(description.channelsPerFrame) + " кан.";
    return rate + " · " + channels;
}

namespace {
const char* const kVirtualCameraWords[] = {
    "camo", "obs", "virtual", "mmhmm", "snap camera", "manycam", "ecamm", "xsplit", "zoom",
};
}  // namespace

bool isOfferedCamera(const CaptureDevice& device) {
    if (device.transportType == Transport::kVirtual) return false;
    // Lower-cased as text, so names in any script (Cyrillic included) compare alike.
    std::string words = QString::fromStdString(device.localizedName + " " + device.modelID + " " + device.manufacturer)
                            .toLower()
                            .toStdString();
    for (const char* word : kVirtualCameraWords) {
        // A substring match, so a word inside a longer word also excludes the device.
        if (words.find(word) != std::string::npos) return false;
    }
    return true;
}

std::vector<CaptureDeviceRef> offeredCameras(const std::vector<CaptureDeviceRef>& devices) {
    std::vector<CaptureDeviceRef> out;
    for (const auto& d : devices) {
        // Null entries are skipped.
        if (d && isOfferedCamera(*d)) out.push_back(d);
    }
    return out;
}

}  // namespace qev
