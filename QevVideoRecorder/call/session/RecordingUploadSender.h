#pragma once

#include "call/session/RecordingUpload.h"

#include "call/transport/ControlMessage.h"
#include "call/transport/MediaPayload.h"
#include "call/transport/PeerConnection.h"
#include "platform/SerialQueue.h"

#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qev {

class FileSender;

// The one thread the files of a guest session go out on ("qev.file.sender"): each file with
// bytes to send gets a chunk in turn, so several files move at once and any number of uploads
// (a host may command a take after take) cost one thread. While the connection's backlog is
// too long it pauses, for all of them: they share that connection.
//
// Threads: send() from any thread, returning at once. A run in progress keeps the queue alive,
// so releasing it never waits for a run (a lookup may need a lock that the releasing thread
// holds).
class FileSendQueue : public std::enable_shared_from_this<FileSendQueue> {
public:
    FileSendQueue() = default;
    FileSendQueue(const FileSendQueue&) = delete;
    FileSendQueue& operator=(const FileSendQueue&) = delete;

    // `sender` has bytes to send (a new request): it takes its turns until it has none.
    void send(const std::shared_ptr<FileSender>& sender);

private:
    void run();

    std::mutex mutex_;
    std::deque<std::shared_ptr<FileSender>> turns_;  // the senders with bytes to send, next first
    bool running_ = false;
    SerialQueue queue_{"qev.file.sender"};
};

// One file on its way from a guest. Created by RecordingUploadSender.
//
// Threads: resume() returns at once; the bytes go on the session's FileSendQueue. markDone()
// and stop() may be called from any thread. `progress` is called on the send queue after
// every chunk and on the caller's thread of markDone(), one call at a time and never after
// markDone()'s.
class FileSender : public std::enable_shared_from_this<FileSender> {
public:
    using PeerLookup = std::function<std::shared_ptr<PeerConnection>()>;
    using Progress = std::function<void(double fraction)>;

    FileSender(QUuid id, std::filesystem::path file, int64_t size, std::optional<std::string> folderName,
               PeerLookup peer, Progress progress, std::weak_ptr<FileSendQueue> line, std::vector<uint8_t> key = {},
               std::string call = {}, std::filesystem::path root = {});
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    const QUuid& id() const { return id_; }
    const std::filesystem::path& file() const { return file_; }
    int64_t size() const { return size_; }
    const std::optional<std::string>& folderName() const { return folderName_; }
    // The key the host gave for this file's recording (empty: an older host gave none), and
    // the join it was given in.
    const std::vector<uint8_t>& key() const { return key_; }
    const std::string& call() const { return call_; }
    // The folder the file is read below (RecordingUploadSender::Pending::root).
    const std::filesystem::path& root() const { return root_; }
    bool done() const { return done_.load(); }

    // Sends the file from `offset` on, on the connection the lookup yields for each chunk.
    // A newer request takes over from one still running: the host named its offset last.
    void resume(int64_t offset);
    // The host holds the whole file: nothing more is sent; reports 1. Until then the fraction
    // reported is what has been sent, below 1 even once every byte has gone: sent is not
    // received.
    void markDone();
    static constexpr double kAllSent = 0.99999;
    // The owner is going away: a running send ends before its next chunk.
    void stop() { stopping_ = true; }

    ControlMessage offer() const;

private:
    friend class FileSendQueue;
    // What one turn on the send queue did.
    enum class Turn {
        sent,  // a chunk went out; more may follow
        // The connection's backlog is too long (media, or chunks): nothing sent, try again
        // after a pause.
        waitForMedia,
        waitForChunks,
        idle,  // nothing (more) to send until the next request
    };
    // On the send queue: sends the next chunk of the latest request.
    Turn turn();
    // Whether a request came that turn() hasn't taken yet. On the send queue.
    bool newRequest() const { return latestRequest_.load() != request_; }
    void reportSent(int64_t offset);

    const QUuid id_;
    const std::filesystem::path file_;
    const int64_t size_;
    const std::optional<std::string> folderName_;
    const std::vector<uint8_t> key_;
    const std::string call_;
    const std::filesystem::path root_;
    const PeerLookup peer_;
    const Progress progress_;
    std::mutex reportMutex_;  // orders the reports, so that 1 is the last
    std::atomic<bool> done_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> latestRequest_{0};
    std::atomic<int64_t> requestedOffset_{0};  // of the latest request
    const std::weak_ptr<FileSendQueue> line_;
    // The send queue's own: the request being served, where it stands and the connection it
    // went on.
    uint64_t request_ = 0;
    int64_t offset_ = -1;
    std::weak_ptr<PeerConnection> link_;
};

// The guest's side: the uploads of one guest session, kept until the host confirms each file.
// The session owns one, gives it the lookup of its current connection, and feeds it the
// fileWant and fileDone messages from the host.
//
// Threads: any; the pending list is guarded by the object's own lock.
class RecordingUploadSender {
public:
    using PeerLookup = FileSender::PeerLookup;
    using Progress = std::function<void(const std::string& fileName, double fraction)>;

