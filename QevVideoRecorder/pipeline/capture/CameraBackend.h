#pragma once

#include "CaptureDevice.h"
#include "platform/HostClock.h"
#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qev {

// One opened camera. Owned and driven by one thread at a time (the capture source's
// session queue); frames and the error arrive on the stream's own thread.
class CameraStream {
public:
    // Every frame, BGRA premultiplied, stamped with the device's own capture time.
    // May block briefly to hold the camera back when consumers are behind; must return
    // promptly once the stream is being stopped.
    using FrameHandler = std::function<void(VideoSampleRef)>;
    // At most once, when the device fails or disappears; nothing is delivered afterwards.
    using ErrorHandler = std::function<void(const std::string&)>;

    virtual ~CameraStream() = default;

    // Activates `format` (one of the device's own) at exactly one frame duration. Stops and
    // restarts delivery when streaming. On failure the previous mode stays in force.
    virtual bool configure(const DeviceFormatRef& format, const MediaTime& frameDuration, std::string* error) = 0;
    // Starts delivering frames. Handlers are kept until the stream is destroyed.
    virtual bool start(FrameHandler onFrame, ErrorHandler onError, std::string* error) = 0;
    // Stops delivery and waits for the stream's thread, which never takes long: every wait
    // in it is bounded. After it returns, no handler runs.
    virtual void stop() = 0;
    virtual bool isStreaming() const = 0;
};

// Where cameras come from: the real devices, or a synthetic camera in tests.
class CameraBackend {
public:
    virtual ~CameraBackend() = default;
    // The clock its frames are stamped with. A backend that cannot vouch for the host clock
    // says so, and its frames are aligned.
    virtual SampleClock clock() const { return SampleClock::own; }
    // Every video capture device, in discovery order, with its formats. May block for the
    // time it takes to query the devices.
    virtual std::vector<CaptureDeviceRef> devices() = 0;
    // Opens a device this backend reported. None with `error` filled when it cannot.
    virtual std::unique_ptr<CameraStream> open(const CaptureDeviceRef& device, std::string* error) = 0;
};

// The real cameras: V4L2 video-capture devices.
std::shared_ptr<CameraBackend> makeV4l2CameraBackend();

}  // namespace qev
