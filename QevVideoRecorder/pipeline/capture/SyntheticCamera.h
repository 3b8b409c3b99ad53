#pragma once

#include "CameraBackend.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// A camera without hardware: moving BGRA test frames (a colour ramp with a bar that
// crosses the picture once a second) at the configured rate, stamped on a device clock
// that runs `clockOffset` away from the host clock. For tests and demos; failures can be
// injected to exercise the error paths.
class SyntheticCamera final : public CameraBackend {
public:
    struct Configuration {
        DeviceFormatRef format;
        MediaTime frameDuration;
    };

    SyntheticCamera();
    ~SyntheticCamera() override;

    // A device with formats of the given sizes, each running 1...maxRate fps in the '420v' subtype.
    static CaptureDeviceRef makeDevice(const std::string& name, const std::vector<std::pair<int, int>>& sizes,
                                       double maxRate = 30, const std::string& uniqueID = {});

    // The devices reported; one 854x480 / 640x360 camera "Synthetic Camera" by default.
    void setDevices(std::vector<CaptureDeviceRef> devices);
    // Timestamps are the host clock plus this (a device clock of its own).
    void setClockOffset(const MediaTime& offset);
    // Opening the device with this unique id fails with `error`.
    void failOpen(const std::string& uniqueID, const std::string& error);
    // Every later configure fails with `error` (empty: succeed again).
    void failConfigure(const std::string& error);
    // Running streams report `error` and stop delivering after `frames` more frames
    // (negative: never).
    void disappearAfter(int frames, const std::string& error = "No such device");

    // Observations for tests.
    int framesDelivered() const;
    int openStreams() const;
    std::optional<Configuration> lastConfiguration() const;

    SampleClock clock() const override { return SampleClock::own; }
    std::vector<CaptureDeviceRef> devices() override;
    std::unique_ptr<CameraStream> open(const CaptureDeviceRef& device, std::string* error) override;

    // Draws frame `index` of the test picture into a BGRA buffer (shared with tests).
    static void drawFrame(PixelBuffer& buffer, int64_t index, double framesPerSecond);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qev
