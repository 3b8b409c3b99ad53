/*
 * Drives Video4Linux2 cameras through libv4l2. Probing turns a /dev/video node into a
 * V4l2DeviceInfo with its capabilities, enumerated sizes and frame intervals, and udev identity;
 * captureDeviceFromV4l2 and deviceFormatsFromV4l2 then turn that into a CaptureDevice with
 * DeviceFormats. Streaming opens the node, sets format and rate, and maps a small ring of kernel
 * buffers. A thread polls for filled buffers, passes each to CameraFrameWorker for conversion and
 * requeues it at once. An eventfd wakes that thread for stopping, and the stream's timestamps are
 * either monotonic driver stamps or arrival times, both on the host clock.
 */
#include "V4l2Camera.h"

#include "CameraFrameConverter.h"
#include "CameraFrameWorker.h"
#include "platform/HostClock.h"
#include "platform/SystemLog.h"

#include <libudev.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qev {

namespace {

uint32_t subtypeOf(uint32_t pixelFormat) {
    // NV12 is reported as the '420v' subtype, which captureFormats prefers among equally fast
    // formats of one size.
    if (pixelFormat == V4L2_PIX_FMT_NV12) return kSubtype420v;
    // V4L2 stores the first character in the low byte.
    return (pixelFormat & 0xff) << 24 | ((pixelFormat >> 8) & 0xff) << 16 | ((pixelFormat >> 16) & 0xff) << 8 |
           ((pixelFormat >> 24) & 0xff);
}

// A V4L2 interval is seconds per frame, so the rate is denominator over numerator: 1/30 gives 30.
// A zero numerator gives 0, which callers drop.
double rateOf(const V4l2Fraction& interval) {
    return interval.numerator ? double(interval.denominator) / double(interval.numerator) : 0;
}

// The interval is taken by value, so halving leaves the caller's copy alone. For example,
// 1/4294967295 is halved once, to 1/2147483647, and the numerator stays at least 1. A zero term
// gives an invalid time.
MediaTime durationOf(V4l2Fraction interval) {
    // MediaTime's timescale is 32-bit signed; halve both terms until it fits.
    while (interval.denominator > uint32_t(INT32_MAX)) {
        interval.denominator /= 2;
        interval.numerator = std::max(1u, interval.numerator / 2);
    }
    if (interval.numerator == 0 || interval.denominator == 0) return MediaTime::invalid();
    return MediaTime(int64_t(interval.numerator), int32_t(interval.denominator));
}

std::string errnoText(int err) { return std::strerror(err); }

// The ioctl is retried when a signal interrupts it. errno is left from the last attempt for
// callers that format it.
int xioctl(int fd, unsigned long request, void* arg) {
    int rc;
    do {
        rc = v4l2_ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// V4L2 fills fixed-size byte arrays that need not end in a terminator, so strnlen bounds the
// length by the array size.
std::string cString(const uint8_t* bytes, size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
}

}  // namespace

// Only pixel formats the converter supports are kept. Emulated formats (converted by libv4l2) are
// dropped when any native supported one exists, and are kept otherwise.
std::vector<DeviceFormatRef> deviceFormatsFromV4l2(const std::vector<V4l2SizeMode>& modes) {
    bool hasNative = std::any_of(modes.begin(), modes.end(), [](const V4l2SizeMode& m) {
        return !m.emulated && CameraFrameConverter::supports(m.pixelFormat);
    });
    std::vector<DeviceFormatRef> out;
    for (const auto& mode : modes) {
        if (!CameraFrameConverter::supports(mode.pixelFormat)) continue;
        if (mode.emulated && hasNative) continue;
        if (mode.width <= 0 || mode.height <= 0) continue;
        auto format = std::make_shared<DeviceFormat>();
        format->mediaType = DeviceFormat::MediaType::Video;
        format->mediaSubtype = subtypeOf(mode.pixelFormat);
        format->width = mode.width;
        format->height = mode.height;
        format->pixelFormat = mode.pixelFormat;
        // Each discrete interval becomes its own range with equal minimum and maximum rates. Zero
        // or unrepresentable intervals are skipped.
        for (const auto& interval : mode.intervals) {
            double rate = rateOf(interval);
            MediaTime duration = durationOf(interval);
            if (rate <= 0 || !duration.isValid()) continue;
            format->frameRateRanges.push_back({rate, rate, duration});
        }
        // A stepwise or continuous interval adds one range from its slowest to its fastest rate,
        // with the fastest rate's duration as the minimum.
        if (mode.intervalRange) {
            const auto& [shortest, longest] = *mode.intervalRange;
            double fast = rateOf(shortest), slow = rateOf(longest);
            MediaTime duration = durationOf(shortest);
            if (fast > 0 && slow > 0 && duration.isValid()) {
                format->frameRateRanges.push_back({std::min(slow, fast), std::max(slow, fast), duration});
            }
        }
        out.push_back(std::move(format));
    }
    return out;
}

CaptureDeviceRef captureDeviceFromV4l2(const V4l2DeviceInfo& info) {
    // A node without both video capture and streaming (a metadata node, for example) gives no
    // device.
    if (!info.canCapture) return nullptr;
    auto device = std::make_shared<CaptureDevice>();
    device->localizedName = info.card.empty() ? info.node : info.card;
    // The transport comes from the prefix of the bus info. An unknown prefix leaves the
    // CaptureDevice default in place.
    const bool usb = info.busInfo.rfind("usb-", 0) == 0;
    const bool loopback = info.driver == "v4l2 loopback" || info.driver == "v4l2loopback";
    if (loopback) {
        device->transportType = Transport::kVirtual;
    } else if (usb) {
        device->transportType = Transport::kUSB;
    } else if (info.busInfo.rfind("PCI:", 0) == 0 || info.busInfo.rfind("PCIe:", 0) == 0) {
        device->transportType = Transport::kPCI;
    } else if (info.busInfo.rfind("platform:", 0) == 0) {
        device->transportType = Transport::kBuiltIn;
    }
    // A camera fixed inside the machine reports a non-removable port; the rest are plugged in.
    if (loopback) {
        device->deviceType = CaptureDevice::DeviceType::Other;
        device->deviceTypeName = "V4L2 loopback";
    } else if (device->transportType == Transport::kBuiltIn || (usb && info.removable == "fixed")) {
        device->deviceType = CaptureDevice::DeviceType::BuiltInWideAngleCamera;
    } else {
        device->deviceType = CaptureDevice::DeviceType::ExternalCamera;
    }
    std::string model = info.product;
    // For example, product "Cam" with vendor "abcd" and product id "1234" gives "Cam
    // VendorID_0xabcd ProductID_0x1234". Without a product name the ids stand alone, and with
    // nothing at all the driver name is used.
    if (!info.vendorID.empty() && !info.productID.empty()) {
        model +=
            (model.empty() ? "" : " ") + std::string("VendorID_0x") + info.vendorID + " ProductID_0x" + info.productID;
    }
    if (model.empty()) model = info.driver;
    device->modelID = model;
    device->manufacturer = info.manufacturer.empty() ? info.driver : info.manufacturer;
    // Stable across runs and ports when the device has a serial; else tied to its port.
    std::string base = !info.serial.empty() ? info.serial : (!info.busInfo.empty() ? info.busInfo : info.node);
    // The udev index attribute tells apart nodes that share one serial or port. A missing index
    // counts as "0", so serial "S1" gives "v4l2:S1:0".
    device->uniqueID = "v4l2:" + base + ":" + (info.usbIndex.empty() ? "0" : info.usbIndex);
    device->address = info.node;
    device->formats = deviceFormatsFromV4l2(info.modes);
    return device;
}

// Expands a stepwise or continuous size range into its maximum size plus the common sizes that lie
// inside the range and on its step grid. A step of 0 or 1 accepts any value. For example, 320 to
// 1920 in steps of 8 across and 240 to 1080 in steps of 8 down gives 1920x1080 first, then
// 1280x720 among others, while 1600x1200 fails on height. The maximum size is never listed twice.
std::vector<std::pair<int, int>> stepwiseFrameSizes(int minW, int maxW, int stepW, int minH, int maxH, int stepH) {
    static const std::pair<int, int> kCommon[] = {
        {3840, 2160}, {2560, 1440}, {1920, 1080}, {1600, 1200}, {1280, 960}, {1280, 720},
        {1024, 768},  {960, 540},   {800, 600},   {640, 480},   {640, 360},  {320, 240},
    };
    auto fits = [&](int w, int h) {
        auto on = [](int v, int lo, int hi, int step) {
            return v >= lo && v <= hi && (step <= 1 || (v - lo) % step == 0);
        };
        return on(w, minW, maxW, stepW) && on(h, minH, maxH, stepH);
    };
    std::vector<std::pair<int, int>> sizes;
    if (maxW > 0 && maxH > 0) sizes.emplace_back(maxW, maxH);
    for (auto [w, h] : kCommon) {
        if (fits(w, h) && !(w == maxW && h == maxH)) sizes.emplace_back(w, h);
    }
    return sizes;
}

namespace {

// Looks the node up by its character device number. The serial comes from a udev property; vendor,
// product, names and removability come from the parent USB device, so a device that is not on USB
// leaves those empty. The parent belongs to dev and is not released separately.
void readUdev(V4l2DeviceInfo& info, dev_t rdev) {
    udev* u = udev_new();
    if (!u) return;
    udev_device* dev = udev_device_new_from_devnum(u, 'c', rdev);
    if (dev) {
        auto prop = [&](udev_device* d, const char* name) {
            const char* v = udev_device_get_property_value(d, name);
            return std::string(v ? v : "");
        };
        auto attr = [&](udev_device* d, const char* name) {
            const char* v = udev_device_get_sysattr_value(d, name);
            std::string s = v ? v : "";
            while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
            return s;
        };
        info.serial = prop(dev, "ID_SERIAL");
        info.usbIndex = attr(dev, "index");
        if (udev_device* usbdev = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
            info.vendorID = attr(usbdev, "idVendor");
            info.productID = attr(usbdev, "idProduct");
            info.product = attr(usbdev, "product");
            info.manufacturer = attr(usbdev, "manufacturer");
            info.removable = attr(usbdev, "removable");
        }
        udev_device_unref(dev);
    }
    udev_unref(u);
}

// At most 64 discrete intervals are read. A stepwise or continuous answer describes the whole
// range at index 0, so enumeration stops there.
void readIntervals(int fd, V4l2SizeMode& mode) {
    v4l2_frmivalenum iv{};
    iv.pixel_format = mode.pixelFormat;
    iv.width = uint32_t(mode.width);
    iv.height = uint32_t(mode.height);
    for (iv.index = 0; iv.index < 64 && xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            mode.intervals.push_back({iv.discrete.numerator, iv.discrete.denominator});
        } else {
            mode.intervalRange = std::make_pair(V4l2Fraction{iv.stepwise.min.numerator, iv.stepwise.min.denominator},
                                                V4l2Fraction{iv.stepwise.max.numerator, iv.stepwise.max.denominator});
            break;
        }
    }
}

}  // namespace

// An open failure gives nullopt. A failed QUERYCAP still returns the info, but with canCapture
// false and no modes. device_caps is used when present because it describes this node rather than
// the whole device.
std::optional<V4l2DeviceInfo> queryV4l2Device(const std::string& node) {
    int fd = v4l2_open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    V4l2DeviceInfo info;
    info.node = node;
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
        info.driver = cString(cap.driver, sizeof cap.driver);
        info.card = cString(cap.card, sizeof cap.card);
        info.busInfo = cString(cap.bus_info, sizeof cap.bus_info);
        uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        info.canCapture = (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
    }
    if (info.canCapture) {
        v4l2_fmtdesc desc{};
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The limits of 64 formats and 256 sizes bound enumeration even if a driver never reports
        // the end.
        for (desc.index = 0; desc.index < 64 && xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
            const bool emulated = desc.flags & V4L2_FMT_FLAG_EMULATED;
            v4l2_frmsizeenum size{};
            size.pixel_format = desc.pixelformat;
            for (size.index = 0; size.index < 256 && xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
                std::vector<std::pair<int, int>> sizes;
                if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    sizes.emplace_back(int(size.discrete.width), int(size.discrete.height));
                } else {
                    const auto& s = size.stepwise;
                    sizes = stepwiseFrameSizes(int(s.min_width), int(s.max_width), int(s.step_width), int(s.min_height),
                                               int(s.max_height), int(s.step_height));
                }
                for (auto [w, h] : sizes) {
                    V4l2SizeMode mode;
                    mode.pixelFormat = desc.pixelformat;
                    mode.emulated = emulated;
                    mode.width = w;
                    mode.height = h;
                    readIntervals(fd, mode);
                    info.modes.push_back(std::move(mode));
                }
                // A stepwise or continuous size answer covers every size at index 0 and was
                // expanded above, so enumeration stops.
                if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            }
        }
    }
    struct stat st {};
    // The device number is read before the descriptor closes, and udev is then queried without the
    // node open.
    bool haveDevnum = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    v4l2_close(fd);
    if (haveDevnum) readUdev(info, st.st_rdev);
    return info;
}

