#pragma once

#include "CallSession.h"

#include "call/transport/ControlMessage.h"
#include "call/transport/FrameKind.h"
#include "call/transport/PeerConnection.h"
#include "pipeline/callmedia/CallAudioPacker.h"
#include "pipeline/callmedia/CallAudioPlayer.h"
#include "pipeline/callmedia/CallVideoDecoder.h"

#include <QObject>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qev {

// Its header declares a member named emit, which Qt's keyword macro would break here.
class CallVideoEncoder;

// One remote end of a call as seen locally: its roster entry, the connection its frames come
// on and the decoder of its video. That connection's queue hands the decoder its frames and
// parameter sets; the decoder decodes them on its own queue.
class RemoteParticipant final {
public:
    RemoteParticipant(ParticipantInfo info, std::shared_ptr<PeerConnection> peer);

    const QUuid id;
    // The roster entry; the host changes name, mute and camera flags. Guarded by the owning
    // session's table lock.
    ParticipantInfo info;
    CallVideoDecoder decoder;

    // The connection its frames come on; none once released. Any thread.
    std::shared_ptr<PeerConnection> peer() const;
    // Lets go of the connection and stops the decoder: what a participant that left held (the
    // connection's and the decoder's threads, their descriptors) goes now, however long others
    // (the main thread's table, a task waiting there) keep the entry. Any thread but the
    // decoder's queue.
    void release();

    // The last decoded picture and when it came (decoder thread writes, anyone reads).
    PixelBufferRef latestFrame() const;
    std::chrono::steady_clock::time_point lastFrameAt() const;
    void setLatestFrame(PixelBufferRef frame);

private:
    mutable std::mutex peerMutex_;
    std::shared_ptr<PeerConnection> peer_;  // under peerMutex_
    mutable std::mutex frameMutex_;
    PixelBufferRef latestFrame_;
    std::chrono::steady_clock::time_point lastFrameAt_{};
};

// What both ends of a call share: the call's video encoder, microphone packer and audio
// player, the remote participants and the published roster, status and error, and the
// broadcasts to every ready peer. Subclasses own the connections and decide which of them are
// the call's peers (peers()).
//
// Made with std::make_shared (handlers hold the session weakly). Threads: published
// properties change on the main thread only (setStatus/setError/updateRoster queue there);
// sendAudio runs on the capture sample queue, encodeVideo on the compositor's queue, media
// handling on each connection's queue, the decoded-picture handler on the participant's
// decoder queue.
// Texts that came from peers (names, reasons) are plain text: views show them as such.
class CallSessionBase : public QObject, public CallSession, public std::enable_shared_from_this<CallSessionBase> {
    Q_OBJECT
public:
    using PeerRef = std::shared_ptr<PeerConnection>;
    using ParticipantRef = std::shared_ptr<RemoteParticipant>;
    using ParticipantMap = std::map<QUuid, ParticipantRef>;

    static constexpr int kVideoWidth = 1280;
    static constexpr int kVideoHeight = 720;
    static constexpr int kVideoBitrate = 1'800'000;
    static constexpr int kVideoFps = 30;
    // Audio log lines come for the first packet and every this many after.
    static constexpr int64_t kAudioLogEvery = 500;

    // `localID`: the own roster id; a null one makes a new one.
    explicit CallSessionBase(std::string localName, QUuid localID = {});
    ~CallSessionBase() override;
    CallSessionBase(const CallSessionBase&) = delete;
    CallSessionBase& operator=(const CallSessionBase&) = delete;

    // Published (main thread).
    const ParticipantMap& participants() const { return participants_; }
    const std::vector<ParticipantInfo>& roster() const { return roster_; }
    const std::string& status() const { return status_; }
    const std::optional<std::string>& error() const { return error_; }

    // Set by the owner before the session starts.
    std::function<void(const QUuid&, const PixelBufferRef&)> onParticipantFrame;  // decoder thread
    std::function<void(const QUuid&)> onParticipantGone;                          // any thread
    std::function<void(const ControlMessage&)> onRecordCommand;                   // connection queue
    std::function<void(const std::vector<ParticipantInfo>&)> onRosterChanged;     // main thread

    const QUuid& localID() const { return localID_; }
    // Cut to the bounds of a peer's name (PeerText::boundedName), as the other side would.
    std::string localName() const;
    void setLocalName(std::string name);

    // The connections that count as the call's peers, and those of them whose key exchange is
    // complete (in the same order). Any thread.
    virtual std::vector<PeerRef> peers() const { return {}; }
    std::vector<PeerRef> readyPeers() const;

    // CallSession.
    bool hasReadyPeer() const override { return !readyPeers().empty(); }
    void sendAudio(const AudioSampleRef& sample) override;
    void encodeVideo(const PixelBufferRef& pixels, double time) override { sendVideo(pixels, time); }
    // Compositor queue: encodes only while a peer is ready.
    void sendVideo(const PixelBufferRef& pixels, double time);

    // Rosters, switch states and share policies replace an older one of their kind still
    // waiting on a connection: only the latest matters.
    void broadcastControl(const ControlMessage& message);
    void sendControl(const PeerRef& peer, const ControlMessage& message);
    // A roster, or a welcome (which carries one), numbered `order` in the order its roster was
    // taken: the link drops a roster older than one it already has, and repeats the newest
    // after a welcome that comes later, so the peer ends on the newest whichever thread sent it.
    void sendInRosterOrder(const PeerRef& peer, const ControlMessage& message, uint64_t order);
    void broadcastMedia(FrameKind kind, const std::vector<uint8_t>& payload);
    // The current video parameter sets to one peer (when there are any) and a key frame soon.
    void resendParameterSets(const PeerRef& peer);
    // Connection queue: a video or audio frame from a participant.
    void handleMedia(FrameKind kind, std::span<const uint8_t> payload, RemoteParticipant& from);
    // Routes the participant's decoded pictures to onParticipantFrame; once per participant.
    void attachDecoder(const ParticipantRef& participant);

