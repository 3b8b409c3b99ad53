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

// The member list declares id before info, so id is copied from entry before entry is moved into
// info; reordering those members would read the id from a moved-from entry.
RemoteParticipant::RemoteParticipant(ParticipantInfo entry, std::shared_ptr<PeerConnection> connection)
    : id(entry.id), info(std::move(entry)), peer_(std::move(connection)) {}

std::shared_ptr<PeerConnection> RemoteParticipant::peer() const {
    // Hands back a copy of the shared pointer taken under the lock, so the caller keeps the
    // connection alive even if release() runs at the same time.
    std::lock_guard lock(peerMutex_);
    return peer_;
}

void RemoteParticipant::release() {
    std::shared_ptr<PeerConnection> connection;
    {
        std::lock_guard lock(peerMutex_);
        // The reference moves into a local that is dropped when this function returns, outside
        // peerMutex_, so any teardown it causes never holds that lock.
        connection = std::move(peer_);
        peer_.reset();
    }
    decoder.stop();
    // Drops the last decoded picture now, so its buffer goes with the connection rather than when
    // the last holder of this entry lets it go.
    std::lock_guard lock(frameMutex_);
    latestFrame_.reset();
}

PixelBufferRef RemoteParticipant::latestFrame() const {
    std::lock_guard lock(frameMutex_);
    return latestFrame_;
}

std::chrono::steady_clock::time_point RemoteParticipant::lastFrameAt() const {
    std::lock_guard lock(frameMutex_);
    return lastFrameAt_;
}

// Picture and time are set under one lock; the time comes from steady_clock, so comparing it with
// now is not affected by wall-clock changes.
void RemoteParticipant::setLatestFrame(PixelBufferRef frame) {
    std::lock_guard lock(frameMutex_);
    latestFrame_ = std::move(frame);
    lastFrameAt_ = std::chrono::steady_clock::now();
}

// A null localID gets a fresh one. The encoder is made at 1280×720, 1.8 Mbit/s and 30 fps, and its
// two handlers are bound before any frame can reach it.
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

// The subclasses call stopEncoder() first, so this reset may find the encoder already gone;
// resetting an empty unique_ptr does nothing.
CallSessionBase::~CallSessionBase() { stopEncoder(); }

void CallSessionBase::stopEncoder() { encoder_.reset(); }

std::string CallSessionBase::localName() const {
    std::lock_guard lock(nameMutex_);
    return localName_;
}

// The name is bounded before the lock is taken, so only the assignment happens under nameMutex_.
void CallSessionBase::setLocalName(std::string name) {
    // The other side sees it in rosters and hellos, under the same bounds as its own names.
    std::string bounded = PeerText::boundedName(name);
    std::lock_guard lock(nameMutex_);
    localName_ = std::move(bounded);
}

std::vector<CallSessionBase::PeerRef> CallSessionBase::readyPeers() const {
    std::vector<PeerRef> ready;
    // Keeps peers() order and skips null entries and connections whose key exchange is not
    // complete.
    for (PeerRef& peer : peers())
        if (peer && peer->upgraded()) ready.push_back(std::move(peer));
    return ready;
}

void CallSessionBase::sendVideo(const PixelBufferRef& pixels, double time) {
    // No encoding work is done after stopEncoder(), for a null picture, or while nobody can
    // receive the result.
    if (!encoder_ || !pixels || !hasReadyPeer()) return;
    encoder_->encode(pixels, time);
}

void CallSessionBase::sendAudio(const AudioSampleRef& sample) {
    if (!sample || !hasReadyPeer()) return;
    std::optional<std::vector<uint8_t>> packet = audioPacker_.pack(sample);
    if (!packet) {
        // Failures are counted on the capture queue only. The log line comes at failures 1, 500,
        // 1000 and so on, each with the packer's last reason.
        ++audioPackFailures_;
        if (audioPackFailures_ == 1 || audioPackFailures_ % kAudioLogEvery == 0) {
            const std::optional<std::string>& reason = audioPacker_.lastError();
            NetLog::write("audio: pack failed \u00D7" + std::to_string(audioPackFailures_) + " (" +
                          (reason ? *reason : std::string("no format")) + ")");
        }
        return;
    }
    ++audioSent_;
    // Same pacing as failures: packets 1, 500, 1000… are logged with the size of the packet just
    // made.
    if (audioSent_ == 1 || audioSent_ % kAudioLogEvery == 0)
        NetLog::write("audio: sent " + std::to_string(audioSent_) + " packets, last " + std::to_string(packet->size()) +
                      " bytes");
    MediaHeader header;
    // The sample's presentation time in seconds becomes the media header's timestamp; the packed
    // audio is then sent to every ready peer, never dropped when busy.
    header.timestamp = sample->presentationTime().seconds();
    broadcastMedia(FrameKind::audio, MediaPayload::make(header, *packet));
}

