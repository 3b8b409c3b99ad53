// The studio's side of a call: hosting, joining and leaving (through the call launcher when
// the options bring one, else with the studio's own sessions), the wiring of a session to the
// pipeline and the call state, the call tiles handed to the compositor, and what the source
// handlers send to the running session.

#include "Studio.h"

#include "platform/HostClock.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Published.h"
#include "platform/ThreadCheck.h"
#include "settings/NetLog.h"

#include <QTimer>

#include <mutex>
#include <utility>
#include <set>

namespace qev {

void Studio::setCallDisplayName(std::string name) { call_->setDisplayName(std::move(name)); }

void Studio::setCallPort(int64_t port) { call_->setPort(port); }

namespace {

void applyTemplateNamed(Studio& studio, const char* id) {
    if (const SceneTemplate* found = SceneTemplate::find(id)) studio.applyTemplate(*found);
}

}  // namespace

void Studio::startHosting() {
    QEV_ASSERT_MAIN_THREAD();
    NetLog::write(std::string("startHosting role=") + CallState::roleName(call_->role()) +
                  " port=" + std::to_string(call_->port()));
    if (options_.calls.startHosting) {
        options_.calls.startHosting();
        return;
    }
    hostWithSession();
}

void Studio::join(const Invite& invite) {
    QEV_ASSERT_MAIN_THREAD();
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
    QEV_ASSERT_MAIN_THREAD();
    // The host's recording ends first, so its guests still hear the stop and upload.
    if (isRecording_ && call_->role() == CallState::Role::host) stopRecording();
    // Guests that record or upload for this host keep their links until their files are here;
    // ending again meanwhile ends at once.
    if (hostSession_ && !call_->ending() && waitForGuestFiles()) return;
    if (hostSession_) noteMissingGuestFiles(*hostSession_);
    if (options_.calls.endCall) options_.calls.endCall();
    endCallSessions();
    // The handlers stop feeding the session at once, whatever the launcher left behind; the
    // per-call values go with it.
    call_->resetAfterCall();
    // The stage's word that the host ended the call goes with the call.
    if (errorMessage_ == std::optional<std::string>(kHostEndedCall)) setErrorMessage(std::nullopt);
    dropCallAudioBuilder();
    queuedRemoteStart_.reset();
    if (usesParticipants(scene_)) applyTemplateNamed(*this, "clean");
}

bool Studio::waitForGuestFiles() {
    std::shared_ptr<HostSession> host = hostSession_;
    host->publishFilesDue();
    if (host->guestsOwingFiles() == 0) return false;
    NetLog::write("endCall: waiting for " + std::to_string(host->guestsOwingFiles()) + " guests' files");
    call_->setEnding(true);
    // Said until the wait ends, whatever the guests do meanwhile.
    host->holdStatus(std::string(kWaitingForGuestFiles));
    // Queued: ending the call may let go of the session whose signal this is.
    callConnections_.push_back(connect(
        host.get(), &HostSession::guestsOwingFilesChanged, this,
        [this, raw = host.get()] {
            if (hostSession_.get() == raw && call_->ending() && raw->guestsOwingFiles() == 0) endCall();
        },
        Qt::QueuedConnection));
    return true;
}

void Studio::noteMissingGuestFiles(HostSession& host) {
    host.publishFilesDue();
    const std::string folder = host.lastRecordFolder();
    if (folder.empty()) return;
    UploadLedger::Missing missing = host.missingGuestFiles(folder);
    if (missing.names.empty() && missing.nothing.empty()) return;
    if (!missing.names.empty())
        NetLog::write("endCall: " + std::to_string(missing.names.size() + missing.more) +
                      " guests' files did not arrive");
    if (!missing.nothing.empty())
        NetLog::write("endCall: " + std::to_string(missing.nothing.size()) + " guests recorded nothing of the take");
    publish(
        this, missingGuestFiles_,
        std::optional(MissingGuestFiles{folder, std::move(missing.names), missing.more, std::move(missing.nothing)}),
        &Studio::missingGuestFilesChanged);
}

std::optional<HostedCall> Studio::hostedCall() const {
    if (options_.calls.hostedCall) return options_.calls.hostedCall();
    // A direct host whose port was refused invites no one: the port may be another program's.
    // A relay host is reached through the relay all the same.
    if (!hostSession_ || (!hostSession_->listening() && !hostSession_->relay())) return std::nullopt;
    return HostedCall{hostSession_->port(), hostSession_->roomCode(), hostSession_->relay()};
}

std::optional<HostReach> Studio::hostReach() const {
    if (!hostSession_ || hostSession_->relay()) return std::nullopt;
    return HostReach{hostSession_->mapping(), hostSession_->publicAddress(), hostSession_->reachable()};
}

// --- The studio's own sessions ------------------------------------------------------------

void Studio::hostWithSession() {
    if (call_->role() != CallState::Role::none || hostSession_ || guestSession_) return;
    std::optional<RelayEndpoint> relay;
    if (call_->useRelay()) {
        relay = RelayEndpoint::parse(call_->relayAddress());
        if (!relay) {
            call_->setError("Адрес сервера нужен в виде " + RelayDefaults::builtIn().host);
            return;
        }
    }
    call_->setError(std::nullopt);
    HostSession::Options options;
    options.localName = call_->displayName();
    options.port = uint16_t(std::clamp<int64_t>(call_->port(), 0, 65535));
    options.recordingsRoot = recordingsRoot_;
    options.relay = relay;
    options.waitingRoom = call_->waitingRoom();
    options.directReach = options_.directReach;
    if (!hostUploads_) hostUploads_ = std::make_shared<RecordingUploadReceiver>(recordingsRoot_);
    options.uploads = hostUploads_;
    options.filesSilenceTimeout = options_.guestFilesSilence;
    options.filesRejoinTimeout = options_.guestFilesRejoin;
    options.liveness = options_.linkTimings;
    auto session = std::make_shared<HostSession>(std::move(options));
    hostSession_ = session;
    wireCallSession(*session, CallState::Role::host);
    // A knock in the waiting room is announced by the short test tone on the chosen output;
    // there is no named alert sound to play here.
    session->onKnock = [this, alive = alive_, wired = callWired_] {
        if (*alive && wired->isOpen() && !speakerTester_->isPlaying())
            speakerTester_->play(selectedOutputID_.empty() ? std::nullopt : std::optional(selectedOutputID_), [] {});
    };
    callConnections_.push_back(connect(call_.get(), &CallState::waitingRoomChanged, session.get(),
                                       [this, raw = session.get()] { raw->setWaitingRoom(call_->waitingRoom()); }));
    announceRecordingTo(session);
    session->start();
    call_->setSession(CallState::Role::host, session);
    // Guests show up as tiles only in a scene that has them.
    if (!usesParticipants(scene_)) applyTemplateNamed(*this, "call");
}

void Studio::joinWithSession(const Invite& invite) {
    if (call_->role() != CallState::Role::none || hostSession_ || guestSession_) endCall();
    auto session = std::make_shared<GuestSession>(call_->displayName(), invite);
    session->setLinkTimings(options_.linkTimings);
    guestSession_ = session;
    commandedHostFolder_.clear();
    wireCallSession(*session, CallState::Role::guest);
    auto alive = alive_;
    auto wired = callWired_;
    session->onRecordCommand = [this, alive, wired](const ControlMessage& message) {
        onMain([this, alive, wired, message] {
            if (*alive && wired->isOpen()) handleRemoteRecordCommand(message);
        });
    };
    // Already on the main thread.
    session->onModeration = [this, alive, wired](Moderation action) {
        if (*alive && wired->isOpen()) applyModeration(action);
    };
    // What an earlier call (or this studio before a restart) left unsent goes on once the host
    // it was for seats this guest.
    guestUploads();
    session->setUploadStore(guestUploads_);
    session->keepUnfinishedUploads({}, uploadProgress());
    // A host's take still recording from an earlier join: its host hears so.
    tellRecording();
    session->connect();
    call_->setSession(CallState::Role::guest, session);
    if (scene_ != SceneKind::camera) applyTemplateNamed(*this, "clean");
}

void Studio::wireCallSession(CallSessionBase& session, CallState::Role role) {
    releaseCallSubscriptions();
    // A fresh gate per call: the callbacks of an ended session find theirs shut.
    callWired_ = std::make_shared<CallbackGate>();
    auto wired = callWired_;
    auto alive = alive_;

    if (micMonitorOn_) toggleMicMonitor();
    session.audioPlayer().setOutputDevice(outputUID());
    applyAudioLevels();

    // Who has been seen already, for the one diagnostic line per participant.
    struct Seen {
        std::mutex mutex;
        std::set<QUuid> ids;
    };
    auto seen = std::make_shared<Seen>();
    // The session outlives its callbacks' calls.
    const GuestSession* guestSide = dynamic_cast<const GuestSession*>(&session);
    session.onParticipantFrame = [this, alive, wired, role, seen, guestSide](const QUuid& id,
                                                                             const PixelBufferRef& picture) {
        CallbackGate::Pass pass(*wired);
        if (!pass || !*alive || !picture) return;
        // A picture still decoding when the host ended the call doesn't come back on stage.
        if (guestSide && guestSide->closedByUser()) return;
        if (role == CallState::Role::host) {
            compositor_->updateParticipant(id, picture);
        } else {
            const MediaTime now = MediaTime::fromSeconds(HostClock::nowSeconds(), 1'000'000);
            const DisplayLayerRef& layer = call_->remoteLayer();
            if (layer->failed()) layer->flush();
            layer->enqueue(VideoSample::make(picture, now, MediaTime::fromSeconds(1.0 / 30, 1'000'000)));
        }
        std::lock_guard lock(seen->mutex);
        if (seen->ids.insert(id).second)
            NetLog::write("call: first picture from " + id.toString(QUuid::WithoutBraces).toStdString() + " " +
                          std::to_string(picture->width()) + "x" + std::to_string(picture->height()));
    };
    session.onParticipantGone = [this, alive, wired, role](const QUuid& id) {
        CallbackGate::Pass pass(*wired);
        if (!pass || !*alive) return;
        if (role == CallState::Role::host) compositor_->removeParticipant(id);
    };
    session.onRosterChanged = [this, alive, wired, role](const std::vector<ParticipantInfo>& roster) {
        if (*alive && wired->isOpen()) callRosterChanged(roster, role);
    };
    // The player calls it on its own queue, and so lives while it runs.
    CallAudioPlayer* player = &session.audioPlayer();
    player->setOnMixedSamples([this, alive, wired, player](const std::vector<uint8_t>& pcm) {
        CallbackGate::Pass pass(*wired);
        if (pass && *alive) callMixedAudio(pcm, player->mixesVoices());
    });

    // The session's status and error as they are now, then every change.
    call_->setStatus(session.status());
    call_->setError(session.error());
    callConnections_.push_back(connect(&session, &CallSessionBase::statusChanged, this,
                                       [this, raw = &session] { call_->setStatus(raw->status()); }));
    callConnections_.push_back(connect(&session, &CallSessionBase::errorChanged, this,
                                       [this, raw = &session] { call_->setError(raw->error()); }));

    if (auto* guest = dynamic_cast<GuestSession*>(&session)) {
        // The switches reach the host once they have settled for 150 ms.
        guestStateTimer_ = std::make_unique<QTimer>();
        guestStateTimer_->setSingleShot(true);
        guestStateTimer_->setInterval(150);
        connect(guestStateTimer_.get(), &QTimer::timeout, this, [this] {
            if (guestSession_) guestSession_->setLocalState(call_->micMuted(), call_->cameraOff());
        });
        // Known at once, so that the first welcome already carries it to the host.
        guest->setLocalState(call_->micMuted(), call_->cameraOff());
        QTimer* timer = guestStateTimer_.get();
        callConnections_.push_back(
            connect(call_.get(), &CallState::micMutedChanged, timer, [timer] { timer->start(); }));
        callConnections_.push_back(
            connect(call_.get(), &CallState::cameraOffChanged, timer, [timer] { timer->start(); }));
        timer->start();
        guest->onSharePolicy = [this, alive, wired](bool allow) {
            if (*alive && wired->isOpen()) call_->setCanShareScreen(allow);
        };
        // The host ended the call: the session has stopped sending and playing; the host's
        // last picture goes from the stage, which says why.
        callConnections_.push_back(connect(guest, &GuestSession::hostEndedChanged, this, [this, guest] {
            if (!guest->hostEnded()) return;
            call_->remoteLayer()->flush();
            // Nobody is in a call that is over.
            call_->setRoster({});
            setErrorMessage(std::string(kHostEndedCall));
            // A recording the host commanded ends with the host's take, as its stop would have
            // ended it had it come through (the host went, or restarted, while the link was
            // down): its files wait for the next call with that host.
            std::shared_ptr<RecordingSession> running = recording_.load();
            if (owedTake_ && running && owedTake_->recording.lock() == running && owedTake_->call == guest->callID()) {
                NetLog::write("record command: the host's call ended while we recorded for it; stopping");
                handleRemoteRecordCommand(ControlMessage(ControlMessage::RecordStop{}));
            }
        }));
    } else if (auto* host = dynamic_cast<HostSession*>(&session)) {
        host->setAllowGuestShare(call_->allowGuestShare());
        callConnections_.push_back(connect(call_.get(), &CallState::allowGuestShareChanged, host, [this, host] {
            const bool allow = call_->allowGuestShare();
            host->setAllowGuestShare(allow);
            host->broadcastControl(ControlMessage(ControlMessage::SharePolicy{allow}));
        }));
    }
}

std::shared_ptr<CallbackGate> Studio::closedGate() {
    auto gate = std::make_shared<CallbackGate>();
    gate->close();
    return gate;
}

void Studio::releaseCallSubscriptions() {
    // Before the session closes and the studio goes on: a picture, a departure or the mix that
    // a session thread is handing over right now still finds everything it touches.
    callWired_->close();
    for (const QMetaObject::Connection& connection : callConnections_) disconnect(connection);
    callConnections_.clear();
    guestStateTimer_.reset();
}

void Studio::callMixedAudio(const std::vector<uint8_t>& pcm, bool voices) {
    if (call_->role() != CallState::Role::host) return;
    std::shared_ptr<RecordingSession> session;
    AudioSampleRef sample;
    {
        std::lock_guard lock(callAudioMutex_);
        session = recording_.load();
        if (!session) return;
        if (!callAudioBuilder_ || callAudioBuilderFor_.lock() != session) {
            // The call's sound begins with the first guest heard during the take: the silence a
            // call plays on after its guests have gone is nobody's voice, and a host alone has no
            // call audio file.
            if (!voices) return;
            callAudioBuilder_ = std::make_shared<PCMSampleBuilder>();
            callAudioBuilderFor_ = session;
        }
        sample = callAudioBuilder_->make(pcm.data(), pcm.size());
    }
    if (sample) session->append(sample, RecordingSession::Track::callAudio);
}

void Studio::dropCallAudioBuilder() {
    std::lock_guard lock(callAudioMutex_);
    callAudioBuilder_.reset();
    callAudioBuilderFor_.reset();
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
    releaseCallSubscriptions();
    std::shared_ptr<CallSessionBase> session = hostSession_;
    if (!session) session = guestSession_;
    if (session) session->close();
    // Their sends stop; what they owe stays in the store for a later call.
    if (guestSession_) guestSession_->takeUnfinishedUploads();
    hostSession_.reset();
    guestSession_.reset();
    if (!*alive_) return;
    if (session)
        for (const auto& [id, participant] : session->participants()) compositor_->removeParticipant(id);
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
