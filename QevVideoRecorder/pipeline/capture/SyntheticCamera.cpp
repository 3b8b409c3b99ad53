/*
 * Implements the synthetic camera. The backend hands out devices and streams, and all of them
 * share one mutex-guarded State through which tests inject failures and read counters. Each opened
 * stream runs its own thread, which wakes once per frame duration and checks State for a pending
 * disappearance and the clock offset. It then draws the test picture into a pooled BGRA buffer and
 * passes it to the frame handler. Streams count themselves in State for as long as they exist, so
 * tests can see streams that were never destroyed.
 */
#include "SyntheticCamera.h"

#include "platform/HostClock.h"
#include "platform/PixelBufferPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qev {

// The camera and every stream hold this through shared_ptr, so a stream that outlives the camera
// still has it. Every field is read and written only under mutex.
struct SyntheticCamera::State {
    mutable std::mutex mutex;
    std::vector<CaptureDeviceRef> devices;
    MediaTime clockOffset = MediaTime::zero();
    std::map<std::string, std::string> openErrors;
    std::string configureError;
    // A negative value means never. A positive value counts down once per frame, and at 0 every
    // running stream reports disappearError.
    int disappearFrames = -1;
    std::string disappearError;
    int framesDelivered = 0;
    int openStreams = 0;
    std::optional<Configuration> lastConfiguration;
};

namespace {

class SyntheticStream final : public CameraStream {
public:
    // A new stream starts on the device's first format and that format's first minimum duration,
    // or 1/30 when it has no ranges. A device without formats leaves format_ null, so start fails
    // until configure supplies one.
    SyntheticStream(std::shared_ptr<SyntheticCamera::State> state, CaptureDeviceRef device)
        : state_(std::move(state)), device_(std::move(device)) {
        if (!device_->formats.empty()) {
            format_ = device_->formats.front();
            duration_ =
                format_->frameRateRanges.empty() ? MediaTime(1, 30) : format_->frameRateRanges.front().minFrameDuration;
        }
        std::lock_guard lock(state_->mutex);
        ++state_->openStreams;
    }
    ~SyntheticStream() override {
        stop();
        std::lock_guard lock(state_->mutex);
        --state_->openStreams;
    }

    // The injected error returns before recording, so lastConfiguration shows only the
    // configurations that were accepted. A non-numeric or non-positive duration keeps the previous
    // one.
    bool configure(const DeviceFormatRef& format, const MediaTime& frameDuration, std::string* error) override {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->configureError.empty()) {
                if (error) *error = state_->configureError;
                return false;
            }
            state_->lastConfiguration = SyntheticCamera::Configuration{format, frameDuration};
        }
        bool was = isStreaming();
        // The thread is stopped before format_ and duration_ change, because run reads them
        // without a lock. It is restarted only if it was running before.
        stop();
        format_ = format;
        if (frameDuration.isNumeric() && frameDuration.value > 0) duration_ = frameDuration;
        if (was) return startThread(error);
        return true;
    }

    bool start(FrameHandler onFrame, ErrorHandler onError, std::string* error) override {
        onFrame_ = std::move(onFrame);
        onError_ = std::move(onError);
        // A second start while the stream is running keeps the current thread and reports success.
        if (isStreaming()) return true;
        return startThread(error);
    }

    // stopping_ is set under the same mutex the wait predicate uses, so the notify cannot be
    // missed. After the join the thread is no longer joinable and isStreaming turns false.
    void stop() override {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    bool isStreaming() const override { return thread_.joinable(); }

private:
    // stopping_ is reset before the new thread starts, so a stream can run again after stop.
    bool startThread(std::string* error) {
        if (!format_) {
            if (error) *error = device_->localizedName + ": no format";
            return false;
        }
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // Deadlines advance by a fixed period from the first one instead of from each wakeup, so time
    // spent drawing does not add up. With 1/30 the period is 33,333,333 ns and fps is 30.
    void run() {
        PixelBufferPool pool(PixelFormat::BGRA);
        const double seconds = duration_.seconds();
        const auto period = std::chrono::nanoseconds(int64_t(seconds * 1e9));
        const double fps = seconds > 0 ? 1.0 / seconds : 30;
        auto next = std::chrono::steady_clock::now();
        for (int64_t index = 0;; ++index) {
            {
                std::unique_lock lock(mutex_);
                // wait_until returns the predicate's value: true means stop was asked for before
                // the deadline.
                if (wake_.wait_until(lock, next, [&] { return stopping_; })) return;
            }
            next += period;
            std::string failure;
            MediaTime offset;
            {
                std::lock_guard lock(state_->mutex);
                // After disappearAfter(2), the counter goes 2 to 1 and 1 to 0 while two frames are
                // delivered, and the third pass reports the error. The counter stays at 0, so
                // other running streams fail too. The thread then ends, but it stays joinable
                // until stop.
                if (state_->disappearFrames == 0)
                    failure = state_->disappearError;
                else if (state_->disappearFrames > 0)
                    --state_->disappearFrames;
                offset = state_->clockOffset;
            }
            if (!failure.empty()) {
                if (onError_) onError_(device_->localizedName + ": " + failure);
                return;
            }
            auto pixels = pool.acquire(format_->width, format_->height);
            // When the pool has no buffer the frame is skipped and not counted, but index still
            // advances, so the picture keeps moving.
            if (!pixels) continue;
            SyntheticCamera::drawFrame(*pixels, index, fps);
            // Like a real camera, a frame is handed over once its exposure is over: stamped a
            // frame's length before now.
            MediaTime pts = HostClock::now() - duration_ + offset;
            auto sample = VideoSample::make(std::move(pixels), {{duration_, pts, MediaTime::invalid()}});
            if (onFrame_) onFrame_(std::move(sample));
            std::lock_guard lock(state_->mutex);
            ++state_->framesDelivered;
        }
    }

    std::shared_ptr<SyntheticCamera::State> state_;
    CaptureDeviceRef device_;
    DeviceFormatRef format_;
    MediaTime duration_ = MediaTime(1, 30);
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    FrameHandler onFrame_;
    ErrorHandler onError_;
};

}  // namespace