namespace {
// Messages of which only the latest matters: a newer one replaces one still waiting to go.
constexpr uint8_t kRosterSlot = 1;

// Slot 0 means an ordinary queued message. Rosters, states and share policies each get their own
// slot, so a newer one replaces only a waiting one of its own kind.
uint8_t latestSlot(const ControlMessage& message) {
    if (message.is<ControlMessage::Roster>()) return kRosterSlot;
    if (message.is<ControlMessage::State>()) return 2;
    if (message.is<ControlMessage::SharePolicy>()) return 3;
    return 0;
}

void sendEncoded(PeerConnection& peer, uint8_t slot, std::span<const uint8_t> bytes) {
    // A nonzero slot replaces what waits there. Otherwise the message is queued as a control frame
    // with dropIfBusy false, so it is never dropped.
    if (slot != 0)
        peer.sendLatest(slot, bytes);
    else
        peer.send(FrameKind::control, bytes, false);
}
}  // namespace

void CallSessionBase::sendControl(const PeerRef& peer, const ControlMessage& message) {
    std::optional<std::string> json = message.encode();
    if (!peer || !json) return;
    // The JSON bytes are viewed without copying; json lives until sendEncoded returns. Nothing is
    // sent when encoding fails or peer is null.
    sendEncoded(*peer, latestSlot(message),
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json->data()), json->size()));
}

void CallSessionBase::sendInRosterOrder(const PeerRef& peer, const ControlMessage& message, uint64_t order) {
    std::optional<std::string> json = message.encode();
    if (!peer || !json) return;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(json->data()), json->size());
    // A roster takes the roster slot with its order. Any other message, such as a welcome, carries
    // that order against the roster slot, so the link can compare it with the roster it holds.
    if (message.is<ControlMessage::Roster>())
        peer->sendLatest(kRosterSlot, bytes, order);
    else
        peer->sendCarrying(bytes, kRosterSlot, order);
}

void CallSessionBase::broadcastControl(const ControlMessage& message) {
    std::optional<std::string> json = message.encode();
    if (!json) return;
    // Encoded once; the same bytes and slot go to each ready peer.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(json->data()), json->size());
    const uint8_t slot = latestSlot(message);
    for (const PeerRef& peer : readyPeers()) sendEncoded(*peer, slot, bytes);
}

void CallSessionBase::broadcastMedia(FrameKind kind, const std::vector<uint8_t>& payload) {
    // Only video may be dropped when a peer's link is busy; audio always goes.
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
        // An unchanged set is not sent again. The broadcast runs after the lock is released, so
        // sending never holds parameterMutex_. Peers joining later get the sets through
        // resendParameterSets.
        if (parameterSets_ == sets) return;
        parameterSets_ = sets;
    }
    broadcastControl(ControlMessage::VideoFormat{sets.width, sets.height, sets.sps, sets.pps});
}

void CallSessionBase::encodedFrame(const std::vector<uint8_t>& frame, const MediaHeader& header) {
    // Encoded video is broadcast with dropIfBusy set, like every video frame.
    broadcastMedia(FrameKind::video, MediaPayload::make(header, frame));
}

void CallSessionBase::resendParameterSets(const PeerRef& peer) {
    if (!peer) return;
    if (std::optional<ParameterSets> sets = parameterSets())
        peer->send(ControlMessage(ControlMessage::VideoFormat{sets->width, sets->height, sets->sps, sets->pps}));
    // Marks a key request at the current host-clock time, so the new peer gets a key frame soon
    // rather than waiting for the next regular one.
    if (encoder_) encoder_->setLastKeyRequest(HostClock::nowSeconds());
}