    // Any thread; take effect on the main thread. Statuses are shown in the order asked, a
    // roster asked for while one still waits replaces it, and so does a status that repeats the
    // last one waiting. They are published at most once every kPublishInterval, except that
    // what waits is published at once when a task comes after it: tasks (setError is one)
    // never wait for the interval, and never overtake what was asked for before them.
    void setStatus(std::string text);
    void setError(std::optional<std::string> text);
    void updateRoster(std::vector<ParticipantInfo> roster);
    // Peers can change the roster thousands of times a second (a guest's switches and names,
    // every upload chunk); the views follow at this pace at most, which the eye cannot tell
    // from every change, and the main thread stays free for the user.
    static constexpr std::chrono::milliseconds kPublishInterval{50};
    // Any thread: the tasks this session has handed the main thread so far. However many
    // updates its peers cause, at most one waits there at a time.
    size_t mainPosts() const { return mainPosts_.load(); }
    // Statuses that may wait at once; past it the newest takes the last one's place.
    static constexpr size_t kMaxWaitingStatuses = 8;
    // Any thread: the most steps (tasks and statuses) that ever waited for the main thread at once.
    size_t mainStepsPeak() const { return mainStepsPeak_.load(); }

    // Ends the session's media (the subclasses end their connections first).
    virtual void close();

    CallVideoEncoder* encoder() { return encoder_.get(); }
    CallAudioPacker& audioPacker() { return audioPacker_; }
    CallAudioPlayer& audioPlayer() { return audioPlayer_; }
    int64_t audioSent() const { return audioSent_; }
    int64_t audioPackFailures() const { return audioPackFailures_; }
    int64_t audioReceived() const { return audioReceived_.load(); }

    struct ParameterSets {
        int width = 0;
        int height = 0;
        std::vector<uint8_t> sps;
        std::vector<uint8_t> pps;
        friend bool operator==(const ParameterSets&, const ParameterSets&) = default;
    };
    std::optional<ParameterSets> parameterSets() const;

signals:
    void willChange();
    void participantsChanged();
    void rosterChanged();
    void statusChanged();
    void errorChanged();

protected:
    // Main thread: replaces or edits the published participant table.
    void publishParticipants(ParticipantMap map);
    void insertParticipant(const ParticipantRef& participant);
    void eraseParticipant(const QUuid& id);
    // Runs `fn` on the main thread, after the tasks, statuses and rosters queued before it,
    // while the session still exists. It never waits for the publish interval.
    void postMain(std::function<void(CallSessionBase&)> fn);
    // Stops the encoder (its handlers call into the subclass); subclasses call it first in
    // their destructors.
    void stopEncoder();

private:
    using MainTask = std::function<void(CallSessionBase&)>;
    // Any thread: queues one of them and makes sure a turn of the main thread will come.
    void enqueueMain(MainTask task, std::optional<std::string> status,
                     std::optional<std::vector<ParticipantInfo>> roster);
    // Main thread: publishes the waiting status and roster if the interval is over (or
    // everything waiting, before tasks), runs the tasks queued before this turn, and asks for
    // the next turn (at once for tasks, after the rest of the interval for what still waits to
    // be published). `timer`: the turn the interval asked for.
    void drainMain(bool timer);
    struct Published {
        std::deque<std::string> statuses;
        std::optional<std::vector<ParticipantInfo>> roster;
    };
    // Main thread, under mainMutex_: what is due now (everything waiting, or what the interval
    // lets out).
    Published takeDueLocked(bool everything);
    void publishTaken(Published due);

    void parameterSetsArrived(int width, int height, std::vector<uint8_t> sps, std::vector<uint8_t> pps);
    void encodedFrame(const std::vector<uint8_t>& frame, const MediaHeader& header);

    ParticipantMap participants_;
    std::vector<ParticipantInfo> roster_;
    std::string status_ = "Не подключено";
    std::optional<std::string> error_;

    CallAudioPacker audioPacker_;
    CallAudioPlayer audioPlayer_;
    const QUuid localID_;
    mutable std::mutex nameMutex_;
    std::string localName_;
    mutable std::mutex parameterMutex_;
    std::optional<ParameterSets> parameterSets_;
    int64_t audioSent_ = 0;          // capture queue only
    int64_t audioPackFailures_ = 0;  // capture queue only
    std::atomic<int64_t> audioReceived_{0};
    std::mutex mainMutex_;
    // Under mainMutex_: the tasks in order, the statuses not yet shown in order, the latest roster.
    std::deque<MainTask> mainTasks_;
    std::deque<std::string> waitingStatuses_;
    std::optional<std::vector<ParticipantInfo>> waitingRoster_;
    bool drainPosted_ = false;                               // a turn for the tasks is posted; under mainMutex_
    bool timerPosted_ = false;                               // a turn after the interval is posted; under mainMutex_
    std::chrono::steady_clock::time_point lastPublished_{};  // main thread, under mainMutex_
    std::atomic<size_t> mainPosts_{0};
    std::atomic<size_t> mainStepsPeak_{0};
    std::unique_ptr<CallVideoEncoder> encoder_;  // last: stopped first
};

}  // namespace qev
