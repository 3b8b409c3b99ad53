#pragma once

#include "platform/MediaTime.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// A four-character code, first character in the high byte ('420v', 'virt', 'usb ').
constexpr uint32_t fourCharCode(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}
std::string fourCharString(uint32_t code);

// Transport types a device reports.
namespace Transport {
constexpr uint32_t kBuiltIn = fourCharCode("bltn");
constexpr uint32_t kUSB = fourCharCode("usb ");
constexpr uint32_t kPCI = fourCharCode("pci ");
constexpr uint32_t kVirtual = fourCharCode("virt");
constexpr uint32_t kUnknown = 0;
}  // namespace Transport

// The bi-planar 4:2:0 video-range pixel format, which wins ties between equal camera modes.
constexpr uint32_t kSubtype420v = fourCharCode("420v");

// One range of frame rates a device format runs at. A device with a list of fixed rates
// has one range per rate (minimum = maximum).
struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    MediaTime minFrameDuration;  // the device's own exact duration at the maximum rate
};

// One mode a capture device offers, as the device reports it. Shared and immutable: the
// studio hands the very same object back to activate it, so identity is the pointer.
struct DeviceFormat {
    enum class MediaType { Video, Audio, Other };
    MediaType mediaType = MediaType::Video;
    uint32_t mediaSubtype = 0;  // four-character code: '420v' for NV12, else the pixel format's own code
    int width = 0;
    int height = 0;
    std::vector<FrameRateRange> frameRateRanges;
    uint32_t pixelFormat = 0;  // the backend's own pixel format code (a V4L2 fourcc)
};
using DeviceFormatRef = std::shared_ptr<const DeviceFormat>;

struct AudioStreamDescription {
    double sampleRate = 0;
    int channelsPerFrame = 0;
};

// A camera or microphone as discovery reports it: a snapshot of the device's identity and
// modes. The backend that made it knows how to open it by `address`.
struct CaptureDevice {
    enum class DeviceType { BuiltInWideAngleCamera, ContinuityCamera, ExternalCamera, Microphone, Other };

    std::string uniqueID;       // stable across runs and re-plugging; what the studio stores
    std::string localizedName;  // what people see
    std::string modelID;
    std::string manufacturer;
    DeviceType deviceType = DeviceType::Other;
    std::string deviceTypeName;  // the raw type name, shown for DeviceType::Other
    uint32_t transportType = Transport::kUnknown;
    std::vector<DeviceFormatRef> formats;
    std::optional<AudioStreamDescription> activeAudioFormat;  // microphones
    std::string address;  // the backend's handle: a device node, a PulseAudio source name

    bool hasVideo() const { return deviceType != DeviceType::Microphone; }
    bool hasAudio() const { return deviceType == DeviceType::Microphone; }

    std::string kindLabel() const;
    std::optional<std::string> audioFormatLabel() const;
};
using CaptureDeviceRef = std::shared_ptr<const CaptureDevice>;

// "48 кГц · моно" from a rate and a channel count.
std::string audioFormatLabel(const AudioStreamDescription& description);

// The cameras worth offering, in the given order: virtual transports and the known
// virtual-camera products are left out.
bool isOfferedCamera(const CaptureDevice& device);
std::vector<CaptureDeviceRef> offeredCameras(const std::vector<CaptureDeviceRef>& devices);

}  // namespace qev