void CallSessionBase::handleMedia(FrameKind kind, std::span<const uint8_t> payload, RemoteParticipant& from) {
    std::optional<MediaPayload::Decoded> decoded = MediaPayload::decode(payload);
    // A payload that does not decode is dropped without a log line.
    if (!decoded) return;
    if (kind == FrameKind::video) {
        from.decoder.submit(std::vector<uint8_t>(decoded->media.begin(), decoded->media.end()), decoded->header);
    } else if (kind == FrameKind::audio) {
        // Atomic, because every connection's queue counts into it. Logging follows the same 1,
        // 500, 1000… pattern.
        const int64_t count = ++audioReceived_;
        if (count == 1 || count % kAudioLogEvery == 0)
            NetLog::write("audio: received " + std::to_string(count) + " packets from " +
                          PeerText::forLog(from.info.name));
        audioPlayer_.play(std::vector<uint8_t>(decoded->media.begin(), decoded->media.end()), from.id);
    }
}

void CallSessionBase::attachDecoder(const ParticipantRef& participant) {
    if (!participant) return;
    // Both are held weakly: a picture decoded after the session or the participant has gone is
    // dropped, and the handler keeps neither alive.
    std::weak_ptr<CallSessionBase> session = weak_from_this();
    std::weak_ptr<RemoteParticipant> weakParticipant = participant;
    participant->decoder.onFrame = [session, weakParticipant](PixelBufferRef picture, double) {
        std::shared_ptr<CallSessionBase> self = session.lock();
        std::shared_ptr<RemoteParticipant> who = weakParticipant.lock();
        if (!self || !who || !picture) return;
        // Stored before the owner is told, so a reader of latestFrame() sees at least this
        // picture.
        who->setLatestFrame(picture);
        if (self->onParticipantFrame) self->onParticipantFrame(who->id, picture);
    };
}

// A task with no status or roster, so it takes the immediate path and never waits for the
// interval.
void CallSessionBase::postMain(std::function<void(CallSessionBase&)> fn) { enqueueMain(std::move(fn), {}, {}); }

void CallSessionBase::enqueueMain(MainTask task, std::optional<std::string> status,
                                  std::optional<std::vector<ParticipantInfo>> roster) {
    const bool isTask = bool(task);
    {
        std::lock_guard lock(mainMutex_);
        if (task) mainTasks_.push_back(std::move(task));
        // A status that repeats the last one waiting is shown once; every other word (a lost
        // link, a retry) is shown, in order, however briefly, as long as only a few wait.
        if (status && (waitingStatuses_.empty() || waitingStatuses_.back() != *status)) {
            // With 8 statuses waiting, a ninth overwrites the eighth, so the newest word is still
            // the last one shown.
            if (waitingStatuses_.size() >= kMaxWaitingStatuses)
                waitingStatuses_.back() = std::move(*status);
            else
                waitingStatuses_.push_back(std::move(*status));
        }
        // Nothing could have seen a roster still waiting: the newer one takes its place.
        if (roster) waitingRoster_ = std::move(roster);
        const size_t steps = mainTasks_.size() + waitingStatuses_.size();
        if (steps > mainStepsPeak_.load()) mainStepsPeak_.store(steps);
        // A turn already coming serves this too; a value to publish also waits for the
        // interval's own turn, a task never does.
        if (drainPosted_ || (!isTask && timerPosted_)) return;
        drainPosted_ = true;
    }
    ++mainPosts_;
    std::weak_ptr<CallSessionBase> session = weak_from_this();
    // The session is held weakly: a turn that comes after it is destroyed does nothing.
    onMain([session] {
        if (std::shared_ptr<CallSessionBase> self = session.lock()) self->drainMain(false);
    });
}

