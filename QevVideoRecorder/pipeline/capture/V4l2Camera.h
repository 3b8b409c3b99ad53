#pragma once

#include "CameraBackend.h"
#include "CaptureDevice.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// What V4L2 reports about one device, gathered by ioctl and turned into device formats by
// the pure functions below (so the mapping is testable without a camera).
struct V4l2Fraction {
    uint32_t numerator = 0;
    uint32_t denominator = 0;
};

struct V4l2SizeMode {
    uint32_t pixelFormat = 0;  // V4L2 fourcc
    bool emulated = false;     // converted by libv4l rather than produced by the device
    int width = 0;
    int height = 0;
    std::vector<V4l2Fraction> intervals;  // discrete frame intervals, in the device's order
    // Stepwise or continuous intervals: the shortest and the longest.
    std::optional<std::pair<V4l2Fraction, V4l2Fraction>> intervalRange;
};

struct V4l2DeviceInfo {
    std::string node;    // "/dev/video0"
    std::string driver;  // VIDIOC_QUERYCAP driver, card, bus_info
    std::string card;
    std::string busInfo;
    bool canCapture = false;  // video capture with streaming I/O
    // From sysfs / udev, when the device sits on a bus that has them.
    std::string serial;        // ID_SERIAL, else empty
    std::string usbIndex;      // the node's "index" attribute: several nodes of one device
    std::string vendorID;      // "046d"
    std::string productID;     // "0825"
    std::string product;       // USB product string
    std::string manufacturer;  // USB manufacturer string
    std::string removable;     // "fixed", "removable", "unknown" or empty
    std::vector<V4l2SizeMode> modes;
};

// Device formats from the enumeration: one per pixel format and size, its frame rates as
// ranges (a discrete interval is a range of one rate). Formats that cannot be converted
// are left out, and formats libv4l emulates too when the device has any of its own.
std::vector<DeviceFormatRef> deviceFormatsFromV4l2(const std::vector<V4l2SizeMode>& modes);

// The capture device for an enumerated node; none when the node cannot capture video.
// A v4l2loopback node reports the virtual transport.
CaptureDeviceRef captureDeviceFromV4l2(const V4l2DeviceInfo& info);

// Sizes offered for a device that reports a stepwise frame-size range: the common camera
// sizes that fit the steps, plus the largest.
std::vector<std::pair<int, int>> stepwiseFrameSizes(int minW, int maxW, int stepW, int minH, int maxH, int stepH);

// Queries one node through libv4l2. None when it cannot be opened.
std::optional<V4l2DeviceInfo> queryV4l2Device(const std::string& node);

}  // namespace qev