// ---------------------------------------------------------------------------------------
// Streaming

namespace {

// This is a request: the driver may grant a different count, and fewer than 2 is refused in
// startStreaming.
constexpr int kBufferCount = 4;
// The poll timeout lets the thread recheck stopping_ four times a second even if no wake arrives.
constexpr int kFramePollMs = 250;

class V4l2CameraStream final : public CameraStream {
public:
    // The stream owns fd from here on. The current format is read right away, so start without
    // configure streams whatever the device is set to.
    V4l2CameraStream(CaptureDeviceRef device, int fd) : device_(std::move(device)), fd_(fd) {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        readCurrentFormat();
    }

    ~V4l2CameraStream() override {
        stop();
        if (wake_ >= 0) ::close(wake_);
        if (fd_ >= 0) v4l2_close(fd_);
    }

    // Streaming is stopped first, because the buffers are tied to the old format. A rate such as
    // 1001/30000 goes to S_PARM as numerator and denominator. A failed restart is reported only
    // when no earlier error was set.
    bool configure(const DeviceFormatRef& format, const MediaTime& frameDuration, std::string* error) override {
        if (!format) return setError(error, "no format");
        const bool wasStreaming = isStreaming();
        if (wasStreaming) stopStreaming();
        bool ok = setFormat(format->pixelFormat, format->width, format->height, error);
        if (ok && frameDuration.isNumeric() && frameDuration.value > 0) {
            v4l2_streamparm parm{};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parm.parm.capture.timeperframe.numerator = uint32_t(frameDuration.value);
            parm.parm.capture.timeperframe.denominator = uint32_t(frameDuration.timescale);
            // Devices without a rate control (ENOTTY) simply run at their own rate.
            if (xioctl(fd_, VIDIOC_S_PARM, &parm) < 0 && errno != ENOTTY && errno != EINVAL) {
                ok = setError(error, device_->localizedName + ": " + errnoText(errno));
            }
        }
        // The driver may have adjusted the rate, so the stream reads back what the device actually
        // runs.
        readCurrentFormat();
        if (wasStreaming) {
            std::string restartError;
            if (!startStreaming(&restartError) && ok) ok = setError(error, restartError);
        }
        return ok;
    }

