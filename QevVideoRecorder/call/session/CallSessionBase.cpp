// The encoder's header first: it declares a member named emit, a Qt keyword macro.
#include "pipeline/callmedia/CallVideoEncoder.h"

#include "CallSessionBase.h"
#include "PeerText.h"

#include "call/transport/MediaPayload.h"
#include "platform/FreeMemory.h"
#include "platform/HostClock.h"
#include "platform/MainQueue.h"
#include "platform/Published.h"
#include "settings/NetLog.h"

#include <QTimer>

namespace qev {

RemoteParticipant::RemoteParticipant(ParticipantInfo info_, std::shared_ptr<PeerConnection> peer_)
    : id(info_.id), info(std::move(info_)), peer(std::move(peer_)) {}

PixelBufferRef RemoteParticipant::latestFrame() const {
    std::lock_guard lock(frameMutex_);
    return latestFrame_;
}

std::chrono::steady_clock::time_point RemoteParticipant::lastFrameAt() const {
    std::lock_guard lock(frameMutex_);
    return lastFrameAt_;
}

void RemoteParticipant::setLatestFrame(PixelBufferRef frame) {
    std::lock_guard lock(frameMutex_);
    latestFrame_ = std::move(frame);
    lastFrameAt_ = std::chrono::steady_clock::now();
}

CallSessionBase::CallSessionBase(std::string localName, QUuid localID)
    : localID_(localID.isNull() ? QUuid::createUuid() : localID),
      localName_(PeerText::boundedName(localName)),
      encoder_(std::make_unique<CallVideoEncoder>(kVideoWidth, kVideoHeight, kVideoBitrate, kVideoFps)) {
    // The encoder is stopped before the session's parts go (stopEncoder), so its handlers may
    // use the session directly.
    encoder_->onParameterSets = [this](int width, int height, std::vector<uint8_t> sps, std::vector<uint8_t> pps) {
        parameterSetsArrived(width, height, std::move(sps), std::move(pps));
    };
    encoder_->onFrame = [this](std::vector<uint8_t> frame, MediaHeader header) { encodedFrame(frame, header); };
}

CallSessionBase::~CallSessionBase() { stopEncoder(); }

void CallSessionBase::stopEncoder() { encoder_.reset(); }

std::string CallSessionBase::localName() const {
    std::lock_guard lock(nameMutex_);
    return localName_;
}

void CallSessionBase::setLocalName(std::string name) {
    // The other side sees it in rosters and hellos, under the same bounds as its own names.
    std::string bounded = PeerText::boundedName(name);
    std::lock_guard lock(nameMutex_);
    localName_ = std::move(bounded);
}

std::vector<CallSessionBase::PeerRef> CallSessionBase::readyPeers() const {
    std::vector<PeerRef> ready;
    for (PeerRef& peer : peers())
        if (peer && peer->upgraded()) ready.push_back(std::move(peer));
    return ready;
}

void CallSessionBase::sendVideo(const PixelBufferRef& pixels, double time) {
    if (!encoder_ || !pixels || !hasReadyPeer()) return;
    encoder_->encode(pixels, time);
}

void CallSessionBase::sendAudio(const AudioSampleRef& sample) {
    if (!sample || !hasReadyPeer()) return;
    std::optional<std::vector<uint8_t>> packet = audioPacker_.pack(sample);
    if (!packet) {
        ++audioPackFailures_;
        if (audioPackFailures_ == 1 || audioPackFailures_ % kAudioLogEvery == 0) {
            const std::optional<std::string>& reason = audioPacker_.lastError();
            NetLog::write("audio: pack failed \u00D7" + std::to_string(audioPackFailures_) + " (" +
                          (reason ? *reason : std::string("no format")) + ")");
        }
        return;
    }
    ++audioSent_;
    if (audioSent_ == 1 || audioSent_ % kAudioLogEvery == 0)
        NetLog::write("audio: sent " + std::to_string(audioSent_) + " packets, last " + std::to_string(packet->size()) +
                      " bytes");
    MediaHeader header;
    header.timestamp = sample->presentationTime().seconds();
    broadcastMedia(FrameKind::audio, MediaPayload::make(header, *packet));
}

namespace {
// Messages of which only the latest matters: a newer one replaces one still waiting to go.
uint8_t latestSlot(const ControlMessage& message) {
    if (message.is<ControlMessage::Roster>()) return 1;
    if (message.is<ControlMessage::State>()) return 2;
    if (message.is<ControlMessage::SharePolicy>()) return 3;
    return 0;
}

void sendEncoded(PeerConnection& peer, uint8_t slot, std::span<const uint8_t> bytes) {
    if (slot != 0)
        peer.sendLatest(slot, bytes);
    else
        peer.send(FrameKind::control, bytes, false);
}
}  // namespace

void CallSessionBase::sendControl(const PeerRef& peer, const ControlMessage& message) {
    std::optional<std::string> json = message.encode();
    if (!peer || !json) return;
    sendEncoded(*peer, latestSlot(message),
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json->data()), json->size()));
}

