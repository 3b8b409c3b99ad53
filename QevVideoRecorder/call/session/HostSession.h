#pragma once

#include "CallSessionBase.h"
#include "LinkWatch.h"
#include "PublicAddress.h"
#include "ReachabilityProbe.h"
#include "RecordingUploadReceiver.h"
#include "RunningTake.h"

#include "call/transport/PortMapper.h"
#include "call/transport/RelayDial.h"
#include "call/transport/RelayEndpoint.h"
#include "platform/SerialQueue.h"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <set>

namespace qev {

class PortMapping;

// The hosting end of a call: listens on a TCP port (both IPv4 and IPv6), takes every guest
// connection (from the listener or handed over by the relay), completes the key exchange and
// holds the guest in the waiting room or seats it; keeps the roster (the host first), answers
// the guests' control messages, moderates and drops them.
//
// Threads: the tables (connections, seated and waiting guests) are used from every
// connection's queue, the main thread, the delayed-work queue and the relay's queues, under
// one lock that is never held while sending or calling out (the uploads and their ledger
// included). What each guest owes for which take is the ledger's (UploadLedger, in the shared
// receiver), never a copy here. Published properties change on the main thread.
class HostSession final : public CallSessionBase {
    Q_OBJECT
public:
    // A guest knocking in the waiting room.
    struct WaitingGuest {
        QUuid id;
        std::string name;  // the guest's own text: shown as plain text only
        std::chrono::system_clock::time_point since;
        friend bool operator==(const WaitingGuest&, const WaitingGuest&) = default;
    };

    // At most this many connections at a time, whatever their state.
    static constexpr size_t kMaxConnections = 8;

    // A guest's `state` and `rename` are things a person does by hand: the studio sends its
    // switches once they have settled for 150 ms, and a key held down in the name field
    // renames about 30 times a second, for a second or two. Each connection may have this
    // many applied at once and then this many a second; those past it wait, the newer one of
    // a kind taking the older one's place (the older one is dropped), and are applied when
    // their turn comes, so the roster always ends on the guest's latest word.
    static constexpr double kUpdateBurst = 40;
    static constexpr double kUpdatesPerSecond = 10;
    // Waiting updates fade at the same rate; a connection that has this many more waiting
    // than have faded keeps sending far faster than anyone types or clicks, and is closed.
    static constexpr double kUpdateFloodLimit = 100;
    // A guest offering again an upload it already offered on this link (its own accepted id)
    // is answered again each time and costs the host the file's state and a roster: an honest
    // guest does so only after a lost answer. Such re-offers go at the same pace as `state` and
    // `rename`, in a bucket of their own per connection; past it they wait, a newer offer of an
    // upload taking the older one's place, and a connection with more than kUpdateFloodLimit
    // waiting (or re-offers of more than kMaxWaitingReoffers uploads waiting) is closed.
    static constexpr size_t kMaxWaitingReoffers = 16;
    static constexpr const char* kRejectReason = "хост не впустил";

    // How a direct call makes itself reachable from outside: the router that forwards the
    // port, the IP-echo service that tells the public address, and the probe of that address.
    // Every destination and wait is here, so tests point them all at loopback fakes.
    struct DirectReach {
        PortMapper::Environment router = PortMapper::Environment::system();
        PublicAddressLookup::Endpoint echo = PublicAddressLookup::defaultEndpoint();
        uint32_t mappingLifetime = 7200;
        std::chrono::nanoseconds renewInterval = std::chrono::seconds(3600);
        // From learning the public address to probing it.
        double probeDelay = 2;
        std::chrono::milliseconds probeTimeout = ReachabilityProbe::kTimeout;

        // The machine's router and the public echo service, unless the environment says
        // otherwise, so manual runs and tests of the whole program can point them at loopback:
        // QEV_REACH=off asks nobody (none); QEV_ROUTER_GATEWAY (an IPv4 address, or "none"),
        // QEV_NATPMP_PORT, QEV_SSDP_ADDRESS, QEV_SSDP_PORT and QEV_IP_ECHO_URL replace their
        // parts. The port check goes to the address the echo service gives.
        static std::optional<DirectReach> fromEnvironment();
    };