    bool start(FrameHandler onFrame, ErrorHandler onError, std::string* error) override {
        onFrame_ = std::move(onFrame);
        onError_ = std::move(onError);
        if (isStreaming()) return true;
        return startStreaming(error);
    }

    void stop() override { stopStreaming(); }

    bool isStreaming() const override { return thread_.joinable(); }

private:
    static bool setError(std::string* error, const std::string& text) {
        if (error) *error = text;
        return false;
    }

    // With a null error pointer, as in startStreaming's search, failures stay silent.
    bool setFormat(uint32_t pixelFormat, int width, int height, std::string* error) {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.pixelformat = pixelFormat;
        fmt.fmt.pix.width = uint32_t(width);
        fmt.fmt.pix.height = uint32_t(height);
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(fd_, VIDIOC_S_FMT, &fmt) < 0)
            return setError(error, device_->localizedName + ": " + errnoText(errno));
        // Drivers adjust what they cannot do; a different format is a refusal.
        if (fmt.fmt.pix.pixelformat != pixelFormat || int(fmt.fmt.pix.width) != width ||
            int(fmt.fmt.pix.height) != height) {
            return setError(error, device_->localizedName + ": the device does not run " + std::to_string(width) + "x" +
                                       std::to_string(height) + " in this pixel format");
        }
        return true;
    }

