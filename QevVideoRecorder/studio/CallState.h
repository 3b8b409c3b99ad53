#pragma once

#include "platform/AtomicSlot.h"
#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace qev {

// What the studio needs of a running call session (the host's or the guest's). The call
// subsystem provides the sessions; the studio only feeds them.
class CallSession {
public:
    virtual ~CallSession() = default;

    // Any thread: at least one peer has completed its key exchange.
    virtual bool hasReadyPeer() const = 0;
    // Camera sample queue: one microphone buffer on the host clock. Does nothing without a
    // ready peer; otherwise packs it and sends it to every ready peer.
    virtual void sendAudio(const AudioSampleRef& sample) = 0;
    // Compositor queue: one programme picture for the session's video encoder, its
    // presentation time in seconds.
    virtual void encodeVideo(const PixelBufferRef& pixels, double time) = 0;
};

// The call as the studio sees it: which role it plays, the running session and the user's
// own switches. Created and owned by the studio. The role and the session are set on the main
// thread and read on the capture and compositor queues, so they live in atomic slots.
class CallState {
public:
    enum class Role { none, host, guest };

    CallState() = default;
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;

    Role role() const { return role_.load(); }
    // Main thread: the session of the current role (none ends it).
    void setSession(Role role, std::shared_ptr<CallSession> session);
    // Any thread: the host session while hosting, the guest session while joined, else none.
    std::shared_ptr<CallSession> session() const { return session_.load(); }

    // The user's own microphone and camera switched off for the call (main thread writes).
    std::atomic<bool> micMuted{false};
    std::atomic<bool> cameraOff{false};

    // The cached black camera picture; made anew only when the camera size changes.
    PixelBufferRef blankFrame() const;
    void setBlankFrame(PixelBufferRef frame);

private:
    std::atomic<Role> role_{Role::none};
    AtomicSlot<CallSession> session_;
    mutable std::mutex blankMutex_;
    PixelBufferRef blankFrame_;
};

}  // namespace qev