    // `peer` yields the session's current connection, none while disconnected; it must hold
    // the session weakly.
    explicit RecordingUploadSender(PeerLookup peer);
    // Ends the sends in progress (without waiting for them).
    ~RecordingUploadSender();
    RecordingUploadSender(const RecordingUploadSender&) = delete;
    RecordingUploadSender& operator=(const RecordingUploadSender&) = delete;

    // The key a host gave with its record command, and the join it came in (GuestSession::
    // callID): what a guest owes is counted per join, and goes to whichever host proves the key.
    struct Key {
        std::vector<uint8_t> key;
        std::string call;
    };

    // Offers each file that has a size above zero; the offers go out now when connected, else
    // with the next resumeUploads(). The bytes follow the host's fileWant. Files under a key
    // are offered, and sent, only on a link whose host has proven it holds the key. The uploads
    // made, under their ids.
    struct Pending;
    std::vector<Pending> upload(const std::vector<std::filesystem::path>& files, const std::string& folderName,
                                Progress progress, const Key& key = {});
    // Called (on the connection's queue) when the host of a key proved it takes no more of
    // its files: their uploads, if any are left, ended here. Set before the first use.
    std::function<void(const std::string& keyID)> onKeyEnded;
    // Offers every upload the host has not confirmed yet (after each welcome): those without a
    // key at once, those under a key once the host has proven it holds it.
    void resumeUploads();
    // Asks the current host to prove each of `keys` (held for recordings not uploaded yet) that
    // has no check out: being answered tells that host this guest holds them. Whatever the host
    // calls itself: only the key's holder can answer with a proof. Whether every one of them
    // has been shown on the current link (a check sent now or before on it).
    bool checkKeys(const std::vector<Key>& keys);
    // The ids of the keys the current link's host has proven it holds.
    std::set<std::string> provenKeyIDs() const;
    // Held in a host's waiting room on `link`: shows that host each key this guest holds
    // (`keys` and the pending uploads'), so one that waits for this guest's files seats it
    // again. Not answered; once seated the guest checks as ever.
    void checkWhileWaiting(const std::shared_ptr<PeerConnection>& link, const std::vector<Key>& keys);
    // Takes fileWant, fileDone, uploadProof and uploadUnknown; false for any other message.
    // Unknown ids are ignored. A proof that holds lets that key's uploads go on this link. An
    // uploadUnknown that proves the host holds the key and takes no more of its files ends its
    // uploads here (the files stay where they were recorded), with one log line; a bare one is
    // not taken, as nothing proves it, and the uploads wait for a host that proves the key.
    bool handle(const ControlMessage& message);

    size_t pendingCount() const;
    std::vector<QUuid> pendingIds() const;
    // Whether a key check is out on the current link, unanswered: the offers under that key
    // have not gone out yet.
    bool awaitingProof() const;

    // An upload the host has not confirmed, as it can be handed to another sender.
    struct Pending {
        QUuid id;
        std::filesystem::path file;
        int64_t size = 0;
        std::string folderName;
        // Empty for the upload of a host that gave no key.
        std::vector<uint8_t> key = {};
        std::string call = {};
        // The folder `file` is read below, following no link on the way (the recordings root);
        // empty: the file's own folder.
        std::filesystem::path root = {};
    };
    // Takes every upload not confirmed yet, stopping its sends: the session is going away and
    // a later one with the same host offers them again.
    std::vector<Pending> takePending();
    // Takes over uploads of an earlier session, under their own ids; they are offered with the
    // next resumeUploads().
    void adopt(std::vector<Pending> uploads, Progress progress);
    // Takes over uploads made elsewhere (a finished take's files, what the store owes), under
    // their own ids, and offers at once those it did not have: one already here was offered
    // before, and goes again only with the next resumeUploads().
    void offer(std::vector<Pending> uploads, Progress progress);

private:
    // The keys proven on links, and the checks out for them; shared with the senders' lookups,
    // which yield a link for a keyed upload only once its key is proven there.
    struct Proofs;
    // Offers an upload whose key is proven on the current link (or that has none); asks for a
    // proof otherwise.
    void offerOrCheck(const std::shared_ptr<FileSender>& sender);
    // The senders made for those of `uploads` not pending yet.
    std::vector<std::shared_ptr<FileSender>> adoptNew(std::vector<Pending> uploads, const Progress& progress);
    std::shared_ptr<FileSender> makeSender(QUuid id, std::filesystem::path file, int64_t size, std::string folderName,
                                           const Progress& progress, Key key, std::filesystem::path root) const;

    const PeerLookup peer_;
    const std::shared_ptr<Proofs> proofs_;
    const std::shared_ptr<FileSendQueue> line_ = std::make_shared<FileSendQueue>();
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FileSender>> pending_;  // in the order offered
};

}  // namespace qev
