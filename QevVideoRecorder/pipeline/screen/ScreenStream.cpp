/*
 * Carries out ScreenStream. start() connects to X, optionally opens a PulseAudio record stream on
 * the default sink's monitor, and then starts a capture SerialQueue whose QueueTimer runs
 * Core::tick. Each tick copies the filter and config under the Core mutex and places itself on a
 * fixed grid of frame times. It grabs the target area into a pooled BGRA buffer, marks frames with
 * unchanged pixels as idle, and posts them to the delivery queue. Core is shared so that closures
 * posted there can hold it with shared_from_this. stop() sets the stopped flag, cancels the timer,
 * waits for the capture queue to drain and then stops audio.
 */
#include "pipeline/screen/ScreenStream.h"

#include "pipeline/audio/PulseAudio.h"
#include "pipeline/screen/XcbScreen.h"
#include "platform/HostClock.h"
#include "platform/PixelBufferPool.h"
#include "platform/SerialQueue.h"
#include "settings/NetLog.h"

#include <libyuv/planar_functions.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace qev {

namespace {

// Fill for buffer parts a grab may not cover, written as one 32-bit BGRA pixel.
constexpr uint32_t kOpaqueBlack = 0xff000000u;
// Limit on idle frames: once this long has passed since the last new frame, an unchanged frame
// goes out as new anyway.
constexpr double kIdleRefresh = 1.0;  // seconds

// Uses 30 fps when minimumFrameInterval is invalid. For example, 1/60 s rounds to 16,666,667 ns.
std::chrono::nanoseconds intervalOf(const ScreenStreamConfig& c) {
    double s = c.minimumFrameInterval.isValid() ? c.minimumFrameInterval.seconds() : 1.0 / 30;
    return std::chrono::nanoseconds(int64_t(std::llround(s * 1e9)));
}

// Compares row by row because the two buffers may have different strides. Only width × 4 bytes of
// each row (the BGRA pixels) are compared, so row padding never counts. Buffers of different sizes
// are never the same.
bool samePixels(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    const size_t row = size_t(a.width()) * 4;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.data() + size_t(y) * a.bytesPerRow(), b.data() + size_t(y) * b.bytesPerRow(), row) != 0) {
            return false;
        }
    }
    return true;
}

// Rounds origin and size separately. For example, (10.3, 0, 100.5, 50) at scale 2 gives (21, 0,
// 201, 100).
QRect pixelsOf(const QRectF& points, double scale) {
    return QRect(int(std::lround(points.x() * scale)), int(std::lround(points.y() * scale)),
                 int(std::lround(points.width() * scale)), int(std::lround(points.height() * scale)));
}

// The monitor of the default sink: what everything played on this machine goes through.
std::string systemAudioSource(PulseContext& pulse) {
    // Prefers the monitor name the device list reports for the default sink. Otherwise it appends
    // ".monitor" to the sink name. It returns empty when there is no default sink, and start()
    // treats that as no system audio.
    std::string sink = pulse.defaultSinkName();
    for (const auto& d : pulse.devices(PulseContext::DeviceKind::Sink)) {
        if (d.name == sink && !d.monitorOf.empty()) return d.monitorOf;
    }
    return sink.empty() ? std::string() : sink + ".monitor";
}

}  // namespace

// Holds all state of one stream, so closures on the delivery queue can keep it alive after the
// ScreenStream is destroyed.
struct ScreenStream::Core : std::enable_shared_from_this<Core> {
    explicit Core(SerialQueue& d) : delivery(d) {}
    // The timer was built on the capture queue, so it is released before that queue; the audio
    // stream is released last.
    ~Core() {
        timer.reset();
        capture.reset();
        audio.reset();
    }

    void tick();
    void reportStop(const std::string& message);

    // A reference: the queue passed to the constructor must outlive the Core.
    SerialQueue& delivery;
    FrameHandler onFrame;
    AudioHandler onAudio;
    StopHandler onStop;

    std::mutex mutex;  // filter and config, changed from any thread, read by each grab
    ScreenFilter filter;
    ScreenStreamConfig config;

    // Capture thread only.
    std::shared_ptr<XcbScreen> screen;
    std::unique_ptr<XcbGrabber> grabber;
    PixelBufferPool pool{PixelFormat::BGRA, 8};
    PixelBufferRef previous;
    std::optional<QRectF> previousContent;
    double previousTime = 0;
    std::chrono::nanoseconds interval{0};
    int64_t gridStart = 0;  // host clock, ns: frame times are gridStart + k * interval
    // -1 means the grid has not started; tick() then restarts it at the current time.
    int64_t lastSlot = -1;
    // Collects missed slots, dropped grabs and failed grabs until the next frame is posted, which
    // carries them as lostBefore.
    int lostSinceSent = 0;
    // Makes onStop fire at most once.
    bool stopReported = false;

    std::shared_ptr<PulseContext> pulse;
    std::unique_ptr<PulseRecordStream> audio;
    std::unique_ptr<SerialQueue> capture;
    std::unique_ptr<QueueTimer> timer;

