#pragma once

#include "platform/PixelBuffer.h"
#include "platform/SampleBuffer.h"

#include <string>

namespace qev {

// What the studio needs of a running call session (the host's or the guest's). The host and
// guest sessions implement it; the studio only feeds them.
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
    // Main thread: the user's display name changed during the call. The host renames itself
    // in its roster and sends it to its guests; a guest asks its host to rename it.
    virtual void setDisplayName(const std::string& name) { (void)name; }
};

}  // namespace qev