SyntheticCamera::SyntheticCamera() : state_(std::make_shared<State>()) {
    // This default device is replaced as a whole by setDevices.
    state_->devices.push_back(makeDevice("Synthetic Camera", {{854, 480}, {640, 360}}));
}

SyntheticCamera::~SyntheticCamera() = default;

CaptureDeviceRef SyntheticCamera::makeDevice(const std::string& name, const std::vector<std::pair<int, int>>& sizes,
                                             double maxRate, const std::string& uniqueID) {
    auto device = std::make_shared<CaptureDevice>();
    device->localizedName = name;
    // Without an explicit id the unique id is "synthetic:" followed by the name, so two devices
    // with the same name collide unless ids are given.
    device->uniqueID = uniqueID.empty() ? "synthetic:" + name : uniqueID;
    device->modelID = "Test Pattern";
    device->manufacturer = "Qev";
    device->deviceType = CaptureDevice::DeviceType::ExternalCamera;
    device->transportType = Transport::kUSB;
    device->address = device->uniqueID;
    for (auto [w, h] : sizes) {
        auto f = std::make_shared<DeviceFormat>();
        f->mediaSubtype = kSubtype420v;
        f->width = w;
        f->height = h;
        // Every size gets one range, from 1 to maxRate, with a minimum duration of 1/maxRate on a
        // microsecond timescale.
        f->frameRateRanges.push_back({1, maxRate, MediaTime::fromSeconds(1.0 / maxRate, 1'000'000)});
        device->formats.push_back(std::move(f));
    }
    return device;
}

void SyntheticCamera::setDevices(std::vector<CaptureDeviceRef> devices) {
    std::lock_guard lock(state_->mutex);
    state_->devices = std::move(devices);
}

void SyntheticCamera::setClockOffset(const MediaTime& offset) {
    std::lock_guard lock(state_->mutex);
    state_->clockOffset = offset;
}

void SyntheticCamera::failOpen(const std::string& uniqueID, const std::string& error) {
    std::lock_guard lock(state_->mutex);
    // This stays in force for every later open of that id, and a second call for the same id
    // replaces the error.
    state_->openErrors[uniqueID] = error;
}

void SyntheticCamera::failConfigure(const std::string& error) {
    std::lock_guard lock(state_->mutex);
    // An empty string turns the injected failure off again.
    state_->configureError = error;
}

void SyntheticCamera::disappearAfter(int frames, const std::string& error) {
    std::lock_guard lock(state_->mutex);
    state_->disappearFrames = frames;
    state_->disappearError = error;
}

// These counters cover all streams together, because they live in the shared State.
int SyntheticCamera::framesDelivered() const {
    std::lock_guard lock(state_->mutex);
    return state_->framesDelivered;
}

int SyntheticCamera::openStreams() const {
    std::lock_guard lock(state_->mutex);
    return state_->openStreams;
}

std::optional<SyntheticCamera::Configuration> SyntheticCamera::lastConfiguration() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastConfiguration;
}

std::vector<CaptureDeviceRef> SyntheticCamera::devices() {
    std::lock_guard lock(state_->mutex);
    return state_->devices;
}

// The injected error is looked up by uniqueID under the lock. A stream that opens successfully
// gets the shared State.
std::unique_ptr<CameraStream> SyntheticCamera::open(const CaptureDeviceRef& device, std::string* error) {
    if (!device) {
        if (error) *error = "no device";
        return nullptr;
    }
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->openErrors.find(device->uniqueID);
        if (it != state_->openErrors.end()) {
            if (error) *error = it->second;
            return nullptr;
        }
    }
    return std::make_unique<SyntheticStream>(state_, device);
}

// The bar moves w/period pixels per frame and wraps once every period frames, which is once per
// second. With w 854 and fps 30: barWidth is 53, and frame 15 puts the bar at x = 15*854/30 = 427.
// Rows are found through bytesPerRow, so any padding at the end of a row is skipped.
void SyntheticCamera::drawFrame(PixelBuffer& buffer, int64_t index, double framesPerSecond) {
    const int w = buffer.width(), h = buffer.height();
    const int period = std::max(1, int(framesPerSecond + 0.5));
    const int barWidth = std::max(1, w / 16);
    const int barX = int((index % period) * int64_t(w) / period);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = buffer.data() + size_t(y) * size_t(buffer.bytesPerRow());
        // The max(1, ...) guards a buffer one pixel tall (or wide, below) against division by
        // zero.
        const uint8_t g = uint8_t(y * 255 / std::max(1, h - 1));
        for (int x = 0; x < w; ++x) {
            uint8_t* p = row + 4 * x;
            const bool bar = x >= barX && x < barX + barWidth;
            p[0] = bar ? 255 : uint8_t(x * 255 / std::max(1, w - 1));  // B
            p[1] = bar ? 255 : g;                                      // G
            // Red rises by 7 each frame and wraps modulo 256 through the uint8_t conversion.
            p[2] = bar ? 255 : uint8_t(index * 7);                     // R
            p[3] = 255;
        }
    }
}

}  // namespace qev
