// A host's recording drives its guests' recordings: the host tells its guests when it starts,
// pauses and stops; a guest records along on its own tracks, and after the stop sends its
// camera and microphone files into the host's folder. The host's moderation reaches the guest
// here too.

#include "Studio.h"

#include "call/session/RecordingUploadSender.h"
#include "platform/MainQueue.h"
#include "platform/ThreadCheck.h"
#include "settings/NetLog.h"

#include <utility>

namespace qev {

bool Studio::isCleanHostFolderName(const std::string& name) {
    return !name.empty() && name != "." && upload::sanitize(name) == name && isSafeFolderName(name);
}

void Studio::announceRecordingTo(const std::shared_ptr<HostSession>& session) {
    HostSession* host = session.get();
    callConnections_.push_back(
        connect(this, &Studio::callDidStartRecording, host,
                [host](const std::string& folderName) { host->broadcastRecordStart(folderName); }));
    callConnections_.push_back(connect(this, &Studio::callDidPause, host, [host](bool paused) {
        host->broadcastControl(ControlMessage(ControlMessage::RecordPause{paused}));
    }));
    callConnections_.push_back(
        connect(this, &Studio::callDidStopRecording, host, [host] { host->broadcastRecordStop(); }));
}

void Studio::handleRemoteRecordCommand(const ControlMessage& message) {
    QEV_ASSERT_MAIN_THREAD();
    if (const auto* start = message.as<ControlMessage::RecordStart>()) {
        commandedHostFolder_ = start->folderName;
        // The last recording has stopped and still finishes its files: this one starts as
        // soon as they are done.
        if (isRecording_ && !recording_.load()) {
            queuedRemoteStart_ = *start;
            return;
        }
        if (isRecording_) return;
        // The name comes from the other end of the call and becomes a folder here: a name that
        // is not one clean folder name is not followed, and the recording still starts under
        // this studio's own start-time name.
        std::optional<std::string> folderName;
        if (isCleanHostFolderName(start->folderName))
            folderName = start->folderName;
        else
            NetLog::write("record command: the host's folder name is not one clean name, recording under our own");
        startRecording(folderName);
        // Only a recording that really runs counts as the host's; one that could not start has
        // left the studio's error for the user.
        std::shared_ptr<RecordingSession> started = recording_.load();
        if (!isRecording_ || !started) return;
        commandedRecording_ = started;
        commandedHostID_ = guestSession_ ? guestSession_->hostID() : QUuid();
        commandedKey_ = guestSession_ ? guestSession_->uploadKeyFor(start->folderName) : RecordingUploadSender::Key{};
        call_->setRemoteRecording(true);
    } else if (const auto* pause = message.as<ControlMessage::RecordPause>()) {
        if (isRecording_ && isPaused_ != pause->paused) togglePause();
    } else if (message.is<ControlMessage::RecordStop>()) {
        // Stopped again before it could start: it never does.
        queuedRemoteStart_.reset();
        // Heard again while the first one still finishes the take's files (a host repeats it
        // to a guest back on a new link): that one says when they are offered, not this one.
        if (commandedStopping_ == commandedHostFolder_) return;
        std::shared_ptr<RecordingSession> running = recording_.load();
        // A recording the user started on their own is theirs: the host neither ends it nor
        // receives it. Nor does it get anything from a recording that never started or ended
        // early; it hears so at once rather than waiting.
        if (!isRecording_ || !running || running != commandedRecording_.lock()) {
            tellFilesOffered(commandedHostFolder_, QUuid());
            return;
        }
        commandedRecording_.reset();
        call_->setRemoteRecording(false);
        const std::optional<std::string> folderName = currentRecordingFolderName();
        auto alive = alive_;
        commandedStopping_ = commandedHostFolder_;
        stopRecording(
            [this, alive, folderName, hostFolder = commandedHostFolder_](std::optional<std::filesystem::path> folder) {
                if (!*alive) return;
                commandedStopping_.reset();
                uploadCommandedRecording(folder, folderName);
                tellFilesOffered(hostFolder, commandedHostID_);
            });
    }
}

void Studio::startQueuedRemoteRecording() {
    std::optional<ControlMessage::RecordStart> start = std::exchange(queuedRemoteStart_, std::nullopt);
    if (start && guestSession_ && call_->role() == CallState::Role::guest)
        handleRemoteRecordCommand(ControlMessage(*start));
}

void Studio::uploadCommandedRecording(const std::optional<std::filesystem::path>& folder,
                                      const std::optional<std::string>& folderName) {
    if (!folder) return;
    std::vector<std::filesystem::path> files;
    for (const char* name : {"camera.mov", "microphone.wav"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(*folder / name, ec)) files.push_back(*folder / name);
    }
    const std::string hostFolder = folderName.value_or(folder->filename().string());
    if (guestSession_ && !commandedHostID_.isNull() && guestSession_->hostID() == commandedHostID_) {
        // Listed at once, before a byte goes: a call that ends before the host asks for them
        // still shows which files it did not get.
        for (const std::filesystem::path& file : files) {
            std::error_code ec;
            if (std::filesystem::file_size(file, ec) > 0 && !ec) call_->setUploadProgress(file.filename().string(), 0);
        }
        guestSession_->upload(files, hostFolder, uploadProgress());
        return;
    }
    // The call with that host ended before the files were finished (the host ended it at once,
    // or this guest left): they go to that host in a later call, once it proves it holds the
    // key it gave; a host that gave none can't be told from another, so they stay here.
    if (commandedHostID_.isNull() || commandedKey_.key.empty()) return;
    std::vector<RecordingUploadSender::Pending> unfinished;
    for (const std::filesystem::path& file : files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec || size == 0 || size > uint64_t(INT64_MAX)) continue;
        unfinished.push_back(
            {QUuid::createUuid(), file, int64_t(size), hostFolder, commandedKey_.key, commandedKey_.origin});
    }
    if (unfinished.empty()) return;
    if (guestUploads().handOver(hostFolder, commandedKey_, unfinished))
        NetLog::write("upload: the call ended before the files were done; they wait for the next call with that host");
}

