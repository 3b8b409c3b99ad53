/*
 * Runs one screen capture at a time over an XcbScreen connection. start() reads the shareable
 * content, picks the display, and builds a ScreenFilter and ScreenStreamConfig for the target
 * kind. It then starts a ScreenStream whose frame, audio and stop handlers call back into this
 * object. handleFrame runs the cropper's window or application step and passes crops and complete
 * frames to the on* callbacks, and other code reaches the cropper only through queue_.
 * lifecycleMutex_ serialises start and stop, while mutex_ guards the stream, the content snapshot
 * and the counts shared with the stream's handlers and the main queue.
 */
#include "pipeline/screen/ScreenSource.h"

#include "pipeline/screen/XcbScreen.h"
#include "platform/HostClock.h"
#include "platform/MainQueue.h"
#include "settings/NetLog.h"

#include <algorithm>

namespace qev {

namespace {

// Pairs each connected screen's display ID with its scale, for backingScale.
std::vector<std::pair<uint32_t, double>> screenList(XcbScreen& screen) {
    std::vector<std::pair<uint32_t, double>> out;
    for (const auto& s : screen.screens()) out.emplace_back(s.displayID, s.scale);
    return out;
}

ScreenFilter displayFilter(const ScreenDisplay& display, double scale) {
    ScreenFilter f;
    f.kind = ScreenFilter::Kind::display;
    f.display = display;
    f.pointPixelScale = scale;
    return f;
}

}  // namespace

ScreenSource::ScreenSource() = default;

// alive_ goes first, so follow callbacks already queued on the main queue find their weak pointer
// expired and do nothing.
ScreenSource::~ScreenSource() {
    alive_.reset();
    stop();
    // Frames already queued must not reach callbacks of a source that is going away.
    queue_.sync([this] { windowListScreen_.reset(); });
}

bool ScreenSource::targets(std::vector<ScreenTarget>& out, std::string* error) {
    auto screen = XcbScreen::connect(error);
    if (!screen) return false;
    ShareableContent content;
    if (!screen->content(content, error)) return false;
    out = ScreenTarget::list(content);
    return true;
}

std::vector<ScreenApp> ScreenSource::ownApps(const ShareableContent& content) { return ScreenTarget::ownApps(content); }

// A display not in the list, including when no list could be read, falls back to a scale of 2.
double ScreenSource::backingScale(const ScreenDisplay& display,
                                  const std::vector<std::pair<uint32_t, double>>& screens) {
    for (const auto& [id, scale] : screens) {
        if (id == display.id) return scale;
    }
    return 2.0;
}

double ScreenSource::backingScale(const ScreenDisplay& display) {
    auto screen = XcbScreen::connect(nullptr);
    return backingScale(display, screen ? screenList(*screen) : std::vector<std::pair<uint32_t, double>>{});
}

// The frontmost application must appear in the content snapshot, matched by process ID. The filter
// is built with scale 1; the overload below and followActiveApp set the display's scale on it.
std::optional<std::pair<ScreenFilter, ScreenApp>> ScreenSource::activeAppFilter(
    const ScreenDisplay& display, const ShareableContent& content, const std::optional<ScreenApp>& frontmost) {
    if (!frontmost) return std::nullopt;
    // Never capture ourselves as the active application.
    if (frontmost->bundleID == content.ownBundleID) return std::nullopt;
    auto app = std::find_if(content.applications.begin(), content.applications.end(),
                            [&](const ScreenApp& a) { return a.processID == frontmost->processID; });
    if (app == content.applications.end()) return std::nullopt;
    ScreenFilter f = displayFilter(display, 1);
    f.includedApps = {*app};
    return std::make_pair(f, *app);
}

std::optional<std::pair<ScreenFilter, ScreenApp>> ScreenSource::activeAppFilter(const ScreenDisplay& display,
                                                                                const ShareableContent& content) {
    auto screen = XcbScreen::connect(nullptr);
    if (!screen) return std::nullopt;
    auto f = activeAppFilter(display, content, screen->frontmostApp());
    if (f) f->first.pointPixelScale = backingScale(display, screenList(*screen));
    return f;
}

// Any running capture is stopped first. start returns true without starting a stream when no
// display is found, or when an app or window target lacks its app or window, so success does not
// by itself mean capturing (see isCapturing).
bool ScreenSource::start(const ScreenTarget& target, bool systemAudio, double fps, std::string* error) {
    std::lock_guard lifecycle(lifecycleMutex_);
    stopLocked();

    auto screen = XcbScreen::connect(error);
    if (!screen) return false;
    ShareableContent content;
    if (!screen->content(content, error)) return false;
    {
        std::lock_guard lock(mutex_);
        content_ = content;
        screen_ = screen;
    }

    std::optional<ScreenDisplay> display = target.display;
    if (!display && !content.displays.empty()) display = content.displays.front();
    if (!display) return true;

    const double scale = backingScale(*display, screenList(*screen));
    // Points times scale: a 1440x900 display at scale 2 gives 2880x1800 pixels.
    const QSizeF displayPixels(display->width * scale, display->height * scale);

    queue_.sync([&] {
        windowListScreen_ = screen;
        if (cropper_.reset(display->frame, scale) && onCrop) onCrop(std::nullopt);
    });

    ScreenFilter filter = displayFilter(*display, scale);
    QSizeF captureSize = displayPixels;
    std::optional<int32_t> tracked;
    switch (target.kind) {
    case ScreenTarget::Kind::display:
        // Asked for, though an X server shows our windows regardless.
        filter.excludedApps = ownApps(content);
        break;
    case ScreenTarget::Kind::activeApp:
        if (auto active = activeAppFilter(*display, content, screen->frontmostApp())) {
            filter.includedApps = active->first.includedApps;
            tracked = active->second.processID;
        } else {
            filter.excludedApps = ownApps(content);
        }
        break;
    case ScreenTarget::Kind::app:
        if (!target.app) return true;
        filter.includedApps = {*target.app};
        tracked = target.app->processID;
        break;
    case ScreenTarget::Kind::window: {
        if (!target.window) return true;
        filter.kind = ScreenFilter::Kind::window;
        filter.window = target.window;
        // The window's current size from the X server, in points, takes precedence over the listed
        // frame. The capture size takes the larger of the two on each side: an 800x600-point
        // window whose server rectangle is 1700x1200 pixels at scale 2 (850x600 points) gets a
        // 1700x1200 capture.
        auto now = screen->toplevelRect(target.window->id);
        QRectF content = now ? QRectF(0, 0, now->width() / scale, now->height() / scale)
                             : QRectF(QPointF(0, 0), target.window->frame.size());
        filter.contentRect = content;
        captureSize = QSizeF(std::max(content.width(), target.window->frame.width()) * scale,
                             std::max(content.height(), target.window->frame.height()) * scale);
        break;
    }
    }
    // Only app and active-app targets track a process for appStep; reset above cleared any earlier
    // one.
    if (tracked) queue_.sync([&] { cropper_.setTrackedPID(tracked); });

    const ScreenStreamConfig config = ScreenStreamConfig::make(captureSize, fps, systemAudio);
    const bool windowMode = target.kind == ScreenTarget::Kind::window;
    queue_.sync([&] { cropper_.configure(windowMode, config, HostClock::nowSeconds()); });

    auto stream = std::make_shared<ScreenStream>(filter, config, queue_);
    stream->setFrameHandler([this](VideoSampleRef s, const ScreenFrameInfo& info) { handleFrame(s, info); });
    stream->setAudioHandler([this](AudioSampleRef s) {
        if (onAudio) onAudio(std::move(s));
    });
    // The stream's own pointer travels with the stop handler, so streamStopped can ignore a stop
    // from a stream that is no longer current.
    stream->setStopHandler([this, which = stream.get()](const std::string& why) { streamStopped(which, why); });
    if (!stream->start(error)) return false;

    std::lock_guard lock(mutex_);
    stream_ = stream;
    followingActiveApp_ = target.kind == ScreenTarget::Kind::activeApp;
    if (followingActiveApp_) {
        // The watcher's callback hops to the main queue and continues only while alive_ still
        // exists.
        std::weak_ptr<int> alive = alive_;
        ScreenDisplay followed = *display;
        auto follow = [this, alive, followed] {
            onMain([this, alive, followed] {
                if (alive.lock()) followActiveApp(followed);
            });
        };
        std::string why;
        activationObserver_ = XcbActivationWatcher::start(follow, &why);
        if (!activationObserver_) NetLog::write("screen: cannot follow the active application: " + why);
        // The focus may have moved between reading the active application above and the
        // watcher listening: look once more now that no change can go unnoticed.
        follow();
    }
    return true;
}

void ScreenSource::stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    stopLocked();
}

