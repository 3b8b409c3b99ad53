// Devices, camera modes, audio levels, screen capture and the mini preview. Recording control,
// quality presets, overlay geometry and screen sharing live in their own files.

#include "QualityPreset.h"
#include "Studio.h"

#include "pipeline/capture/CaptureDeviceObserver.h"
#include "platform/HostClock.h"
#include "platform/MainQueue.h"
#include "platform/UserDefaults.h"
#include "settings/NetLog.h"

#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

// Returns the first non-null device whose uniqueID equals id. It is wrapped in an optional so
// callers can tell "not listed" apart from a device, and can map that to nullptr with value_or.
std::optional<CaptureDeviceRef> findDevice(const std::vector<CaptureDeviceRef>& devices, const std::string& id) {
    for (const CaptureDeviceRef& d : devices)
        if (d && d->uniqueID == id) return d;
    return std::nullopt;
}

}  // namespace

// An empty result means the stored ID names no listed device. refreshDevices relies on this to
// choose a fallback.
std::optional<CaptureDeviceRef> Studio::selectedCamera() const { return findDevice(cameras_, selectedCameraID_); }
std::optional<CaptureDeviceRef> Studio::selectedMic() const { return findDevice(microphones_, selectedMicID_); }

// Matches on the format's id within the current camera's formats_. With no formats loaded, the
// result is always empty.
std::optional<CaptureFormat> Studio::selectedFormat() const {
    for (const CaptureFormat& f : formats_)
        if (f.id() == selectedResolutionID_) return f;
    return std::nullopt;
}

// The three lists are reloaded first, so the checks below run against what is attached now.
void Studio::refreshDevices() {
    setCameras(camera_->availableCameras());
    setMicrophones(camera_->microphones());
    setOutputDevices(AudioDevices::outputDevices());
    // A camera that vanished is replaced by the first listed one, or by an empty ID when no camera
    // is listed.
    if (!selectedCamera()) setSelectedCameraID(cameras_.empty() ? std::string() : cameras_.front()->uniqueID);
    if (!selectedMic()) {
        // Falls back from the system default microphone to the first listed one, then to an empty
        // ID.
        std::string id = camera_->defaultMicrophoneID();
        if (!findDevice(microphones_, id)) id = microphones_.empty() ? std::string() : microphones_.front()->uniqueID;
        setSelectedMicID(id);
    }
    // A vanished output is reset to the empty ID, which outputUID turns into nullopt, the default
    // output. An empty selection is left alone.
    if (!selectedOutputID_.empty() &&
        std::none_of(outputDevices_.begin(), outputDevices_.end(),
                     [&](const AudioOutputDevice& d) { return d.id == selectedOutputID_; })) {
        setSelectedOutputID(std::string());
    }
}

void Studio::cameraIDChanged(const std::string& previous) {
    // Setters may report a change that did not happen; only a real switch reopens the camera.
    if (selectedCameraID_ == previous) return;
    cameraAligner_->clear();
    // An ID that is no longer listed hands the camera a null device. The device is captured so
    // that cameraChanged can ignore completions for a camera that has since been replaced.
    CaptureDeviceRef device = selectedCamera().value_or(nullptr);
    auto alive = alive_;
    camera_->setCamera(device, [this, alive, device](std::vector<CaptureFormat> formats) {
        if (*alive) cameraChanged(formats, device);
    });
}

