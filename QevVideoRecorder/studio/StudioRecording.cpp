// Recording control: which tracks a recording gets, where its folder goes, starting, pausing
// and finishing the session, the recording clock and what follows a recording (the
// teleprompter, the mini preview's badge, the call's guests).

#include "Studio.h"

#include "pipeline/recording/MovieIndex.h"
#include "platform/FolderOpener.h"
#include "platform/FreeMemory.h"
#include "platform/HostClock.h"
#include "platform/MainQueue.h"
#include "platform/ThreadRank.h"
#include "settings/NetLog.h"
#include "settings/RenderConfig.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <numbers>

namespace qev {

namespace {

QTransform cameraTransform(CameraEffects::Orientation orientation) {
    QTransform transform;
    switch (orientation) {
    case CameraEffects::Orientation::landscape: break;
    case CameraEffects::Orientation::portraitLeft: transform.rotateRadians(3 * std::numbers::pi / 2); break;
    case CameraEffects::Orientation::portraitRight: transform.rotateRadians(std::numbers::pi / 2); break;
    }
    return transform;
}

double secondsSince(int64_t hostNanoseconds) { return double(HostClock::nowNanoseconds() - hostNanoseconds) / 1e9; }

}  // namespace

std::set<Studio::Track> Studio::plannedTracks() const {
    std::set<Track> tracks;
    if (selectedCamera()) tracks.insert(Track::camera);
    if (selectedMic()) tracks.insert(Track::microphone);
    if (screenActive_) {
        tracks.insert(Track::screen);
        if (systemAudioEnabled_) tracks.insert(Track::systemAudio);
    }
    bool hosting = call_->role() == CallState::Role::host;
    if (hosting || RenderConfig::from(snapshot()).hasVisualProcessing()) tracks.insert(Track::program);
    if (hosting) tracks.insert(Track::callAudio);
    // With neither camera nor screen no file would carry a picture: the programme does, for a
    // recording that has anything else to record, so the take has a movie to play and edit.
    // With the screen on, its own track is that picture (the editor opens it when there is no
    // programme); a programme of the bare scene background would only take its place.
    if (!tracks.empty() && !tracks.count(Track::camera) && !tracks.count(Track::screen)) tracks.insert(Track::program);
    return tracks;
}

// A host's name becomes a folder below the recordings root, so it must stay one plain name:
// nothing that climbs out, hides the folder or reaches into another one.
bool Studio::isSafeFolderName(const std::string& name) {
    if (name.empty() || name.size() > 80 || name == "." || name == ".." || name.front() == '.') return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void Studio::startRecording(std::optional<std::string> folderName) {
    NetLog::write("startRecording folder=" + folderName.value_or("auto") +
                  " role=" + CallState::roleName(call_->role()));
    if (isRecording_) return;
    if (permissionState_ != PermissionState::granted) return;
    if (folderName && !isSafeFolderName(*folderName)) {
        NetLog::write("startRecording refused: the folder name is not one plain name");
        return;
    }
    std::set<Track> planned = plannedTracks();
    if (planned.empty()) {
        setErrorMessage(std::string("Нет ни одного источника для записи."));
        return;
    }
    std::filesystem::path folder = folderName
                                       ? recordingsRoot_ / *folderName
                                       : RecordingSession::freshFolder(recordingsRoot_, QDateTime::currentDateTime());
    std::shared_ptr<RecordingSession> session;
    try {
        session = RecordingSession::create(folder, planned, std::clamp(selectedFPS_, 1.0, 60.0),
                                           cameraTransform(effects_.orientation));
    } catch (const std::filesystem::filesystem_error& error) {
        // The user reads what to do; the diagnostic log keeps the system's words.
        NetLog::write(std::string("startRecording failed: ") + error.what());
        const std::error_code code = error.code();
        const bool systemError =
            code.category() == std::generic_category() || code.category() == std::system_category();
        setErrorMessage(RecorderError::describeSystemError(systemError ? code.value() : 0, error.what()));
        return;
    } catch (const std::exception& error) {
        NetLog::write(std::string("startRecording failed: ") + error.what());
        setErrorMessage(std::string(error.what()));
        return;
    }
    // A file that cannot be written (a full disk, a device gone) stops the whole recording at
    // once and in order, so every file up to that moment stays playable, and the user sees why
    // now rather than at the stop.
    std::weak_ptr<RecordingSession> weakSession = session;
    session->setFailureHandler([this, alive = alive_, weakSession](RecorderError error) {
        if (!*alive) return;
        std::shared_ptr<RecordingSession> failed = weakSession.lock();
        if (!failed || recording_.load() != failed) return;
        NetLog::write("recording stopped: " + error.technicalDescription());
        stopRecording(FolderCompletion());
        setErrorMessage("Запись остановлена. " + error.localizedDescription());
    });

    setRecording(session);
    // The programme is drawn only when it changes; its track begins with the picture on show.
    compositor_->renderNow();
    elapsedBeforeSegment_ = 0;
    segmentStart_ = HostClock::nowNanoseconds();
    live_->setElapsed(0);
    setIsRecording(true);
    setIsPaused(false);
    setErrorMessage(std::nullopt);

    miniPreview_->recording = true;
    miniPreview_->paused = false;
    miniPreview_->refreshOverlay();

    if (prompter_->visible() && prompter_->settings().autoStart && !prompter_->settings().text.empty()) {
        prompter_->setOffset(0);
        prompter_->setRunning(true);
    }

    recordingTimer_ = std::make_unique<QTimer>();
    recordingTimer_->setInterval(250);
    connect(recordingTimer_.get(), &QTimer::timeout, this, &Studio::tickRecordingClock);
    recordingTimer_->start();

    if (!folderName) emit callDidStartRecording(folder.filename().string());
}

// A finish cut short by a crash, a kill or a power cut leaves its movie half-finished (fragment
// headers renamed, its sound cut off from some point on) with the record to put it back beside
// it: every recording folder is looked through once, off the main thread, and each such movie is
// put back and finished again. A recording started meanwhile never meets those records: it
// writes only new files, and drops the records of files that are gone before it does. A quit
// never waits for it: another process's finish of a movie is waited for only until the quit,
// and a movie left so is finished at a later start.
void Studio::recoverInterruptedFinishes() {
    recovery_ = std::make_unique<SerialQueue>("qev.recovery");
    recovery_->async([this, alive = alive_, root = recordingsRoot_, stop = recoveryStop_.get_token()] {
        setCurrentThreadRank(ThreadRank::batch);
        std::vector<std::filesystem::path> folders;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            if (it->is_directory(kind) && !it->is_symlink(kind)) folders.push_back(it->path());
        }
        for (const auto& folder : folders) {
            if (stop.stop_requested()) return;
            MovieIndex::finishInterrupted(folder, stop, [&](const MovieIndex::Interrupted& done) {
                NetLog::write("recovery: " + folder.filename().string() + "/" + done.describe());
            });
        }
        // Their movies put back, the takes a host was owed when the program ended are complete.
        onMain([this, alive] {
            if (*alive) completeInterruptedTakes();
        });
    });
}

void Studio::tickRecordingClock() {
    if (segmentStart_) live_->setElapsed(elapsedBeforeSegment_ + secondsSince(*segmentStart_));
}

void Studio::togglePause() {
    std::shared_ptr<RecordingSession> session = recording_.load();
    if (!isRecording_ || !session) return;
    if (isPaused_) {
        session->resume();
        compositor_->renderNow();
        segmentStart_ = HostClock::nowNanoseconds();
        setIsPaused(false);
        if (prompter_->visible() && prompter_->settings().autoStart) prompter_->setRunning(true);
    } else {
        session->pause();
        if (segmentStart_) elapsedBeforeSegment_ += secondsSince(*segmentStart_);
        segmentStart_.reset();
        // The clock shows the paused time at once, not up to a tick later.
        live_->setElapsed(elapsedBeforeSegment_);
        setIsPaused(true);
        prompter_->setRunning(false);
    }
    miniPreview_->recording = true;
    miniPreview_->paused = isPaused_;
    miniPreview_->refreshOverlay();
    emit callDidPause(isPaused_);
}

void Studio::stopRecording(FolderCompletion completion) {
    std::shared_ptr<RecordingSession> session = recording_.load();
    if (!isRecording_ || !session) {
        if (completion) completion(std::nullopt);
        return;
    }
    recordingTimer_.reset();
    setRecording(nullptr);
    if (segmentStart_) live_->setElapsed(elapsedBeforeSegment_ + secondsSince(*segmentStart_));
    segmentStart_.reset();
    setIsPaused(false);
    prompter_->setRunning(false);
    miniPreview_->recording = false;
    miniPreview_->paused = false;
    miniPreview_->refreshOverlay();
    dropCallAudioBuilder();
    emit callDidStopRecording();

    auto alive = alive_;
    std::filesystem::path folder = session->folder();
    session->finish(
        [this, alive, folder, completion, session](std::optional<RecorderError> error) {
            if (!*alive) return;
            setIsRecording(false);
            setLastRecordingFailed(error.has_value() || session->failureReported());
            setLastRecordingFolder(folder);
            // The writers' pictures and buffers are gone now; their heap space goes back too.
            returnFreeMemorySoon();
            // After a stop forced by a failing file its message stays: it already says why.
            if (error) NetLog::write("recording finished with an error: " + error->technicalDescription());
            if (error && !session->failureReported())
                setErrorMessage("Ошибка при сохранении: " + error->localizedDescription());
            // Whoever stopped it (the host, the user, a quit, a failing file), a host's take is owed.
            completeOwedTake(session, folder);
            if (completion) completion(folder);
            startQueuedRemoteRecording();
        },
        finishStop_.get_token(), finishAbandon_.get_token());
}

std::optional<std::string> Studio::currentRecordingFolderName() const {
    if (std::shared_ptr<RecordingSession> session = recording_.load()) return session->folder().filename().string();
    if (lastRecordingFolder_) return lastRecordingFolder_->filename().string();
    return std::nullopt;
}

void Studio::revealRecordings() {
    std::filesystem::path target = lastRecordingFolder_.value_or(recordingsRoot_);
    std::error_code ec;
    if (!std::filesystem::exists(target, ec)) std::filesystem::create_directories(target, ec);
    if (options_.showFolder) {
        options_.showFolder(target);
        return;
    }
    // The folder goes to xdg-open as its bytes (a root whose name is not valid text opens too).
    // xdg-open reports through its exit status whether anything opened the folder; when nothing
    // did, the window says so.
    openFolderWithXdgOpen(target, [this, alive = alive_, target](bool opened) {
        if (opened) return;
        onMain([this, alive, target] {
            if (!*alive) return;
            NetLog::write("revealRecordings: no program opened the folder");
            setErrorMessage("Не получилось открыть папку: не найден файловый менеджер. Записи лежат здесь: " +
                            target.string());
        });
    });
}

}  // namespace qev
