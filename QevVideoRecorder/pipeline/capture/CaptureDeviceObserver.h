#pragma once

#include "CaptureDevice.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct udev;
struct udev_monitor;

namespace qev {

class PulseContext;

// Reports capture devices being connected and disconnected: cameras from udev's
// video4linux events, microphones by comparing the PulseAudio source list after every
// change the server announces. Reports arrive on the main thread; watching stops when the
// observer is destroyed (which waits only for bounded work).
class CaptureDeviceObserver {
public:
    enum class Change { Connected, Disconnected };
    // The device as it was last seen; none when nothing is known of it.
    using Handler = std::function<void(Change, CaptureDeviceRef)>;

    explicit CaptureDeviceObserver(Handler handler);
    ~CaptureDeviceObserver();

    CaptureDeviceObserver(const CaptureDeviceObserver&) = delete;
    CaptureDeviceObserver& operator=(const CaptureDeviceObserver&) = delete;

    // Whether each half could start (no udev netlink socket in some containers, no sound server).
    bool watchingCameras() const { return watchingCameras_; }
    bool watchingMicrophones() const { return watchingMicrophones_; }

private:
    void watchCameras();
    void runUdev();
    void refreshMicrophones(bool report);
    void post(Change change, CaptureDeviceRef device);

    Handler handler_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

    // Cameras: the udev thread only.
    std::map<std::string, CaptureDeviceRef> cameras_;  // by device node
    ::udev* udev_ = nullptr;
    ::udev_monitor* monitor_ = nullptr;
    int wake_ = -1;
    std::thread udevThread_;
    bool watchingCameras_ = false;

    // Microphones: the queue only.
    std::map<std::string, CaptureDeviceRef> microphones_;  // by source name
    std::shared_ptr<PulseContext> pulse_;
    bool watchingMicrophones_ = false;
    SerialQueue queue_{"qev.devices"};
};

}  // namespace qev