GuestUploadStore& Studio::guestUploads() {
    if (!guestUploads_)
        guestUploads_ = std::make_shared<GuestUploadStore>(recordingsRoot_ / GuestUploadStore::kFileName);
    return *guestUploads_;
}

void Studio::tellFilesOffered(const std::string& hostFolder, const QUuid& hostID) {
    // Only to the host that asked: another one has no use for it.
    if (hostFolder.empty() || !guestSession_ || call_->role() != CallState::Role::guest) return;
    if (!hostID.isNull() && guestSession_->hostID() != hostID) return;
    guestSession_->filesOffered(hostFolder);
}

RecordingUploadSender::Progress Studio::uploadProgress() {
    auto alive = alive_;
    auto wired = callWired_;
    CallState* call = call_.get();
    // The progress belongs to this call: once it ended, the next call's list stays clean.
    return [alive, wired, call](const std::string& fileName, double fraction) {
        onMain([alive, wired, call, fileName, fraction] {
            if (*alive && *wired) call->setUploadProgress(fileName, fraction);
        });
    };
}

void Studio::applyModeration(Moderation action) {
    QEV_ASSERT_MAIN_THREAD();
    switch (action) {
    case Moderation::muteMic:
        call_->setMicMuted(true);
        call_->setHostRequest(std::nullopt);
        break;
    case Moderation::askUnmute:
        call_->setHostRequest(call_->micMuted() ? std::optional(CallState::HostRequest::unmute) : std::nullopt);
        break;
    case Moderation::stopCamera:
        call_->setCameraOff(true);
        call_->setHostRequest(std::nullopt);
        break;
    case Moderation::askCamera:
        call_->setHostRequest(call_->cameraOff() ? std::optional(CallState::HostRequest::camera) : std::nullopt);
        break;
    case Moderation::remove: endCall(); break;
    }
}

}  // namespace qev