    // A failed G_FMT keeps the previous size and format. The duration, however, turns invalid
    // unless G_PARM succeeds with non-zero terms.
    void readCurrentFormat() {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_G_FMT, &fmt) == 0) {
            pixelFormat_ = fmt.fmt.pix.pixelformat;
            width_ = int(fmt.fmt.pix.width);
            height_ = int(fmt.fmt.pix.height);
            bytesPerLine_ = int(fmt.fmt.pix.bytesperline);
        }
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        frameDuration_ = MediaTime::invalid();
        if (xioctl(fd_, VIDIOC_G_PARM, &parm) == 0) {
            const auto& t = parm.parm.capture.timeperframe;
            frameDuration_ = durationOf({t.numerator, t.denominator});
        }
    }

    // Order matters: a readable format first, then REQBUFS, mapping and queueing every buffer,
    // STREAMON, and only then the thread.
    bool startStreaming(std::string* error) {
        // A device left in a format we cannot convert is moved to the first one we can.
        if (!CameraFrameConverter::supports(pixelFormat_)) {
            bool moved = false;
            for (const auto& f : device_->formats) {
                if (setFormat(f->pixelFormat, f->width, f->height, nullptr)) {
                    moved = true;
                    break;
                }
            }
            readCurrentFormat();
            if (!moved) return setError(error, device_->localizedName + ": no pixel format this studio can read");
        }
        v4l2_requestbuffers req{};
        req.count = kBufferCount;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return failStart(error);
        if (req.count < 2) {
            releaseBuffers();
            return setError(error, device_->localizedName + ": the driver gave too few buffers");
        }
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) return failStart(error);
            void* start = v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
            if (start == MAP_FAILED) return failStart(error);
            // Each mapping is recorded before it is queued, so failStart also unmaps one whose
            // QBUF failed.
            buffers_.push_back({start, buf.length});
            if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0) return failStart(error);
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return failStart(error);
        uint64_t drain = 0;
        // Leftover wake counts from an earlier stop are read away. Otherwise the new thread would
        // see POLLIN on wake_ and end at once.
        while (::read(wake_, &drain, sizeof drain) > 0) {}
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    bool failStart(std::string* error) {
        // errno is saved first, because the munmap and ioctl calls in releaseBuffers may change
        // it.
        std::string text = errnoText(errno);
        releaseBuffers();
        return setError(error, device_->localizedName + ": " + text);
    }

    // Unmaps every buffer, then asks for zero buffers so the driver frees its own. The result is
    // ignored, because this is cleanup.
    void releaseBuffers() {
        for (auto& b : buffers_) v4l2_munmap(b.start, b.length);
        buffers_.clear();
        v4l2_requestbuffers req{};
        req.count = 0;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        xioctl(fd_, VIDIOC_REQBUFS, &req);
    }

    // The capture thread is joined before the worker stops, so nothing is submitted to a stopped
    // worker. reportedDrops_ is cumulative: with 12 drops in total and 5 already logged, 7 are
    // logged now.
    void stopStreaming() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        thread_.join();
        worker_.stop();
        const int dropped = worker_.dropped();
        if (dropped > reportedDrops_) {
            SystemLog::write(device_->localizedName + ": " + std::to_string(dropped - reportedDrops_) +
                             " frames dropped because conversion fell behind");
            reportedDrops_ = dropped;
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd_, VIDIOC_STREAMOFF, &type);
        releaseBuffers();
    }

    void fail(const std::string& text) {
        if (onError_) onError_(device_->localizedName + ": " + text);
    }

    // poll watches the device and the eventfd together. A wake or stopping_ ends the thread
    // quietly, a timeout just loops, and real failures go to onError_ and end the thread.
    void run() {
        while (!stopping_) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int rc = ::poll(fds, 2, kFramePollMs);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return fail(errnoText(errno));
            }
            if (stopping_ || (fds[1].revents & POLLIN)) return;
            if (rc == 0) continue;
            // A device that answers QUERYCAP is taken as still present. If it also has a frame
            // ready, that frame is dequeued as usual.
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // Tell a vanished device from a hiccup: the node answers nothing any more.
                v4l2_capability cap{};
                if (xioctl(fd_, VIDIOC_QUERYCAP, &cap) < 0) return fail(errnoText(errno));
                if (!(fds[0].revents & POLLIN)) return fail("the device stopped streaming");
            }
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
                // The descriptor is non-blocking, so EAGAIN only means no buffer was ready after
                // all.
                if (errno == EAGAIN) continue;
                return fail(errnoText(errno));
            }
            const int64_t arrival = HostClock::nowNanoseconds();
            // timeval becomes nanoseconds: 12 s and 500000 us give 12,500,000,000.
            int64_t ns = int64_t(buf.timestamp.tv_sec) * 1'000'000'000 + int64_t(buf.timestamp.tv_usec) * 1000;
            // Drivers stamp on the monotonic clock, the host clock itself; others are stamped now.
            if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC || ns <= 0)
                ns = arrival;
            // This thread only copies the frame and gives the buffer back; the worker converts it.
            if (buf.index < buffers_.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
                // Some drivers leave bytesused at 0, in which case the full buffer length is used.
                // The result is capped at the mapped length.
                size_t used = std::min<size_t>(buf.bytesused ? buf.bytesused : buf.length, buffers_[buf.index].length);
                worker_.submit({pixelFormat_, width_, height_, bytesPerLine_},
                               static_cast<const uint8_t*>(buffers_[buf.index].start), used,
                               {frameDuration_, MediaTime(ns, HostClock::kTimescale), MediaTime::invalid()});
            }
            // Requeueing right after the copy keeps the kernel ring full. A failure here ends the
            // thread.
            if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0) return fail(errnoText(errno));
        }
    }

    struct Mapped {
        void* start;
        size_t length;
    };

    CaptureDeviceRef device_;
    int fd_ = -1;
    int wake_ = -1;
    std::vector<Mapped> buffers_;
    std::thread thread_;
    // Atomic because stopStreaming writes it on the caller's thread while run reads it on the
    // capture thread.
    std::atomic<bool> stopping_{false};
    FrameHandler onFrame_;
    ErrorHandler onError_;
    // After the handler it calls, so it stops first.
    CameraFrameWorker worker_{[this](VideoSampleRef sample) {
        if (onFrame_) onFrame_(std::move(sample));
    }};
    // The drop total already written to the system log, so each stop logs only drops that are new.
    int reportedDrops_ = 0;
    uint32_t pixelFormat_ = 0;
    int width_ = 0;
    int height_ = 0;
    int bytesPerLine_ = 0;
    MediaTime frameDuration_;
};

