// The studio's side of a call: hosting, joining and leaving through the call launcher, the
// call settings it is asked to change, the call tiles handed to the compositor, and what the
// source handlers send to the running session.

#include "Studio.h"

namespace qev {

void Studio::setCallDisplayName(std::string name) { call_->setDisplayName(std::move(name)); }

void Studio::setCallPort(int64_t port) { call_->setPort(port); }

void Studio::startHosting() {
    if (options_.calls.startHosting) options_.calls.startHosting();
}

void Studio::join(const Invite& invite) {
    if (options_.calls.join) options_.calls.join(invite);
}

bool Studio::join(std::string_view link) {
    std::optional<Invite> invite = Invite::parse(link);
    if (!invite) {
        call_->setError(std::string(kNotAnInvitation));
        return false;
    }
    join(*invite);
    return true;
}

void Studio::endCall() {
    if (options_.calls.endCall) options_.calls.endCall();
    // The handlers stop feeding the session at once, whatever the launcher left behind; the
    // per-call values go with it.
    call_->resetAfterCall();
}

std::optional<HostedCall> Studio::hostedCall() const {
    return options_.calls.hostedCall ? options_.calls.hostedCall() : std::nullopt;
}

void Studio::pushCallOrder() {
    std::vector<Compositor::Participant> order;
    order.reserve(callOrder_.size());
    for (const QUuid& id : callOrder_) {
        auto name = callNames_.find(id);
        order.push_back({id, name == callNames_.end() ? std::string() : name->second});
    }
    compositor_->setParticipants(order);
}

void Studio::callSendVideo(const VideoSampleRef& sample) {
    std::shared_ptr<CallSession> session = call_->session();
    if (!session || !sample || !session->hasReadyPeer()) return;
    session->encodeVideo(sample->pixelBuffer(), sample->presentationTime().seconds());
}

VideoSampleRef Studio::blankCameraSample(const VideoSampleRef& like) {
    if (!like || !like->pixelBuffer()) return nullptr;
    int width = like->width();
    int height = like->height();
    PixelBufferRef blank = call_->blankFrame();
    if (!blank || blank->width() != width || blank->height() != height) {
        blank = PixelBuffer::create(PixelFormat::BGRA, width, height);
        if (!blank) return nullptr;
        blank->clear();
        call_->setBlankFrame(blank);
    }
    return VideoSample::make(blank, like->timingEntries(), like->displayImmediately());
}

}  // namespace qev
