/*
 * Reports cameras and microphones being plugged in and removed, handing each change to the handler
 * on the main thread. Cameras are watched through udev on a thread of their own, which keeps a map
 * from device node to device so that a removal can name what went away. Microphones come from
 * sound-server change notifications, each triggering a full re-listing on the serial queue that is
 * compared with the previous list. A shared flag, cleared first in the destructor, ends the udev
 * loop and turns queued notifications into no-ops.
 */
#include "CaptureDeviceObserver.h"

#include "Microphones.h"
#include "V4l2Camera.h"
#include "pipeline/audio/PulseAudio.h"
#include "platform/MainQueue.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qev {

namespace {
// The poll timeout: the loop rechecks the alive flag at least this often, even without a wake
// through the eventfd.
constexpr int kPollMs = 500;
}  // namespace

// The constructor can block for up to three seconds while connecting. Without a connection,
// microphones are not watched.
CaptureDeviceObserver::CaptureDeviceObserver(Handler handler) : handler_(std::move(handler)) {
    watchCameras();
    // The sound server is reached from the queue: connecting may take a moment.
    queue_.sync([this] {
        pulse_ = PulseContext::connect("Qev Recorder devices", nullptr, std::chrono::seconds(3));
        if (!pulse_) return;
        watchingMicrophones_ = true;
        // `false` records the current list as a baseline without reporting devices already
        // present.
        refreshMicrophones(false);
        std::weak_ptr<std::atomic<bool>> alive = alive_;
        pulse_->setDeviceChangeHandler([this, alive] {
            // On the sound server's thread, where blocking queries are not allowed.
            auto a = alive.lock();
            if (!a || !*a) return;
            queue_.async([this, alive] {
                auto still = alive.lock();
                if (still && *still) refreshMicrophones(true);
            });
        });
    });
}

// The udev thread is woken through the eventfd and joined before the monitor and udev handles it
// reads are freed.
CaptureDeviceObserver::~CaptureDeviceObserver() {
    *alive_ = false;
    if (udevThread_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        udevThread_.join();
    }
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
    if (wake_ >= 0) ::close(wake_);
    queue_.sync([this] {
        if (pulse_) pulse_->setDeviceChangeHandler({});
        pulse_.reset();
    });
}

void CaptureDeviceObserver::post(Change change, CaptureDeviceRef device) {
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    // The flag is checked again on the main thread, so changes queued before destruction are not
    // delivered after it.
    onMain([this, alive, change, device = std::move(device)] {
        auto a = alive.lock();
        if (a && *a && handler_) handler_(change, device);
    });
}

// Keyed by uniqueID, so a device whose id appears in both lists is never reported. Disconnections
// are posted before connections.
void CaptureDeviceObserver::refreshMicrophones(bool report) {
    if (!pulse_ || !pulse_->isConnected()) return;
    std::map<std::string, CaptureDeviceRef> now;
    for (auto& device : microphonesOf(*pulse_)) now[device->uniqueID] = device;
    if (report) {
        for (const auto& [name, device] : microphones_) {
            if (!now.count(name)) post(Change::Disconnected, device);
        }
        for (const auto& [name, device] : now) {
            if (!microphones_.count(name)) post(Change::Connected, device);
        }
    }
    microphones_ = std::move(now);
}

void CaptureDeviceObserver::watchCameras() {
    udev_ = udev_new();
    if (!udev_) return;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    // Any failure returns before the thread starts; the destructor frees whatever was made.
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "video4linux", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        return;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;
    // What is plugged in now, so that a later removal can name the device.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        std::string node = entry.path().string();
        // Only nodes whose names start with "video" are queried.
        if (entry.path().filename().string().rfind("video", 0) != 0) continue;
        if (auto info = queryV4l2Device(node)) {
            if (auto device = captureDeviceFromV4l2(*info)) cameras_[node] = device;
        }
    }
    watchingCameras_ = true;
    udevThread_ = std::thread([this] { runUdev(); });
}

void CaptureDeviceObserver::runUdev() {
    const int fd = udev_monitor_get_fd(monitor_);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        int rc = ::poll(fds, 2, kPollMs);
        // Exits when the flag is cleared or the eventfd is readable; timeouts and EINTR go round
        // again.
        if (!*alive_ || (rc > 0 && (fds[1].revents & POLLIN))) return;
        if (rc < 0 && errno != EINTR) return;
        if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
        udev_device* dev = udev_monitor_receive_device(monitor_);
        if (!dev) continue;
        const char* action = udev_device_get_action(dev);
        const char* devnode = udev_device_get_devnode(dev);
        std::string node = devnode ? devnode : "";
        std::string what = action ? action : "";
        // Action and node are copied first, because their strings belong to `dev`.
        udev_device_unref(dev);
        if (node.empty()) continue;
        if (what == "add") {
            auto info = queryV4l2Device(node);
            CaptureDeviceRef device = info ? captureDeviceFromV4l2(*info) : nullptr;
            // Metadata nodes beside a camera are not capture devices: nothing to report.
            if (!device) continue;
            cameras_[node] = device;
            post(Change::Connected, device);
        } else if (what == "remove") {
            auto it = cameras_.find(node);
            // The removal of a node never recorded, such as a metadata node, is ignored.
            if (it == cameras_.end()) continue;
            auto device = it->second;
            cameras_.erase(it);
            post(Change::Disconnected, device);
        }
    }
}

}  // namespace qev