void CallSessionBase::broadcastControl(const ControlMessage& message) {
    std::optional<std::string> json = message.encode();
    if (!json) return;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(json->data()), json->size());
    const uint8_t slot = latestSlot(message);
    for (const PeerRef& peer : readyPeers()) sendEncoded(*peer, slot, bytes);
}

void CallSessionBase::broadcastMedia(FrameKind kind, const std::vector<uint8_t>& payload) {
    const bool dropIfBusy = kind == FrameKind::video;
    for (const PeerRef& peer : readyPeers()) peer->send(kind, std::span<const uint8_t>(payload), dropIfBusy);
}

std::optional<CallSessionBase::ParameterSets> CallSessionBase::parameterSets() const {
    std::lock_guard lock(parameterMutex_);
    return parameterSets_;
}

void CallSessionBase::parameterSetsArrived(int width, int height, std::vector<uint8_t> sps, std::vector<uint8_t> pps) {
    ParameterSets sets{width, height, std::move(sps), std::move(pps)};
    {
        std::lock_guard lock(parameterMutex_);
        if (parameterSets_ == sets) return;
        parameterSets_ = sets;
    }
    broadcastControl(ControlMessage::VideoFormat{sets.width, sets.height, sets.sps, sets.pps});
}

void CallSessionBase::encodedFrame(const std::vector<uint8_t>& frame, const MediaHeader& header) {
    broadcastMedia(FrameKind::video, MediaPayload::make(header, frame));
}

void CallSessionBase::resendParameterSets(const PeerRef& peer) {
    if (!peer) return;
    if (std::optional<ParameterSets> sets = parameterSets())
        peer->send(ControlMessage(ControlMessage::VideoFormat{sets->width, sets->height, sets->sps, sets->pps}));
    if (encoder_) encoder_->setLastKeyRequest(HostClock::nowSeconds());
}

void CallSessionBase::handleMedia(FrameKind kind, std::span<const uint8_t> payload, RemoteParticipant& from) {
    std::optional<MediaPayload::Decoded> decoded = MediaPayload::decode(payload);
    if (!decoded) return;
    if (kind == FrameKind::video) {
        from.decoder.submit(std::vector<uint8_t>(decoded->media.begin(), decoded->media.end()), decoded->header);
    } else if (kind == FrameKind::audio) {
        const int64_t count = ++audioReceived_;
        if (count == 1 || count % kAudioLogEvery == 0)
            NetLog::write("audio: received " + std::to_string(count) + " packets from " +
                          PeerText::forLog(from.info.name));
        audioPlayer_.play(std::vector<uint8_t>(decoded->media.begin(), decoded->media.end()), from.id);
    }
}

void CallSessionBase::attachDecoder(const ParticipantRef& participant) {
    if (!participant) return;
    std::weak_ptr<CallSessionBase> session = weak_from_this();
    std::weak_ptr<RemoteParticipant> weakParticipant = participant;
    participant->decoder.onFrame = [session, weakParticipant](PixelBufferRef picture, double) {
        std::shared_ptr<CallSessionBase> self = session.lock();
        std::shared_ptr<RemoteParticipant> who = weakParticipant.lock();
        if (!self || !who || !picture) return;
        who->setLatestFrame(picture);
        if (self->onParticipantFrame) self->onParticipantFrame(who->id, picture);
    };
}

void CallSessionBase::postMain(std::function<void(CallSessionBase&)> fn) {
    enqueueMain(MainStep{std::move(fn), {}, {}});
}

