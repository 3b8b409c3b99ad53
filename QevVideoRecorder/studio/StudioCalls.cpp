// The studio's side of a call: hosting, joining and leaving through the call launcher, the
// call settings it is asked to change, the call tiles handed to the compositor, and what the
// source handlers send to the running session.

#include "Studio.h"

#include "platform/HostClock.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/ThreadCheck.h"
#include "settings/NetLog.h"

#include <mutex>
#include <set>

namespace qev {

void Studio::setCallDisplayName(std::string name) { call_->setDisplayName(std::move(name)); }

void Studio::setCallPort(int64_t port) { call_->setPort(port); }

void Studio::startHosting() {
    if (options_.calls.startHosting) {
        options_.calls.startHosting();
        return;
    }
    hostWithSession();
}

void Studio::join(const Invite& invite) {
    if (options_.calls.join) {
        options_.calls.join(invite);
        return;
    }
    joinWithSession(invite);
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
    endCallSessions();
    // The handlers stop feeding the session at once, whatever the launcher left behind; the
    // per-call values go with it.
    call_->resetAfterCall();
}

std::optional<HostedCall> Studio::hostedCall() const {
    if (options_.calls.hostedCall) return options_.calls.hostedCall();
    if (!hostSession_) return std::nullopt;
    return HostedCall{hostSession_->port(), hostSession_->roomCode(), hostSession_->relay()};
}

// --- The studio's own sessions ------------------------------------------------------------

namespace {

std::string callName(const CallState& call) {
    return call.displayName().empty() ? CallState::systemFullName() : call.displayName();
}

}  // namespace

void Studio::hostWithSession() {
    QEV_ASSERT_MAIN_THREAD();
    if (hostSession_ || guestSession_) return;
    HostSession::Options options;
    options.localName = callName(*call_);
    options.port = uint16_t(std::clamp<int64_t>(call_->port(), 1, 65535));
    options.recordingsRoot = Paths::recordingsRoot();
    if (call_->useRelay()) options.relay = RelayEndpoint::parse(call_->relayAddress());
    options.waitingRoom = call_->waitingRoom();
    auto session = std::make_shared<HostSession>(std::move(options));
    wireCallSession(*session, CallState::Role::host);
    session->setAllowGuestShare(call_->allowGuestShare());
    // A knock in the waiting room is announced by the short test tone on the chosen output;
    // there is no named alert sound to play here.
    session->onKnock = [this, alive = alive_] {
        if (*alive && !speakerTester_->isPlaying())
            speakerTester_->play(selectedOutputID_.empty() ? std::nullopt : std::optional(selectedOutputID_), [] {});
    };
    connect(call_.get(), &CallState::waitingRoomChanged, session.get(),
            [this, raw = session.get()] { raw->setWaitingRoom(call_->waitingRoom()); });
    connect(call_.get(), &CallState::allowGuestShareChanged, session.get(),
            [this, raw = session.get()] { raw->setAllowGuestShare(call_->allowGuestShare()); });
    hostSession_ = session;
    call_->setSession(CallState::Role::host, session);
    // Guests show up as tiles only in a scene that has them.
    if (!usesParticipants(scene_))
        if (const SceneTemplate* grid = SceneTemplate::find("call")) applyTemplate(*grid);
    session->start();
}

void Studio::joinWithSession(const Invite& invite) {
    QEV_ASSERT_MAIN_THREAD();
    if (hostSession_ || guestSession_) return;
    auto session = std::make_shared<GuestSession>(callName(*call_), invite);
    wireCallSession(*session, CallState::Role::guest);
    session->onModeration = [this, alive = alive_](Moderation action) {
        if (!*alive) return;
        if (action == Moderation::muteMic) call_->setMicMuted(true);
        if (action == Moderation::stopCamera) call_->setCameraOff(true);
        if (action == Moderation::remove) endCall();
    };
    guestSession_ = session;
    call_->setSession(CallState::Role::guest, session);
    session->connect();
}

void Studio::wireCallSession(CallSessionBase& session, CallState::Role role) {
    auto alive = alive_;
    // Who has been seen already, for the one diagnostic line per participant.
    struct Seen {
        std::mutex mutex;
        std::set<QUuid> ids;
    };
    auto seen = std::make_shared<Seen>();
    session.onParticipantFrame = [this, alive, role, seen](const QUuid& id, const PixelBufferRef& picture) {
        if (!*alive || !picture) return;
        if (role == CallState::Role::host) {
            compositor_->updateParticipant(id, picture);
        } else {
            const MediaTime now = MediaTime::fromSeconds(HostClock::nowSeconds(), 1'000'000);
            call_->remoteLayer()->enqueue(VideoSample::make(picture, now, MediaTime::fromSeconds(1.0 / 30, 1'000'000)));
        }
        std::lock_guard lock(seen->mutex);
        if (seen->ids.insert(id).second)
            NetLog::write("call: first picture from " + id.toString(QUuid::WithoutBraces).toStdString() + " " +
                          std::to_string(picture->width()) + "x" + std::to_string(picture->height()));
    };
    session.onParticipantGone = [this, alive, role](const QUuid& id) {
        if (!*alive) return;
        if (role == CallState::Role::host) compositor_->removeParticipant(id);
    };
    session.onRosterChanged = [this, alive, role](const std::vector<ParticipantInfo>& roster) {
        if (*alive) callRosterChanged(roster, role);
    };
    connect(&session, &CallSessionBase::errorChanged, this, [this, raw = &session] { call_->setError(raw->error()); });
}

std::vector<QUuid> Studio::callOrderFor(const std::vector<QUuid>& old, const std::vector<ParticipantInfo>& roster,
                                        const QUuid& ownID) {
    std::set<QUuid> guests;
    for (const ParticipantInfo& info : roster)
        if (!info.isHost && info.id != ownID) guests.insert(info.id);
    // Tiles keep the order the user gave them; newcomers join at the end in roster order.
    std::vector<QUuid> order;
    for (const QUuid& id : old)
        if (id == Compositor::localTileID || guests.count(id)) order.push_back(id);
    for (const ParticipantInfo& info : roster)
        if (guests.count(info.id) && std::find(order.begin(), order.end(), info.id) == order.end())
            order.push_back(info.id);
    if (std::find(order.begin(), order.end(), Compositor::localTileID) == order.end())
        order.insert(order.begin(), Compositor::localTileID);
    return order;
}

void Studio::callRosterChanged(const std::vector<ParticipantInfo>& roster, CallState::Role role) {
    QEV_ASSERT_MAIN_THREAD();
    call_->setRoster(roster);
    if (role != CallState::Role::host || !hostSession_) return;
    const QUuid ownID = hostSession_->localID();
    std::map<QUuid, std::string> names;
    for (const ParticipantInfo& info : roster)
        if (!info.isHost && info.id != ownID) names[info.id] = info.name;
    std::vector<QUuid> order = callOrderFor(callOrder_, roster, ownID);
    for (const QUuid& id : callOrder_)
        if (std::find(order.begin(), order.end(), id) == order.end()) compositor_->removeParticipant(id);
    setCallNames(std::move(names));
    setCallOrder(std::move(order));
    pushCallOrder();
}

void Studio::endCallSessions() {
    if (hostSession_) {
        disconnect(call_.get(), nullptr, hostSession_.get(), nullptr);
        hostSession_->close();
    }
    if (guestSession_) guestSession_->close();
    const bool hadSession = hostSession_ || guestSession_;
    hostSession_.reset();
    guestSession_.reset();
    if (!hadSession || !*alive_) return;
    for (const QUuid& id : callOrder_)
        if (id != Compositor::localTileID) compositor_->removeParticipant(id);
    setCallNames({});
    setCallOrder({Compositor::localTileID});
    pushCallOrder();
    call_->setRoster({});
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