void Studio::cameraChanged(const std::vector<CaptureFormat>& formats, const CaptureDeviceRef& device) {
    // A completion for no device, or for a camera no longer selected, changes nothing.
    if (!device || device->uniqueID != selectedCameraID_) return;
    setFormats(formats);
    // A resolution asked for before the switch is kept only if the new camera offers it. Otherwise
    // the frame rate goes back to 30 and the first quality preset is resolved against the formats,
    // then the first format is tried, then an empty ID.
    bool pendingOffered =
        pendingResolutionID_ && std::any_of(formats_.begin(), formats_.end(),
                                            [&](const CaptureFormat& f) { return f.id() == *pendingResolutionID_; });
    if (pendingOffered) {
        setSelectedResolutionID(*pendingResolutionID_);
    } else {
        setSelectedFPS(30);
        std::optional<CaptureFormat> mode = QualityPreset::all().front().resolve(formats_);
        if (!mode && !formats_.empty()) mode = formats_.front();
        setSelectedResolutionID(mode ? mode->id() : std::string());
    }
    // Cleared either way, so a pending resolution applies to one camera change only.
    pendingResolutionID_.reset();
    // With an empty ID, selectedFormat is empty and this does nothing.
    applyFormat();
}

void Studio::resolutionIDChanged(const std::string& previous) {
    if (selectedResolutionID_ == previous) return;
    std::optional<CaptureFormat> format = selectedFormat();
    // When the format fits the current rate, or no format is selected, it is applied now.
    // Otherwise the rate changes first, and fpsChanged applies the format.
    if (!format || QualityPreset::admits(*format, selectedFPS_)) {
        applyFormat();
        return;
    }
    std::vector<double> rates = format->supportedFPS();
    // Takes the last entry of the format's supported rates, or its maxFPS when it lists none.
    setSelectedFPS(rates.empty() ? format->maxFPS : rates.back());
}

void Studio::fpsChanged(double previous) {
    if (selectedFPS_ != previous) applyFormat();
}

void Studio::applyFormat() {
    std::optional<CaptureFormat> format = selectedFormat();
    if (!format) return;
    auto alive = alive_;
    // Only failures come back; the message carries the camera's own error text.
    camera_->apply(*format, selectedFPS_, [this, alive](std::string error) {
        if (*alive) setErrorMessage("Не удалось применить формат: " + error);
    });
}

// Center Stage has no Linux control: the flag is stored and saved, nothing else happens.
void Studio::centerStageSwitched(bool) {}

void Studio::micIDChanged(const std::string& previous) {
    if (selectedMicID_ == previous) return;
    // The microphone aligner is cleared before the device changes; a mic that is no longer listed
    // becomes nullptr.
    micAligner_->clear();
    camera_->setMicrophone(selectedMic().value_or(nullptr));
}

std::optional<std::string> Studio::outputUID() const {
    if (selectedOutputID_.empty()) return std::nullopt;
    return selectedOutputID_;
}

void Studio::outputIDChanged(const std::string& previous) {
    if (selectedOutputID_ == previous) return;
    // The choice is saved under qev.output before the players move to it.
    defaults_->set("qev.output", selectedOutputID_);
    // The call's voices move with the studio's own sound.
    CallSessionBase* session = hostSession_ ? static_cast<CallSessionBase*>(hostSession_.get()) : guestSession_.get();
    if (session) session->audioPlayer().setOutputDevice(outputUID());
    micMonitor_->player.setOutputDevice(outputUID());
}

void Studio::applyAudioLevels() {
    micMonitor_->player.setVolume(float(outputVolume_));
    // These values are set through atomic stores, as are the call packer's below.
    micMonitor_->packer.inputVolume.store(inputVolume_);
    micMonitor_->packer.autoGain.store(micAutoGain_);
    // The call's voices and the microphone sent to it follow the same levels.
    CallSessionBase* session = hostSession_ ? static_cast<CallSessionBase*>(hostSession_.get()) : guestSession_.get();
    if (session) {
        session->audioPlayer().setVolume(float(outputVolume_));
        session->audioPacker().inputVolume.store(inputVolume_);
        session->audioPacker().autoGain.store(micAutoGain_);
    }
}

