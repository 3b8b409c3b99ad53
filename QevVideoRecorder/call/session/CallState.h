#pragma once

#include "CallSession.h"

#include "call/transport/ControlMessage.h"

#include "platform/AtomicSlot.h"
#include "platform/DisplayLayer.h"
#include "platform/PixelBuffer.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qev {

class UserDefaults;

// The call as the studio sees it: which role it plays, the running session, the call settings
// and the user's own switches. Created and owned by the studio; the call UI observes it.
//
// Threads: the published properties (role and session, the settings, the error) change on the
// main thread only, announcing themselves with willChange() before the store and their own
// signal after, on every assignment (also with an unchanged value). The role and the session
// are read on the capture and compositor queues, so they live in atomic slots.
class CallState final : public QObject {
    Q_OBJECT
public:
    enum class Role { none, host, guest };
    // The role as the diagnostic log names it: "host", "guest" or "none".
    static const char* roleName(Role role);
    // What the host asked this guest to switch back on.
    enum class HostRequest { unmute, camera };

    // Reads the call settings kept in the user defaults (none: the user's own defaults file).
    explicit CallState(std::shared_ptr<UserDefaults> defaults = nullptr, QObject* parent = nullptr);
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;

    Role role() const { return role_.load(); }
    // Main thread: the session of the current role (none ends it).
    void setSession(Role role, std::shared_ptr<CallSession> session);
    // Any thread: the host session while hosting, the guest session while joined, else none.
    std::shared_ptr<CallSession> session() const { return session_.load(); }

    // The call settings, each saved under its key on every assignment (main thread).
    const std::string& displayName() const { return displayName_; }
    int64_t port() const { return port_; }
    bool useRelay() const { return useRelay_; }
    const std::string& relayAddress() const { return relayAddress_; }
    bool waitingRoom() const { return waitingRoom_; }
    bool showSelfView() const { return showSelfView_; }
    bool allowGuestShare() const { return allowGuestShare_; }
    // Also renames the user in a running call (every assignment, the same name included).
    void setDisplayName(std::string name);
    void setPort(int64_t port);
    void setUseRelay(bool value);
    void setRelayAddress(std::string address);
    void setWaitingRoom(bool value);
    void setShowSelfView(bool value);
    void setAllowGuestShare(bool value);

    // The people in the call's roster as last announced, the host first: the studio's call
    // glue keeps it in step with the session (main thread).
    const std::vector<ParticipantInfo>& roster() const { return roster_; }
    int rosterSize() const { return int(roster_.size()); }
    void setRoster(std::vector<ParticipantInfo> roster);

    // The session's status text (main thread).
    const std::string& status() const { return status_; }
    void setStatus(std::string text);

    // A guest's upload progress per file name, 0 to 1: the fraction sent, and 1 only once the
    // host has said it holds the whole file (main thread).
    const std::map<std::string, double>& uploads() const { return uploads_; }
    void setUploads(std::map<std::string, double> uploads);
    void setUploadProgress(const std::string& fileName, double fraction);

    // A guest's recording started by the host's command is running (main thread).
    bool remoteRecording() const { return remoteRecording_; }
    void setRemoteRecording(bool value);

    // On a host: the call is ending and waits for its guests' files; ending it again ends it at
    // once (main thread).
    bool ending() const { return ending_; }
    void setEnding(bool value);

    // What the host asked this guest to switch back on; it goes once the user does (main thread).
    const std::optional<HostRequest>& hostRequest() const { return hostRequest_; }
    void setHostRequest(std::optional<HostRequest> request);

    // On a guest: the host's current screen-share permission (main thread).
    bool canShareScreen() const { return canShareScreen_; }
    void setCanShareScreen(bool value);

    // The call ended: the session, the role and the per-call values go back to their start
    // (each with its side effect); the error, the share permission, the host's request, the
    // remote picture and the settings keep their values (main thread).
    void resetAfterCall();

    // The last call error, for the call panel to show; any code may set or clear it (main
    // thread).
    const std::optional<std::string>& error() const { return error_; }
    void setError(std::optional<std::string> text);

    // Where a guest's decoded picture of the host's programme goes; the stage shows it.
    const DisplayLayerRef& remoteLayer() const { return remoteLayer_; }

    // The user's own microphone and camera switched off for the call: set on the main thread,
    // read on the camera sample queue. Switching one back on withdraws the host's request for it.
    bool micMuted() const { return micMuted_.load(); }
    bool cameraOff() const { return cameraOff_.load(); }
    void setMicMuted(bool value);
    void setCameraOff(bool value);

    // The cached black camera picture; made anew only when the camera size changes.
    PixelBufferRef blankFrame() const;
    void setBlankFrame(PixelBufferRef frame);

    // The user's full name as the system knows it (the login name when none is recorded).
    static std::string systemFullName();
    // The default relay host, shown when no relay address of the user's own is stored.
    static std::string defaultRelayAddress();

signals:
    void willChange();
    // setSession() announces both, the session first.
    void sessionChanged();
    void roleChanged();
    void displayNameChanged();
    void portChanged();
    void useRelayChanged();
    void relayAddressChanged();
    void waitingRoomChanged();
    void showSelfViewChanged();
    void allowGuestShareChanged();
    void errorChanged();
    void rosterChanged();
    void statusChanged();
    void uploadsChanged();
    void remoteRecordingChanged();
    void endingChanged();
    void micMutedChanged();
    void cameraOffChanged();
    void hostRequestChanged();
    void canShareScreenChanged();

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string displayName_;
    int64_t port_ = 8443;
    std::optional<std::string> error_;
    std::vector<ParticipantInfo> roster_;
    std::string status_;
    std::map<std::string, double> uploads_;
    bool remoteRecording_ = false;
    bool ending_ = false;
    std::optional<HostRequest> hostRequest_;
    bool canShareScreen_ = false;
    bool useRelay_ = true;
    std::string relayAddress_;
    bool waitingRoom_ = true;
    bool showSelfView_ = true;
    bool allowGuestShare_ = false;
    DisplayLayerRef remoteLayer_ = DisplayLayer::create();
    std::atomic<bool> micMuted_{false};
    std::atomic<bool> cameraOff_{false};
    std::atomic<Role> role_{Role::none};
    AtomicSlot<CallSession> session_;
    mutable std::mutex blankMutex_;
    PixelBufferRef blankFrame_;
};

}  // namespace qev
