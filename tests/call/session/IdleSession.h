#pragma once

#include "call/session/CallSession.h"

namespace qev::test {

// A call session with no peer ready: it takes media and sends nothing.
class IdleSession final : public CallSession {
public:
    bool hasReadyPeer() const override { return false; }
    void sendAudio(const AudioSampleRef&) override {}
    void encodeVideo(const PixelBufferRef&, double) override {}
};

}  // namespace qev::test