// Members are taken out under mutex_ and torn down after it is released, so the watcher and stream
// are stopped without holding the lock that the frame and stop handlers take. The final counts are
// kept for counts() once the stream is gone, and `retired` is released when this scope ends.
void ScreenSource::stopLocked() {
    std::unique_ptr<XcbActivationWatcher> observer;
    std::shared_ptr<ScreenStream> stream, retired;
    {
        std::lock_guard lock(mutex_);
        observer = std::move(activationObserver_);
        followingActiveApp_ = false;
        stream = std::move(stream_);
        retired = std::move(retired_);
    }
    observer.reset();
    if (stream) {
        stream->stop();
        std::lock_guard lock(mutex_);
        lastCounts_ = stream->counts();
    }
}

bool ScreenSource::isCapturing() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr;
}

// Read through queue_ because windowStep may replace the configuration when a window grows.
std::optional<ScreenStreamConfig> ScreenSource::streamConfig() {
    std::optional<ScreenStreamConfig> out;
    queue_.sync([&] { out = cropper_.streamConfig(); });
    return out;
}

// Returns the last stopped stream's counts when none is running.
ScreenStream::Counts ScreenSource::counts() const {
    std::lock_guard lock(mutex_);
    return stream_ ? stream_->counts() : lastCounts_;
}

