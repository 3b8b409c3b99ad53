// Camera and microphone access at start-up, the clean look that every start ends with, the
// privacy hints and the relaunch.
//
// Linux has no capture-access prompt: camera access means a video device can be opened,
// microphone access means the sound server accepts us. There are no privacy panes either; the
// openers put a hint in the banner instead.

#include "Studio.h"

#include "pipeline/audio/PulseAudio.h"
#include "platform/MainQueue.h"
#include "settings/NetLog.h"
#include "settings/ProfileStore.h"

#include <QCoreApplication>
#include <QProcess>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace qev {

namespace {

bool videoDeviceOpenable() {
    std::error_code ec;
    bool anyDevice = false;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0) continue;
        anyDevice = true;
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    // Nothing to refuse when there is no camera at all: one plugged in later can be used.
    return !anyDevice;
}

bool soundServerReachable() { return PulseContext::connect("Qev Recorder") != nullptr; }

}  // namespace

void Studio::defaultAccessRequest(CaptureMedia media, std::function<void(bool)> answer) {
    // The checks may block (device nodes, the sound server): answer from a thread of their own.
    std::thread([media, answer = std::move(answer)] {
        answer(media == CaptureMedia::video ? videoDeviceOpenable() : soundServerReachable());
    }).detach();
}

void Studio::requestPermissions() {
    AccessRequest request = options_.requestAccess ? options_.requestAccess : &Studio::defaultAccessRequest;
    auto alive = alive_;
    request(CaptureMedia::video, [this, alive, request](bool cameraGranted) {
        request(CaptureMedia::audio, [this, alive, cameraGranted](bool micGranted) {
            onMain([this, alive, cameraGranted, micGranted] {
                if (*alive) accessAnswered(cameraGranted, micGranted);
            });
        });
    });
}

void Studio::accessAnswered(bool cameraGranted, bool micGranted) {
    setCameraDenied(!cameraGranted);
    setMicDenied(!micGranted);
    NetLog::write(std::string("permissions: camera=") + (cameraGranted ? "true" : "false") +
                  " mic=" + (micGranted ? "true" : "false"));
    if (!cameraGranted && !micGranted) {
        setPermissionState(PermissionState::denied);
        return;
    }
    setPermissionState(PermissionState::granted);
    camera_->start();
    refreshDevices();
    if (std::optional<StudioSettings> last = ProfileStore::loadLast(*defaults_)) apply(*last);
    restoreCleanLook();
}

// Every start shows the plain camera: devices, mode and the rest of the look stay as restored.
void Studio::restoreCleanLook() {
    LowerThird plate = lowerThird_;
    plate.enabled = false;
    setLowerThird(plate);
    CameraEffects e = effects_;
    e.background = CameraEffects::Background::none;
    setEffects(e);
    setScene(SceneKind::camera);
    setLastTemplateID(std::string("clean"));
    pushCompositorConfig();
}

const char* Studio::cameraAccessHint() {
    return "Нет доступа к камере. Добавь пользователя в группу video (sudo usermod -aG video $USER), "
           "войди в систему заново и перезапусти программу.";
}

const char* Studio::micAccessHint() {
    return "Нет доступа к микрофону. Проверь, что звуковой сервер (PulseAudio или PipeWire) запущен, "
           "и перезапусти программу.";
}

const char* Studio::screenAccessHint() {
    return "Нет доступа к экрану. Захват экрана работает в сеансе X11: выбери при входе сеанс Xorg.";
}

void Studio::openCameraPrivacySettings() { setErrorMessage(std::string(cameraAccessHint())); }
void Studio::openMicPrivacySettings() { setErrorMessage(std::string(micAccessHint())); }
void Studio::openScreenPrivacySettings() { setErrorMessage(std::string(screenAccessHint())); }

// A recording still being written is finished first, the same way as when quitting: cutting
// it off would leave its files unreadable. A stop already under way is waited for. Only when
// the new instance has really started does this one end; when it could not be started, this
// one keeps running and says so.
void Studio::relaunch() {
    if (relaunching_) return;
    relaunching_ = true;
    NetLog::write("relaunch requested");
    if (isRecording_) {
        auto waiting = std::make_shared<QMetaObject::Connection>();
        *waiting = connect(this, &Studio::isRecordingChanged, this, [this, waiting] {
            if (isRecording_) return;
            disconnect(*waiting);
            relaunching_ = false;
            relaunch();
        });
        if (recording_.load()) stopRecording(FolderCompletion{});
        return;
    }
    const bool started = options_.launchNewInstance
                             ? options_.launchNewInstance()
                             : QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
    if (!started) {
        relaunching_ = false;
        NetLog::write("relaunch: could not start a new instance");
        setErrorMessage(
            std::string("Не удалось перезапустить программу: новый экземпляр не запустился. "
                        "Закрой программу и открой её снова."));
        return;
    }
    std::function<void()> terminate = options_.terminate;
    onMain([terminate] {
        if (terminate) {
            terminate();
        } else {
            QCoreApplication::quit();
        }
    });
}

}  // namespace qev
