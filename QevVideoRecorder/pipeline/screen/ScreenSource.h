#pragma once

#include "pipeline/screen/ScreenCropper.h"
#include "pipeline/screen/ScreenStream.h"
#include "pipeline/screen/ScreenTarget.h"
#include "platform/HostClock.h"
#include "platform/SampleBuffer.h"
#include "platform/SerialQueue.h"

#include <QRectF>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qev {

class XcbScreen;
class XcbActivationWatcher;

// Captures one ScreenTarget from the X server as BGRA frames on the host clock, optionally
// with the system audio (the monitor of PulseAudio's default sink, 48 kHz stereo float), and
// tells the compositor which part of each frame is worth showing.
//
// X11 composites nothing for other clients, so the picture is always what the screen shows:
// a display capture includes our own windows, an application capture is the display cropped
// to that application's windows (others overlapping them stay visible), and the system audio
// includes our own playback.
class ScreenSource {
public:
    // Set these before start(); they are called on queue() ("qev.screen.samples"), in frame order.
    std::function<void(VideoSampleRef)> onVideo;
    // A frame the same as the last one handed to onVideo (the screen did not change): not
    // shown, but a recording that starts meanwhile can begin with it.
    std::function<void(VideoSampleRef)> onUnchanged;
    std::function<void(AudioSampleRef)> onAudio;
    // The part of the frame to show, in whole pixels of the frame; none means the whole frame.
    std::function<void(std::optional<QRectF>)> onCrop;
    // Frames of the capture rate lost before onVideo (capture too late, queue full, failed
    // grabs), told before the next frame; a recording counts them with its own drops.
    std::function<void(int)> onLost;
    // The capture ended without stop() (the X server went away); called on the capture thread.
    std::function<void(const std::string&)> onStop;

    ScreenSource();
    ~ScreenSource();  // stops

    // Frames are stamped when the X server hands them over, system audio like the microphone:
    // both on the host clock.
    static constexpr SampleClock videoClock = SampleClock::host;
    static constexpr SampleClock audioClock = SampleClock::host;

    ScreenSource(const ScreenSource&) = delete;
    ScreenSource& operator=(const ScreenSource&) = delete;

    // What can be captured now: displays, the active application, applications, windows.
    // Blocks on the X server; call it off the main thread. False with `error` when the X
    // server cannot be reached (a Wayland session among others).
    static bool targets(std::vector<ScreenTarget>& out, std::string* error = nullptr);
    static std::vector<ScreenApp> ownApps(const ShareableContent& content);
    // Pixels per point of `display` (the server's Xft.dpi over 96); 2.0 when no screen matches.
    static double backingScale(const ScreenDisplay& display);
    static double backingScale(const ScreenDisplay& display, const std::vector<std::pair<uint32_t, double>>& screens);
    // The display showing the frontmost application, with that application; none when nothing
    // is frontmost, when it is this program or when `content` does not know it.
    static std::optional<std::pair<ScreenFilter, ScreenApp>> activeAppFilter(const ScreenDisplay& display,
                                                                             const ShareableContent& content);
    static std::optional<std::pair<ScreenFilter, ScreenApp>> activeAppFilter(const ScreenDisplay& display,
                                                                             const ShareableContent& content,
                                                                             const std::optional<ScreenApp>& frontmost);
    // Screen recording needs no permission under X11: any client may read the screen.
    static bool preflightAccess() { return true; }
    static bool requestAccess() { return true; }

    // Stops what runs, then captures `target`. Blocks until capture runs; call it off the main
    // thread. True without capturing when the target cannot be resolved (no display, an
    // application or window target without its application or window). `fps` is kept within 1...60.
    bool start(const ScreenTarget& target, bool systemAudio, double fps, std::string* error = nullptr);
    // Stops capturing; never fails. The crop state stays as it was.
    void stop();

    SerialQueue& queue() { return queue_; }
    bool isCapturing() const;
    // The configuration the stream runs with now (read on queue()).
    std::optional<ScreenStreamConfig> streamConfig();
    ScreenStream::Counts counts() const;

private:
    void followActiveApp(const ScreenDisplay& display);
    void handleFrame(const VideoSampleRef& sample, const ScreenFrameInfo& info);
    void reportCrop(const ScreenCropper::Decision& d);
    void streamStopped(const ScreenStream* which, const std::string& error);

    void stopLocked();

    SerialQueue queue_{"qev.screen.samples"};
    // Held through a whole start or stop, so that overlapping restarts run one after another.
    std::mutex lifecycleMutex_;
    ScreenCropper cropper_;                        // queue_ only
    std::shared_ptr<XcbScreen> windowListScreen_;  // queue_ only

    mutable std::mutex mutex_;  // the fields below; never held while waiting for X or PulseAudio
    std::shared_ptr<ScreenStream> stream_;
    std::shared_ptr<ScreenStream> retired_;  // stopped by the server, released off its thread
    std::optional<ShareableContent> content_;
    std::shared_ptr<XcbScreen> screen_;
    bool followingActiveApp_ = false;
    std::unique_ptr<XcbActivationWatcher> activationObserver_;
    ScreenStream::Counts lastCounts_;

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qev