void Studio::toggleMicMonitor() {
    setMicMonitorOn(!micMonitorOn_);
    // The flag flips first. When turning on, the device and levels are set before enabled goes
    // true, so the first monitored sound already plays on the chosen output at the chosen level.
    if (micMonitorOn_) {
        micMonitor_->player.setOutputDevice(outputUID());
        applyAudioLevels();
        micMonitor_->enabled.store(true);
    } else {
        micMonitor_->switchOff();
    }
}

void Studio::testSpeaker() {
    setSpeakerTesting(true);
    auto alive = alive_;
    // The completion is brought back to the main queue and checked against alive_ before the flag
    // clears.
    speakerTester_->play(outputUID(), [this, alive] {
        onMain([this, alive] {
            if (*alive) setSpeakerTesting(false);
        });
    });
}

void Studio::observeDeviceChanges() {
    auto alive = alive_;
    // The observer exists only when the options ask for it; the microphone watchdog below is
    // started in every case.
    if (options_.observeDevices) {
        deviceObserver_ = std::make_unique<CaptureDeviceObserver>(
            [this, alive](CaptureDeviceObserver::Change change, CaptureDeviceRef device) {
                if (!*alive) return;
                NetLog::write(std::string("devices: ") +
                              (change == CaptureDeviceObserver::Change::Connected ? "connected" : "disconnected") +
                              " " + (device ? device->localizedName : std::string("?")));
                refreshDevices();
                // A change to any device with audio re-attaches the selected microphone, even when
                // its ID stayed the same.
                if (device && device->hasAudio()) {
                    micAligner_->clear();
                    camera_->setMicrophone(selectedMic().value_or(nullptr));
                }
            });
    }
    watchdog_ = std::make_unique<QTimer>();
    // kWatchdogInterval is in seconds; QTimer takes milliseconds.
    watchdog_->setInterval(int(kWatchdogInterval * 1000));
    connect(watchdog_.get(), &QTimer::timeout, this, &Studio::microphoneWatchdog);
    watchdog_->start();
}

// A microphone that went silent (a sound server restart, a device that stalled) is re-attached,
// at most once every six seconds.
void Studio::microphoneWatchdog() {
    std::optional<CaptureDeviceRef> mic = selectedMic();
    // There is nothing to check without a selected microphone or without granted permission.
    if (!mic || permissionState_ != PermissionState::granted) return;
    int64_t now = HostClock::nowNanoseconds();
    int64_t silent = now - lastMicSampleAt_.load();
    // Both limits must be passed. For example, a last sample 4 s ago with the last re-attach 10 s
    // ago re-attaches; the same silence with a re-attach 5 s ago waits.
    if (silent <= int64_t(3e9) || now - lastMicReattachAt_ <= int64_t(6e9)) return;
    lastMicReattachAt_ = now;
    // The number of seconds is truncated, so 3.9 s of silence would read as 3.
    NetLog::write("mic: no samples for " + std::to_string(silent / 1000000000) + " s — re-attaching " +
                  (*mic)->localizedName);
    micAligner_->clear();
    camera_->setMicrophone(*mic);
}

std::optional<ScreenTarget> Studio::selectedScreenTarget() const {
    for (const ScreenTarget& t : screenTargets_)
        if (t.id == selectedScreenTargetID_) return t;
    return std::nullopt;
}

// Under X11 any client may read the screen: access is missing only without an X11 display.
bool Studio::screenAccess() { return ScreenSource::preflightAccess() && !qEnvironmentVariableIsEmpty("DISPLAY"); }

void Studio::refreshScreenTargets() {
    // Without access, the list is emptied at once and marked denied, with no trip to the screen
    // queue.
    if (!screenAccess()) {
        setScreenPermissionDenied(true);
        setScreenTargets({});
        return;
    }
    auto alive = alive_;
    screenControl_->async([this, alive] {
        std::vector<ScreenTarget> targets;
        std::string error;
        // Listing runs on the screen queue; the result is moved into the main-queue hop.
        bool listed = ScreenSource::targets(targets, &error);
        onMain([this, alive, targets = std::move(targets), listed] {
            if (!*alive) return;
            // A failed listing marks access denied but keeps the earlier targets.
            if (!listed) {
                setScreenPermissionDenied(true);
                return;
            }
            setScreenTargets(targets);
            setScreenPermissionDenied(false);
            // A selected target that vanished falls back to the first listed target, or to an
            // empty ID.
            if (!selectedScreenTarget())
                setSelectedScreenTargetID(screenTargets_.empty() ? std::string() : screenTargets_.front().id);
        });
    });
}