// Shared state is copied under mutex_ and used from the copies. The tracked process is updated
// asynchronously on queue_, so the main queue never waits for frame handling, and only then is the
// stream's filter changed.
void ScreenSource::followActiveApp(const ScreenDisplay& display) {
    std::shared_ptr<ScreenStream> stream;
    std::optional<ShareableContent> content;
    std::shared_ptr<XcbScreen> screen;
    {
        std::lock_guard lock(mutex_);
        if (!followingActiveApp_ || !stream_ || !content_ || !screen_) return;
        stream = stream_;
        content = content_;
        screen = screen_;
    }
    // The snapshot from start decides: an application started since then is not followed.
    auto active = activeAppFilter(display, *content, screen->frontmostApp());
    if (!active) return;
    active->first.pointPixelScale = backingScale(display, screenList(*screen));
    const int32_t pid = active->second.processID;
    queue_.async([this, pid] { cropper_.setTrackedPID(pid); });
    stream->updateFilter(active->first);
}

void ScreenSource::handleFrame(const VideoSampleRef& sample, const ScreenFrameInfo& info) {
    // Lost frames are reported even for a sample without pixels.
    if (info.lostBefore > 0 && onLost) onLost(info.lostBefore);
    if (!sample || !sample->pixelBuffer()) return;
    // Idle frames are not shown: the consumer keeps the last complete one.
    if (info.status != ScreenFrameInfo::complete) {
        if (info.status == ScreenFrameInfo::idle && onUnchanged) onUnchanged(sample);
        return;
    }
    const double now = HostClock::nowSeconds();
    // A window step may grow the stream only while one is running. stream_ is read under mutex_
    // because a stop on another thread may clear it.
    if (cropper_.windowMode()) {
        std::shared_ptr<ScreenStream> stream;
        {
            std::lock_guard lock(mutex_);
            stream = stream_;
        }
        auto d = cropper_.windowStep(info.contentRect, info.scaleFactor, sample->width(), sample->height(),
                                     stream != nullptr, now);
        reportCrop(d);
        if (d.grownConfig && stream) stream->updateConfiguration(*d.grownConfig);
    } else {
        auto d = cropper_.appStep(
            now, [this] { return windowListScreen_ ? windowListScreen_->windowList() : std::vector<CropWindow>{}; });
        reportCrop(d);
    }
    if (onVideo) onVideo(sample);
}

void ScreenSource::reportCrop(const ScreenCropper::Decision& d) {
    if (d.reportCrop && onCrop) onCrop(d.crop);
}

// A stop from a stream that is no longer current is ignored, and onStop runs outside the lock.
void ScreenSource::streamStopped(const ScreenStream* which, const std::string& error) {
    {
        std::lock_guard lock(mutex_);
        if (!stream_ || stream_.get() != which) return;
        // Released later, away from the capture thread this runs on.
        retired_ = std::move(stream_);
    }
    NetLog::write("screen: capture stopped: " + error);
    if (onStop) onStop(error);
}

}  // namespace qev