    struct Options {
        std::string localName;
        uint16_t port = 8443;  // 0: any free port (tests)
        std::filesystem::path recordingsRoot;
        std::optional<RelayEndpoint> relay;
        bool waitingRoom = true;
        // A connection without a completed key exchange after this long is closed, so that
        // strangers without the room code can't hold the places.
        double keyExchangeTimeout = 10;
        // Likewise a connection that has not said hello this long after it came: it would
        // keep its place without ever joining.
        double helloTimeout = 10;
        double rejectDelay = 0.5;
        double removeDelay = 0.3;
        double relayRetryDelay = 3;
        double relayDialTimeout = RelayDial::kTimeout;
        // A direct call's reach from outside (port mapping, public address, port check):
        // started after the listener, taken down by close(). None: the host asks nobody and
        // is reached as it is.
        std::optional<DirectReach> directReach;
        // Where the guests' uploads go; none: a receiver of the session's own. A studio shares
        // one between its calls, so that a guest cut off when one call ended resumes its upload
        // in the next, into the folder the earlier call named.
        std::shared_ptr<RecordingUploadReceiver> uploads;
        // The host's own roster id; null: a new one.
        QUuid localID;
        // After the host's recording stops, a guest that owes its files and gives no sign for
        // this long (no offer, no chunk, no word that it has offered all) is not waited for.
        double filesSilenceTimeout = 30;
        // A guest that owes files and whose link drops is waited for this long to come back.
        double filesRejoinTimeout = 60;
        // Every link is pinged, and one silent past the limit is dropped as lost.
        LinkTimings liveness;
    };

    explicit HostSession(Options options);
    ~HostSession() override;

    // Main thread, once, after the owner set the callbacks: opens the listener and the reach.
    void start();
    // Main thread.
    void admit(const QUuid& waitingID);
    void reject(const QUuid& waitingID);
    void moderate(Moderation action, const QUuid& participantID);
    void close() override;
    // Renames the host: its roster entry changes, and the roster goes to every guest.
    void setDisplayName(const std::string& name) override;

    std::vector<PeerRef> peers() const override;

    // Any thread. The port the listener took (the asked one, or the system's pick for 0).
    uint16_t port() const { return port_.load(); }
    // Any thread. Whether the listener holds its port: a direct host refused it (taken by
    // another program) has no call to invite anyone to, a relay host is reached through the
    // relay alone. Settled before start() returns (the port is bound there, and a failed
    // accept later keeps the listener and tries again); false again once close() has let the
    // port go.
    bool listening() const { return listening_.load(); }
    const std::string& roomCode() const { return roomCode_; }
    const std::optional<RelayEndpoint>& relay() const { return options_.relay; }
    size_t connectionCount() const;
    // Any thread: accepts on the listener that failed so far (tests of a full descriptor table).
    size_t failedAccepts() const { return failedAccepts_.load(); }
    // Any thread: the guests' `state` and `rename` messages dropped so far for coming too fast.
    size_t droppedUpdates() const { return droppedUpdates_.load(); }
    // Any thread: the re-offers replaced by a newer one while they waited for their turn.
    size_t droppedReoffers() const { return droppedReoffers_.load(); }

    // Whether guests may share their screens; sent to each guest when seated.
    void setAllowGuestShare(bool allow) { allowGuestShare_.store(allow); }
    // Tells the guests to record into `folderName` (the host's wall-clock time goes with it)
    // and from now on takes their uploads into that folder below the recordings root. Uploads
    // into any other folder are refused, so a guest can only fill folders this host named.
    void broadcastRecordStart(const std::string& folderName);
    // Tells the guests the recording is paused or goes on; a guest told to record the running
    // take later is told the pause with it.
    void broadcastRecordPause(bool paused);
    // Tells the guests to stop recording; from now on a guest that owes files and stays silent
    // for the silence time-out is no longer waited for.
    void broadcastRecordStop();
    // Any thread: the uploads still incomplete.
    size_t activeUploads() const { return uploads_->activeCount(); }
    // Published (main thread): the guests that still owe the files of this host's recording:
    // told to record (or sending files), and neither done uploading nor given up on. A guest
    // whose link dropped counts until it is back or the rejoin time-out has passed; one that
    // gives no sign for the silence time-out after the stop no longer counts.
    size_t guestsOwingFiles() const { return guestsOwingFiles_; }
    // Main thread: settles and publishes guestsOwingFiles now (it follows by itself later).
    void publishFilesDue();
    // Main thread: the names of the guests whose files of the recording into `folderName` this
    // session stopped waiting for (silent, gone for good, or left or removed while they owed
    // them) or still waits for.
    std::vector<std::string> guestsMissingFiles(const std::string& folderName) const;
    // The same, with how many more there are past the names given.
    UploadLedger::Missing missingGuestFiles(const std::string& folderName) const;
    // The folder named by the last broadcastRecordStart(); empty before it (any thread).
    std::string lastRecordFolder() const;
    // Main thread: while set, the session's status is this text whatever happens in the
    // roster (a call waiting for its guests' files says so until it ends); none: the roster's
    // own status again.
    void holdStatus(std::optional<std::string> text);
    // A guest knocked (main thread): the owner plays a short alert.
    std::function<void()> onKnock;