    // Frames posted to the delivery queue and not yet handled; compared against queueDepth.
    std::atomic<int> inFlight{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> sharedMemory{false};
    std::atomic<uint64_t> delivered{0}, idle{0}, dropped{0}, missed{0}, failed{0};
};

// Runs once only. It cancels the timer so no further grabs happen. It skips onStop when stop() has
// already run.
void ScreenStream::Core::reportStop(const std::string& message) {
    if (stopReported) return;
    stopReported = true;
    if (timer) timer->cancel();
    if (!stopped && onStop) onStop(message);
}

void ScreenStream::Core::tick() {
    // Returns at once after stop() has set the flag.
    if (stopped) return;
    ScreenFilter f;
    ScreenStreamConfig c;
    {
        // Copies under the lock, so a concurrent update takes effect whole from the next grab.
        std::lock_guard lock(mutex);
        f = filter;
        c = config;
    }
    const int64_t nowNs = HostClock::nowNanoseconds();
    // Restarts the grid at now on the first tick or when the interval changes, so slots count from
    // this moment.
    if (auto wanted = intervalOf(c); wanted != interval || lastSlot < 0) {
        interval = wanted;
        gridStart = nowNs;
        lastSlot = -1;
    }
    const int64_t step = std::max<int64_t>(1, interval.count());
    const int64_t slot = (nowNs - gridStart) / step;
    // Example: with an interval of 33,333,333 ns, lastSlot 4 and now 200 ms after gridStart, slot
    // is 6. Slot 5 counts as missed and lost.
    if (lastSlot >= 0 && slot > lastSlot + 1) {
        missed += uint64_t(slot - lastSlot - 1);
        lostSinceSent += int(slot - lastSlot - 1);
    }
    lastSlot = slot;
    // The next grab at the next frame time, however late this one is.
    timer->schedule(std::chrono::nanoseconds(gridStart + (slot + 1) * step - HostClock::nowNanoseconds()));

    // A consumer that falls behind loses grabs, never makes the capture wait.
    if (inFlight.load() >= c.queueDepth) {
        // The slot is still used up: a full queue counts as both dropped and lost.
        ++dropped;
        ++lostSinceSent;
        return;
    }

    const MediaTime time(nowNs, HostClock::kTimescale);
    // A scale that is unset or not positive counts as 1.
    const double s = f.pointPixelScale > 0 ? f.pointPixelScale : 1;
    ScreenFrameInfo info;
    QRect area;
    // The window's current toplevel rectangle in pixels is read on each tick, so the capture
    // follows moves. Its content rectangle is reported in points at the origin.
    if (f.kind == ScreenFilter::Kind::window) {
        auto rect = f.window ? screen->toplevelRect(f.window->id) : std::nullopt;
        if (!rect) {
            // With a broken connection this ends the capture. Otherwise the tick is skipped with
            // no loss counted.
            if (screen->isBroken()) reportStop("соединение с X-сервером потеряно");
            return;  // the window is unmapped or gone: nothing to show
        }
        area = *rect;
        info.contentRect = QRectF(0, 0, area.width() / s, area.height() / s);
        info.scaleFactor = s;
    } else {
        // The display's frame in points, scaled to pixels.
        area = pixelsOf(f.display.frame, s);
    }

    // The buffer always has the configured size, whatever the area. A null buffer from the pool
    // counts as a failed grab.
    PixelBufferRef buffer = pool.acquire(c.width, c.height);
    if (!buffer) {
        ++failed;
        ++lostSinceSent;
        return;
    }
    // Window grabs, whose size varies, and areas smaller than the buffer are cleared first, so
    // uncovered parts are black rather than whatever the buffer held.
    if (f.kind == ScreenFilter::Kind::window || area.width() < c.width || area.height() < c.height) {
        libyuv::ARGBRect(buffer->data(), buffer->bytesPerRow(), 0, 0, buffer->width(), buffer->height(), kOpaqueBlack);
    }
    // The area is written at the buffer's top-left corner.
    if (!grabber->grab(area, *buffer, QPoint(0, 0))) {
        ++failed;
        ++lostSinceSent;
        if (screen->isBroken()) reportStop("соединение с X-сервером потеряно");
        return;
    }
    sharedMemory = grabber->usesSharedMemory();
    // The cursor is positioned relative to the area's origin, so it lines up with the grabbed
    // pixels.
    if (c.showsCursor) grabber->drawCursor(*buffer, area.topLeft());

    // A frame is new when its pixels or where the window lies in it changed. An unchanged
    // screen still sends one frame a second, so that steps deciding on other state than the
    // pixels (a window's size, the active application's windows) catch up.
    const double now = time.seconds();
    // A frame is idle only if all four conditions hold. For a static screen at 30 fps, that gives
    // about 29 idle frames per new one.
    if (previous && previousContent == info.contentRect && now - previousTime < kIdleRefresh &&
        samePixels(*previous, *buffer)) {
        info.status = ScreenFrameInfo::idle;
        ++idle;
    } else {
        // Keeps the new buffer referenced as the baseline for the next comparison; idle frames
        // never replace it.
        previous = buffer;
        previousContent = info.contentRect;
        previousTime = now;
        ++delivered;
    }
    // Stamped with the time the tick began, with a duration of minimumFrameInterval.
    auto sample = VideoSample::make(buffer, {SampleTiming{c.minimumFrameInterval, time, MediaTime::invalid()}});
    // Losses are reported with this frame, whether it is idle or new.
    info.lostBefore = lostSinceSent;
    lostSinceSent = 0;
    // Counted before posting so the next depth check sees it. The closure decrements it even after
    // stop().
    ++inFlight;
    delivery.async([core = shared_from_this(), sample, info] {
        if (!core->stopped && core->onFrame) core->onFrame(sample, info);
        --core->inFlight;
    });
}

// Only stores the filter and config; nothing runs until start().
ScreenStream::ScreenStream(ScreenFilter filter, ScreenStreamConfig config, SerialQueue& delivery)
    : core_(std::make_shared<Core>(delivery)) {
    core_->filter = std::move(filter);
    core_->config = config;
}

ScreenStream::~ScreenStream() { stop(); }

void ScreenStream::setFrameHandler(FrameHandler h) { core_->onFrame = std::move(h); }
void ScreenStream::setAudioHandler(AudioHandler h) { core_->onAudio = std::move(h); }
void ScreenStream::setStopHandler(StopHandler h) { core_->onStop = std::move(h); }

// Order: X connection, grabber, audio, then the capture thread. An audio failure returns false
// before any grab is scheduled.
bool ScreenStream::start(std::string* error) {
    Core& c = *core_;
    c.screen = XcbScreen::connect(error);
    if (!c.screen) return false;
    c.grabber = std::make_unique<XcbGrabber>(c.screen);

    if (c.config.capturesAudio) {
        std::string why;
        c.pulse = PulseContext::connect("Qev Recorder", &why);
        std::string source = c.pulse ? systemAudioSource(*c.pulse) : std::string();
        if (!c.pulse || source.empty()) {
            if (error)
                *error = "системный звук недоступен: " + (why.empty() ? std::string("нет устройства вывода") : why);
            return false;
        }
        c.audio = std::make_unique<PulseRecordStream>(
            c.pulse, source, AudioFormat{double(c.config.sampleRate), c.config.channelCount, SampleFormat::Float32});
        // The handler holds a raw pointer. Each posted closure takes a shared reference to the
        // Core.
        Core* raw = core_.get();
        c.audio->setDataHandler([raw](AudioSampleRef sample) {
            // Audio arriving after stop() is dropped both here and on the delivery queue.
            if (raw->stopped) return;
            raw->delivery.async([core = raw->shared_from_this(), sample] {
                if (!core->stopped && core->onAudio) core->onAudio(sample);
            });
        });
        // Losing the system audio must not end the screen recording: the picture goes on.
        c.audio->setFailureHandler(
            [](const std::string& why) { NetLog::write("screen: system audio failed: " + why); });
        // On failure only the record stream is released; the Pulse context and the X connection
        // stay in Core.
        if (!c.audio->start(&why)) {
            if (error) *error = "не удалось записать системный звук: " + why;
            c.audio.reset();
            return false;
        }
    }

    c.capture = std::make_unique<SerialQueue>("qev.screen.capture");
    Core* raw = core_.get();
    c.timer = std::make_unique<QueueTimer>(*c.capture, [raw] { raw->tick(); });
    // A zero delay makes the first grab run as soon as the capture queue gets to it.
    c.timer->schedule(std::chrono::nanoseconds(0));
    return true;
}

void ScreenStream::stop() {
    Core& c = *core_;
    // The exchange makes stop() idempotent: later calls return at once.
    if (c.stopped.exchange(true)) return;
    if (c.timer) c.timer->cancel();
    // Waits for a tick already running. Later ticks and pending deliveries see stopped and do
    // nothing.
    if (c.capture) c.capture->sync([] {});
    if (c.audio) c.audio->stop();
}

void ScreenStream::updateConfiguration(const ScreenStreamConfig& config) {
    // Read by the next tick under the same lock.
    std::lock_guard lock(core_->mutex);
    core_->config = config;
}

void ScreenStream::updateFilter(const ScreenFilter& filter) {
    std::lock_guard lock(core_->mutex);
    core_->filter = filter;
}

ScreenStream::Counts ScreenStream::counts() const {
    // Each counter is loaded separately, so the five values are not one snapshot.
    return {core_->delivered.load(), core_->idle.load(), core_->dropped.load(), core_->missed.load(),
            core_->failed.load()};
}

// Reflects the most recent successful grab; false before any grab.
bool ScreenStream::usesSharedMemory() const { return core_->sharedMemory.load(); }

}  // namespace qev