void Studio::requestScreenAccess() {
    // When access is already there, no request is made; in both success cases the targets are
    // re-read.
    if (screenAccess() || ScreenSource::requestAccess()) {
        setScreenPermissionDenied(false);
        refreshScreenTargets();
        return;
    }
    setScreenPermissionDenied(true);
    openScreenPrivacySettings();
}

// Starting blocks on the X server, so starts and stops run in order on the studio's screen
// queue; a start that a later change overtook publishes nothing.
void Studio::screenChanged() {
    // Every call bumps the generation, stops included. Any later change therefore makes a pending
    // start's result be dropped.
    uint64_t generation = ++screenGeneration_;
    auto alive = alive_;
    std::optional<ScreenTarget> target = selectedScreenTarget();
    if (!screenEnabled_ || !target) {
        setScreenActive(false);
        compositor_->clearScreen();
        // The stop is queued behind any start still in progress, so it runs after it.
        screenControl_->async([this] { screen_->stop(); });
        return;
    }
    // Lost access turns the screen off, then asks for access again.
    if (!screenAccess()) {
        setScreenActive(false);
        setScreenEnabled(false);
        setScreenPermissionDenied(true);
        requestScreenAccess();
        return;
    }
    screenAligner_->clear();
    screenAudioAligner_->clear();
    bool systemAudio = systemAudioEnabled_;
    // Capture runs at the program rate held to 1–60, so a selected 120 fps captures at 60.
    double fps = std::clamp(selectedFPS_, 1.0, 60.0);
    // The target, audio flag and rate are copied now, because the queue runs later while the
    // selection may change.
    screenControl_->async([this, alive, target = *target, systemAudio, fps, generation] {
        std::string error;
        bool ok = screen_->start(target, systemAudio, fps, &error);
        onMain([this, alive, ok, error, generation] {
            if (!*alive || generation != screenGeneration_) return;
            if (ok) {
                setScreenActive(true);
                return;
            }
            // A failed start switches the screen off, shows the error and re-reads the targets.
            setScreenActive(false);
            setScreenEnabled(false);
            setErrorMessage("Не удалось запустить захват экрана: " + error);
            refreshScreenTargets();
        });
    });
}

// The preview floats while the studio window is in the background, when allowed and granted.
void Studio::updateMiniPreview() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Without a QGuiApplication the studio counts as active, so the preview stays hidden.
    bool active = !app || app->applicationState() == Qt::ApplicationActive;
    if (miniPreviewEnabled_ && !active && permissionState_ == PermissionState::granted) {
        // A height of 1 or less is treated as 1 to keep the division finite; 1920×1080 gives an
        // aspect of about 1.78.
        double height = programSize_.height() <= 1 ? 1.0 : programSize_.height();
        miniPreview_->setAspect(programSize_.width() / height);
        miniPreview_->recording = isRecording_;
        miniPreview_->paused = isPaused_;
        miniPreview_->refreshOverlay();
        miniPreview_->orderFront();
        miniPreview_->startHoverPolling();
        setMiniPreviewShown(true);
    } else {
        miniPreview_->hide();
        setMiniPreviewShown(false);
    }
}

void Studio::togglePrompter() {
    prompter_->setVisible(!prompter_->visible());
    // Hiding the prompter also stops it from running; showing it leaves the running state as it
    // was.
    if (!prompter_->visible()) prompter_->setRunning(false);
}

}  // namespace qev