    // Published (main thread).
    bool waitingRoom() const { return waitingRoom_; }
    void setWaitingRoom(bool on);
    const std::vector<WaitingGuest>& waiting() const { return waiting_; }
    bool relayConnected() const { return relayConnected_; }
    const std::string& relayStatus() const { return relayStatus_; }
    // Direct calls: the router's answer, the public address (none while unknown) and whether
    // the port answered there (none while unknown, while checking or when nobody answered).
    const std::string& mapping() const { return mapping_; }
    const std::optional<std::string>& publicAddress() const { return publicAddress_; }
    std::optional<bool> reachable() const { return reachable_; }
    // Whether a direct call asks the router and the outside at all (any thread).
    bool checksReach() const { return options_.directReach.has_value(); }
    static constexpr const char* kReachOff = "Роутер не спрашиваем: проброс порта выключен";

    // Any thread: probes `port()` at `address` on a thread of its own; `reachable` is unknown
    // meanwhile and the result afterwards, and then `done` runs on the main thread. Nothing is
    // probed once the call is closing.
    void checkReachability(const std::string& address, std::function<void()> done = {});

    // Pings every link now, as the link watch does each ping interval (LinkWatch::pingNow), for
    // tests that hold a link around a ping. Main thread, after start().
    void pingLinksNow();

    // Takes a connection (the listener's, or the relay's hand-over). Any thread. False when the
    // process had nothing left to serve it with (descriptors, threads): it is closed, and the
    // call goes on.
    bool accept(PeerConnection::Connection connection);
    // The roster as it stands: the host first, then the seated guests by name.
    std::vector<ParticipantInfo> currentRoster() const;