void CallSessionBase::enqueueMain(MainStep step) {
    {
        std::lock_guard lock(mainMutex_);
        // A roster following one still waiting, with no task between them, takes its place:
        // nothing in between could have seen the older one. So does a status, unless it says
        // something else: every new word (a lost link, a retry) is shown, in order, however
        // briefly; a repeated one (a roster update's count of guests) is shown once.
        const auto joins = [&](const MainStep& waiting) {
            return !waiting.task && (!step.status || !waiting.status || *waiting.status == *step.status);
        };
        if (!step.task && !mainSteps_.empty() && joins(mainSteps_.back())) {
            MainStep& waiting = mainSteps_.back();
            if (step.status) waiting.status = std::move(step.status);
            if (step.roster) waiting.roster = std::move(step.roster);
        } else {
            mainSteps_.push_back(std::move(step));
        }
        if (drainPosted_) return;
        drainPosted_ = true;
    }
    ++mainPosts_;
    std::weak_ptr<CallSessionBase> session = weak_from_this();
    onMain([session] {
        if (std::shared_ptr<CallSessionBase> self = session.lock()) self->drainMain();
    });
}

void CallSessionBase::drainMain() {
    QEV_ASSERT_MAIN_THREAD();
    size_t count = 0;
    {
        std::lock_guard lock(mainMutex_);
        count = mainSteps_.size();
    }
    // Only what was queued before this turn: what comes meanwhile waits for the next one, so
    // the user's events get their turns between.
    for (size_t i = 0; i < count; ++i) {
        MainStep step;
        {
            std::lock_guard lock(mainMutex_);
            if (mainSteps_.empty()) break;
            if (!mainSteps_.front().task) {
                const auto since = std::chrono::steady_clock::now() - lastPublished_;
                if (since < kPublishInterval) {
                    // Later, when the interval is over; what is queued behind waits with it,
                    // in order. Newer values still join this step meanwhile.
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kPublishInterval - since);
                    ++mainPosts_;
                    std::weak_ptr<CallSessionBase> session = weak_from_this();
                    QTimer::singleShot(wait, [session] {
                        if (std::shared_ptr<CallSessionBase> self = session.lock()) self->drainMain();
                    });
                    return;
                }
            }
            step = std::move(mainSteps_.front());
            mainSteps_.pop_front();
        }
        if (step.task)
            step.task(*this);
        else
            publishLatest(std::move(step));
    }
    {
        std::lock_guard lock(mainMutex_);
        if (mainSteps_.empty()) {
            drainPosted_ = false;
            return;
        }
    }
    ++mainPosts_;
    std::weak_ptr<CallSessionBase> session = weak_from_this();
    onMain([session] {
        if (std::shared_ptr<CallSessionBase> self = session.lock()) self->drainMain();
    });
}

void CallSessionBase::publishLatest(MainStep step) {
    lastPublished_ = std::chrono::steady_clock::now();
    if (step.status) publish(this, status_, std::move(*step.status), &CallSessionBase::statusChanged);
    if (step.roster) {
        const std::vector<ParticipantInfo> roster = *step.roster;
        publish(this, roster_, std::move(*step.roster), &CallSessionBase::rosterChanged);
        if (onRosterChanged) onRosterChanged(roster);
    }
}

void CallSessionBase::setStatus(std::string text) { enqueueMain(MainStep{{}, std::move(text), {}}); }

void CallSessionBase::setError(std::optional<std::string> text) {
    postMain([text = std::move(text)](CallSessionBase& self) {
        publish(&self, self.error_, text, &CallSessionBase::errorChanged);
    });
}

void CallSessionBase::updateRoster(std::vector<ParticipantInfo> roster) {
    enqueueMain(MainStep{{}, {}, std::move(roster)});
}

void CallSessionBase::publishParticipants(ParticipantMap map) {
    publish(this, participants_, std::move(map), &CallSessionBase::participantsChanged);
}

void CallSessionBase::insertParticipant(const ParticipantRef& participant) {
    ParticipantMap map = participants_;
    map[participant->id] = participant;
    publishParticipants(std::move(map));
}

void CallSessionBase::eraseParticipant(const QUuid& id) {
    if (!participants_.count(id)) return;
    ParticipantMap map = participants_;
    map.erase(id);
    publishParticipants(std::move(map));
}

void CallSessionBase::close() {
    audioPlayer_.stopAll();
    // The call's pictures passed through many threads' heaps: give that space back once the
    // session has let go of them, rather than keep the call's peak for the process's life.
    returnFreeMemorySoon();
}

}  // namespace qev