// Returns the trailing number of a node path, so "/dev/video10" gives 10 and sorts after
// "/dev/video2". A path with no trailing digits gives INT32_MAX and sorts last.
int nodeNumber(const std::string& node) {
    auto pos = node.find_last_not_of("0123456789");
    if (pos == std::string::npos || pos + 1 >= node.size()) return INT32_MAX;
    return std::atoi(node.c_str() + pos + 1);
}

class V4l2CameraBackend final : public CameraBackend {
public:
    // Monotonic driver stamps are the host clock; any other kind is replaced by the arrival time.
    SampleClock clock() const override { return SampleClock::host; }

    // Lists names that start with "video" and have something after it. The error_code keeps a
    // missing or unreadable /dev from throwing, and yields an empty list. Nodes that fail to open
    // or cannot capture are skipped.
    std::vector<CaptureDeviceRef> devices() override {
        std::vector<std::string> nodes;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("video", 0) == 0 && name.size() > 5) nodes.push_back(entry.path().string());
        }
        std::sort(nodes.begin(), nodes.end(),
                  [](const std::string& a, const std::string& b) { return nodeNumber(a) < nodeNumber(b); });
        std::vector<CaptureDeviceRef> out;
        for (const auto& node : nodes) {
            auto info = queryV4l2Device(node);
            if (!info) continue;
            if (auto device = captureDeviceFromV4l2(*info)) out.push_back(std::move(device));
        }
        return out;
    }

    // The device's address is its node path. On success the stream takes over the descriptor and
    // closes it when destroyed.
    std::unique_ptr<CameraStream> open(const CaptureDeviceRef& device, std::string* error) override {
        if (!device || device->address.empty()) {
            if (error) *error = "no device";
            return nullptr;
        }
        int fd = v4l2_open(device->address.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (error) *error = device->localizedName + ": " + errnoText(errno);
            return nullptr;
        }
        return std::make_unique<V4l2CameraStream>(device, fd);
    }
};

}  // namespace

// Every call creates a new backend, which keeps no state between calls.
std::shared_ptr<CameraBackend> makeV4l2CameraBackend() { return std::make_shared<V4l2CameraBackend>(); }

}  // namespace qev