void CallSessionBase::drainMain(bool timer) {
    QEV_ASSERT_MAIN_THREAD();
    size_t count = 0;
    Published due;
    {
        std::lock_guard lock(mainMutex_);
        (timer ? timerPosted_ : drainPosted_) = false;
        count = mainTasks_.size();
        // Tasks never wait for the interval, and what was asked for before them is published
        // first, so nobody sees a task's effect before the status or roster that came ahead of
        // it. Taken with the count, so that what this turn publishes never runs ahead of a
        // task it leaves for the next turn.
        due = takeDueLocked(count > 0);
    }
    publishTaken(std::move(due));
    // Only the tasks queued before this turn: what comes meanwhile waits for the next one, so
    // the user's events get their turns between.
    for (size_t i = 0; i < count; ++i) {
        MainTask task;
        {
            std::lock_guard lock(mainMutex_);
            if (mainTasks_.empty()) break;
            task = std::move(mainTasks_.front());
            mainTasks_.pop_front();
        }
        // Runs without mainMutex_, so the task may queue more work without deadlocking.
        task(*this);
    }
    bool postTurn = false;
    std::optional<std::chrono::milliseconds> wait;
    {
        std::lock_guard lock(mainMutex_);
        // Tasks still waiting get an immediate turn, which will also publish everything that
        // waits.
        if (!mainTasks_.empty()) {
            // The next turn publishes too, when it is time.
            if (!drainPosted_) postTurn = drainPosted_ = true;
        } else if ((!waitingStatuses_.empty() || waitingRoster_) && !timerPosted_ && !drainPosted_) {
            const auto since = std::chrono::steady_clock::now() - lastPublished_;
            // Example: 20 ms since the last publish gives a 30 ms timer; 60 ms gives 0. Rounding
            // up keeps the timer from firing before the interval ends.
            wait = since >= kPublishInterval ? std::chrono::milliseconds(0)
                                             : std::chrono::ceil<std::chrono::milliseconds>(kPublishInterval - since);
            timerPosted_ = true;
        }
    }
    std::weak_ptr<CallSessionBase> session = weak_from_this();
    if (postTurn) {
        ++mainPosts_;
        onMain([session] {
            if (std::shared_ptr<CallSessionBase> self = session.lock()) self->drainMain(false);
        });
    }
    if (wait) {
        ++mainPosts_;
        QTimer::singleShot(*wait, [session] {
            if (std::shared_ptr<CallSessionBase> self = session.lock()) self->drainMain(true);
        });
    }
}

CallSessionBase::Published CallSessionBase::takeDueLocked(bool everything) {
    Published due;
    // Nothing waiting: no publish, and lastPublished_ stays as it was.
    if (waitingStatuses_.empty() && !waitingRoster_) return due;
    const auto now = std::chrono::steady_clock::now();
    // Example: statuses A, B and C waiting with no tasks come out one per timer turn, at t, t+50
    // and t+100 ms.
    if (!everything && now - lastPublished_ < kPublishInterval) return due;
    if (everything) {
        due.statuses = std::move(waitingStatuses_);
        waitingStatuses_.clear();
    } else if (!waitingStatuses_.empty()) {
        // One word per interval, so that each is seen.
        due.statuses.push_back(std::move(waitingStatuses_.front()));
        waitingStatuses_.pop_front();
    }
    // The roster goes out whenever anything is published, and every publish restarts the interval.
    due.roster = std::exchange(waitingRoster_, std::nullopt);
    lastPublished_ = now;
    return due;
}

void CallSessionBase::publishTaken(Published due) {
    for (std::string& status : due.statuses) publish(this, status_, std::move(status), &CallSessionBase::statusChanged);
    if (due.roster) {
        // Copied first, because the published roster is moved away before onRosterChanged is
        // called.
        const std::vector<ParticipantInfo> copy = *due.roster;
        publish(this, roster_, std::move(*due.roster), &CallSessionBase::rosterChanged);
        if (onRosterChanged) onRosterChanged(copy);
    }
}

void CallSessionBase::setStatus(std::string text) { enqueueMain({}, std::move(text), {}); }

void CallSessionBase::setError(std::optional<std::string> text) {
    // Posted as a task, so the statuses and roster asked for before it are published first and the
    // error never waits for the interval.
    postMain([text = std::move(text)](CallSessionBase& self) {
        publish(&self, self.error_, text, &CallSessionBase::errorChanged);
    });
}

void CallSessionBase::updateRoster(std::vector<ParticipantInfo> roster) { enqueueMain({}, {}, std::move(roster)); }

void CallSessionBase::publishParticipants(ParticipantMap map) {
    publish(this, participants_, std::move(map), &CallSessionBase::participantsChanged);
}

void CallSessionBase::insertParticipant(const ParticipantRef& participant) {
    // The table is copied, changed and published whole. An existing id is overwritten.
    ParticipantMap map = participants_;
    map[participant->id] = participant;
    publishParticipants(std::move(map));
}

void CallSessionBase::eraseParticipant(const QUuid& id) {
    // An unknown id changes nothing and publishes nothing.
    if (!participants_.count(id)) return;
    ParticipantMap map = participants_;
    map.erase(id);
    publishParticipants(std::move(map));
}

void CallSessionBase::close() {
    // Stops playback of every participant's audio before memory is given back.
    audioPlayer_.stopAll();
    // The call's pictures passed through many threads' heaps: give that space back once the
    // session has let go of them, rather than keep the call's peak for the process's life.
    returnFreeMemorySoon();
}

}  // namespace qev