    // Tests: `hook` runs on each thread about to take the roster lock (RosterStep::waits), and
    // on the one holding it once it has taken a roster and the links it goes to, before any of
    // it goes out (RosterStep::taken). Set before start().
    enum class RosterStep { waits, taken };
    void rosterStepsForTesting(std::function<void(RosterStep)> hook) { rosterSteps_ = std::move(hook); }

signals:
    void waitingRoomChanged();
    void waitingChanged();
    void relayConnectedChanged();
    void relayStatusChanged();
    void mappingChanged();
    void publicAddressChanged();
    void reachableChanged();
    void guestsOwingFilesChanged();

private:
    std::shared_ptr<HostSession> self();
    void listenOnQueue();
    void acceptNext();
    void acceptLater(const std::string& why);
    void handle(FrameKind kind, std::vector<uint8_t> payload, const PeerRef& from);
    void handleControl(const ControlMessage& message, const PeerRef& from);
    // Connection queue: a guest's file offer and the chunks that follow it. `released`: a
    // re-offer whose turn has come (reofferNow), taken on the delayed-work queue.
    void uploadOffer(const ControlMessage::FileOffer& offer, const PeerRef& from, bool released = false);
    // Connection queue: whether a re-offer is taken now; one past the connection's pace waits
    // and is taken by releaseReoffers, and a flood closes the connection.
    bool reofferNow(const ControlMessage::FileOffer& offer, const PeerRef& from);
    void releaseReoffers(const std::weak_ptr<PeerConnection>& from);
    void uploadChunk(std::span<const uint8_t> payload, const PeerRef& from);
    // Connection queue: a guest asks this host to prove it holds one of its upload keys.
    void uploadCheck(const ControlMessage::UploadCheck& check, const PeerRef& from);
    // Connection queue: the guest seated on `from` has shown every upload key it holds, and
    // says which take of this host's it records now (`recording`, its key id), if any.
    void keysShown(const PeerRef& from, const std::optional<std::string>& recording);
    // What the running take asks of this session: its seats and links.
    RunningTake::Call takeCall();
    void setUploadProgress(const PeerRef& from, std::optional<double> fraction);
    // Connection queue: the guest says it has offered every file of that recording.
    void filesOffered(const ControlMessage::FilesOffered& offered, const PeerRef& from);
    // The guest on `from` says its recording of `began.folderName` began: that grant's files
    // begin at the second of the running take it was heard at, less half the link's round trip.
    void recordingBegan(const ControlMessage::RecordingBegan& began, const PeerRef& from);
    // A pong to one of this host's pings (stamped with the steady clock): the link's round trip.
    static void pong(const ControlMessage::Pong& pong, const PeerRef& from);
    // Connection queue: the waiting connection `from` proved it holds the key `keyID`. A guest
    // knocks again only once it has lost its earlier link, so another waiting link that showed
    // the same key is that dead link: it goes, and with it its card.
    void knockedAgain(const std::string& keyID, const PeerRef& from);
    // Connection queue: `from` proved it holds the key `keyID`; another seated link owing
    // files under that key is the same guest's old one and is closed as lost.
    void supersede(const std::string& keyID, const PeerRef& from);
    // Connection queue: the waiting connection `from` proved it holds the key `keyID`. When it
    // was given to a guest this host waits for files from, that guest was let in before: it
    // is seated at once (on the main thread) and owes what it owed.
    void returning(const PeerRef& from, const std::string& keyID);
    // The status the roster gives, unless one is held (any thread).
    void setRosterStatus(std::string text);
    // Any thread: asks the main thread to settle guestsOwingFiles.
    void refreshFilesDue();
    void hello(const std::string& name, const PeerRef& from);
    // The new participant's id; none when the connection is gone.
    std::optional<QUuid> seat(const PeerRef& from, const std::string& name);
    void hold(const PeerRef& from, const std::string& name);
    void rename(const std::string& name, const PeerRef& from);
    void applyState(const ControlMessage::State& state, const PeerRef& from);
    // Connection queue: whether a `state` or `rename` (the one given) is applied now; one past
    // the connection's pace waits and is applied by releaseUpdates, and a flood closes it.
    bool updateNow(const PeerRef& from, std::optional<ControlMessage::State> state, std::optional<std::string> name);
    void releaseUpdates(const std::weak_ptr<PeerConnection>& from);
    void rosterUpdate();
    // The roster lock, through the test hook.
    std::unique_lock<std::recursive_mutex> lockRoster();
    // The roster, and into `readers` (when given) the seated links it goes to, in one look at
    // the table.
    std::vector<ParticipantInfo> currentRoster(std::vector<PeerRef>* readers) const;
    std::string waitingStatus() const;
    // `mayReturn`: the link was lost rather than left (a bye, a removal), so a guest that owes
    // files is waited for to come back.
    void drop(const PeerRef& peer, bool mayReturn = true);
    std::optional<QUuid> waitingIDLocked(const PeerConnection* peer) const;
    void removeWaiting(const QUuid& id);
    // Main thread: the waiting card goes now.
    void eraseWaitingCard(const QUuid& id);
    // Delayed work that holds the session weakly.
    void later(double seconds, std::function<void(HostSession&)> fn);

    void connectRelay();
    void relayLost(const std::string& reason);
    void acceptViaRelay(const std::string& token);
    void setRelayState(bool connected, std::string status);

    void requestMapping();
    void detectPublicAddress();

    const Options options_;
    const std::shared_ptr<RecordingUploadReceiver> uploads_;
    const std::string roomCode_;
    const PeerConnection::Key key_;
    std::atomic<uint16_t> port_;
    std::atomic<bool> waitingRoomNow_;
    std::atomic<bool> allowGuestShare_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> listening_{false};

    // Published.
    bool waitingRoom_;
    std::vector<WaitingGuest> waiting_;
    bool relayConnected_ = false;
    std::string relayStatus_ = "Подключаемся к серверу…";
    std::string mapping_ = "Просим роутер открыть порт…";
    std::optional<std::string> publicAddress_;
    std::optional<bool> reachable_;
    size_t guestsOwingFiles_ = 0;
    std::mutex statusMutex_;                 // taken before the base's queue of main-thread steps
    std::optional<std::string> heldStatus_;  // under statusMutex_
    // Main thread: the next time-out check already asked for.
    std::optional<std::chrono::steady_clock::time_point> nextFilesCheck_;
    // The take this host records now, and who is told to record what of it.
    RunningTake take_;

    // One sort of a connection's paced messages: a burst, then kUpdatesPerSecond.
    struct Pace {
        double tokens = kUpdateBurst;
        double waiting = 0;  // messages that had to wait, fading at the same rate
        // One waits for its turn (or is being applied): newer ones wait behind it, so they
        // never overtake it.
        bool held = false;
        void refill(double seconds);
    };
    // The pace of one connection's `state` and `rename` messages (updateNow) and of its
    // re-offers (reofferNow).
    struct UpdatePace {
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
        Pace updates;
        // The latest of each kind that waits for its turn.
        std::optional<ControlMessage::State> state;
        std::optional<std::string> name;
        Pace reoffers;
        // The latest re-offer of each upload that waits for its turn.
        std::map<QUuid, ControlMessage::FileOffer> offers;
        void refill(std::chrono::steady_clock::time_point now);
    };

    // Held from taking a roster to queueing it (and from seating a guest to queueing its
    // welcome): two links changing the table at once (a guest seated while another leaves)
    // would otherwise publish their rosters in either order, and an older one, published
    // last, would hide a seated guest until the next change. Each roster (and welcome) is
    // numbered here as it is taken; the rosters handed to one link from several threads reach
    // its queue in any order, and the link keeps only the newest (sendInRosterOrder). Taken
    // before mutex_, never inside it.
    std::recursive_mutex rosterMutex_;
    uint64_t rosterOrder_ = 0;                     // under rosterMutex_
    std::function<void(RosterStep)> rosterSteps_;  // tests
    mutable std::mutex mutex_;                     // the tables below
    std::map<const PeerConnection*, PeerRef> connections_;
    std::map<const PeerConnection*, ParticipantRef> byPeer_;
    std::map<QUuid, PeerRef> waitingPeers_;
    std::set<const PeerConnection*> rejected_;  // turned away, closing soon
    std::set<const PeerConnection*> removed_;   // removed by the host, closing soon
    // Out of the waiting room and on the way to a seat (the main thread seats them): neither
    // waiting nor seated, but past its hello all the same.
    std::set<const PeerConnection*> seating_;
    // The upload keys each link proved it holds while waiting, at most kMaxShownKeys a link.
    std::map<const PeerConnection*, std::set<std::string>> shownKeys_;
    static constexpr size_t kMaxShownKeys = 16;
    std::map<const PeerConnection*, UpdatePace> paces_;
    // Per link, the takes whose stop it was told because it missed it (RunningTake::tellEnded); only
    // takes whose key that link proved, so no more than the ledger holds.
    std::map<const PeerConnection*, std::set<std::string>> stopTold_;
    std::shared_ptr<RelayLink> relayControl_;
    std::shared_ptr<PortMapping> portMapping_;

    SerialQueue delayed_{"qev.host.later"};
    SerialQueue listenQueue_{"qev.host.listen"};
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;  // on listenQueue_ only
    // The pause before the next accept after a failed one; zero while accepting works.
    static constexpr std::chrono::milliseconds kAcceptBackoffMin{50};
    static constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
    std::chrono::milliseconds acceptBackoff_{0};  // on listenQueue_ only
    std::atomic<size_t> failedAccepts_{0};
    std::atomic<size_t> droppedUpdates_{0};
    std::atomic<size_t> droppedReoffers_{0};
    std::atomic<bool> filesDueQueued_{false};  // a refreshFilesDue task waits for the main thread
    // Made by start(), on delayed_: declared after it, so it goes first.
    std::unique_ptr<LinkWatch> watch_;
};

}  // namespace qev
