#pragma once

#include "call/transport/ControlMessage.h"
#include "call/transport/MediaPayload.h"
#include "call/session/UploadLedger.h"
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

// A guest's recorded tracks travel to the host after a host-commanded recording: the guest
// offers each file (fileOffer), the host answers with the bytes it already holds (fileWant),
// the guest sends the rest as fileChunk frames and the host confirms the finished file
// (fileDone). An interrupted transfer continues from the host's partial file.
namespace upload {

// Largest chunk read and sent at a time.
inline constexpr int64_t kChunkBytes = 262'144;
// A sender pauses while more video and audio than this waits on the connection, so live media
// never queues behind a file.
inline constexpr int64_t kMaxMediaBacklog = 4'000'000;
// ... and while more file chunks than this wait unwritten on it, so a file of any size never
// piles up in memory.
inline constexpr int64_t kMaxChunkBacklog = 4;
// Longest names kept after sanitising.
inline constexpr size_t kMaxNameLength = 80;

// A name safe as one path component: letters and numbers of any script, ".", "-" and "_" stay,
// every other character becomes "_"; then each ".." becomes "_" and the first 80 characters
// are kept.
std::string sanitize(const std::string& text);

// The file a finished upload is stored as, below the recordings root: the folder, then
// "guest_" + sanitised guest name + "_" + sanitised file name. None when the folder name is
// not clean (a slash, "..", a blank, too long) or the sanitised file name is empty.
std::optional<std::filesystem::path> targetFor(const std::filesystem::path& recordingsRoot,
                                               const std::string& folderName, const std::string& guestName,
                                               const std::string& fileName);

// The partial file of a target: the target's name with ".part" appended.
std::filesystem::path partialOf(const std::filesystem::path& target);

// Upload keys: a host gives each guest it tells to record a random key of its own, on that
// guest's link. Before a guest offers files kept under a key it asks the host to prove it holds
// the key: it sends a fresh nonce, and the host answers with a code over the nonce and the link
// it came on. The key itself never travels again, and a code made on one link is worth nothing
// on another, so a host that merely claims to be the right one learns nothing it could use.
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 32;
// A new key from the secure random source; empty when there is none.
std::vector<uint8_t> newKey();
// A fresh nonce for a check; empty when there is none.
std::vector<uint8_t> newNonce();
// The key's public name in checks: tells nothing about the key.
std::string keyID(std::span<const uint8_t> key);
// The host's answer to a check: HMAC-SHA256 under the key of the nonce and the link's binding.
std::vector<uint8_t> proof(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                           std::span<const uint8_t> linkBinding);
// The guest's side of it, sent with its check: HMAC-SHA256 under the key of a fixed label and
// the link's binding. The key's id is no secret (a guest names it in every check), so only this
// shows that the participant asking is the one the key was given to.
std::vector<uint8_t> holderProof(std::span<const uint8_t> key, std::span<const uint8_t> linkBinding);
// A host that holds the key but takes no more of its files says so with this code over the
// check's nonce and the link: only the key's holder can make it, so a host that merely claims
// to be the right one can't end the guest's uploads.
std::vector<uint8_t> unknownProof(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                  std::span<const uint8_t> linkBinding);

// The file in a recording folder that keeps what the host needs to let its guests resume their
// uploads after a restart: the keys it gave and the uploads it began. Owner-only.
inline constexpr const char* kResumeFileName = ".guest-uploads.json";

// Writes `text` to `file` in one step (its own temporary name, synced, renamed, the folder
// synced), readable and writable by the owner alone. False when it could not.
bool writePrivately(const std::filesystem::path& file, const std::string& text);
// Reads such a file: none for anything but a regular file of the owner's that others can't
// read or change (never waiting on a FIFO), or one of more than 16 MiB.
std::optional<std::string> readPrivately(const std::filesystem::path& file);

}  // namespace upload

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
               std::string origin = {});
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    const QUuid& id() const { return id_; }
    const std::filesystem::path& file() const { return file_; }
    int64_t size() const { return size_; }
    const std::optional<std::string>& folderName() const { return folderName_; }
    // The key the host gave for this file's recording (empty: an older host gave none), and
    // where that host was.
    const std::vector<uint8_t>& key() const { return key_; }
    const std::string& origin() const { return origin_; }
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
    const std::string origin_;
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

    // The key a host gave with its record command, and where it came from: the host's name
    // and the address the guest reached it at (see GuestSession).
    struct Key {
        std::vector<uint8_t> key;
        std::string origin;
    };

    // Offers each file that has a size above zero; the offers go out now when connected, else
    // with the next resumeUploads(). The bytes follow the host's fileWant. Files under a key
    // are offered, and sent, only on a link whose host has proven it holds the key. The uploads
    // made, under their ids.
    struct Pending;
    std::vector<Pending> upload(const std::vector<std::filesystem::path>& files, const std::string& folderName,
                                Progress progress, const Key& key = {});
    // Called (on the connection's queue) when the host of a key proved it takes no more of
    // its files: their uploads ended here. Set before the first use.
    std::function<void(const std::string& keyID)> onKeyEnded;
    // Offers every upload the host has not confirmed yet (after each welcome): those without a
    // key at once, those under a key once the host has proven it holds it.
    void resumeUploads();
    // A host of `origin` seated this guest on the current link: from resumeUploads() on, it is
    // asked to prove each key of the pending uploads that came from `origin` (uploadCheck).
    void checkHost(const std::string& origin);
    // Asks the current host to prove each of `keys` (held for recordings not uploaded yet) that
    // came from it and has no check out: being answered tells that host this guest holds them.
    void checkKeys(const std::vector<Key>& keys);
    // Held in a host's waiting room on `link`: shows that host each key from it that this guest
    // holds (`keys` and the pending uploads'), so one that waits for this guest's files seats it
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
        std::string origin = {};
    };
    // Takes every upload not confirmed yet, stopping its sends: the session is going away and
    // a later one with the same host offers them again.
    std::vector<Pending> takePending();
    // Takes over uploads of an earlier session, under their own ids; they are offered with the
    // next resumeUploads().
    void adopt(std::vector<Pending> uploads, Progress progress);

private:
    // The keys proven on links, and the checks out for them; shared with the senders' lookups,
    // which yield a link for a keyed upload only once its key is proven there.
    struct Proofs;
    // Offers an upload whose key is proven on the current link (or that has none); asks for a
    // proof otherwise.
    void offerOrCheck(const std::shared_ptr<FileSender>& sender);
    std::shared_ptr<FileSender> makeSender(QUuid id, std::filesystem::path file, int64_t size, std::string folderName,
                                           const Progress& progress, Key key) const;

    const PeerLookup peer_;
    const std::shared_ptr<Proofs> proofs_;
    const std::shared_ptr<FileSendQueue> line_ = std::make_shared<FileSendQueue>();
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FileSender>> pending_;  // in the order offered
};

// One offered file on the host, written to its partial file as chunks arrive.
// Not thread-safe: RecordingUploadReceiver serialises its use.
class FileReceiver {
public:
    // What became of a chunk.
    enum class Write {
        ignored,  // not at the current offset, or the partial file is closed
        written,
        // It runs past the offered size: nothing of it is written, and the upload can't end
        // as offered.
        pastSize,
    };

    // Opens the partial file of `target`: a fresh one when `fresh` (an older partial file of the
    // same upload is emptied), else the one this upload already began, resumed from its end.
    // `mayReplace`: a finished file at the target is this same upload's and may be replaced.
    FileReceiver(std::filesystem::path target, int64_t size, bool fresh, bool mayReplace);
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    const std::filesystem::path& target() const { return target_; }
    int64_t size() const { return size_; }
    int64_t offset() const { return offset_; }
    bool complete() const { return offset_ >= size_; }
    bool writable() const { return fd_ >= 0 || closedForNow_; }
    // Whether the partial file holds a descriptor now.
    bool open() const { return fd_ >= 0; }
    // When it last wrote or opened, by the owner's count.
    uint64_t used() const { return used_; }
    void setUsed(uint64_t tick) { used_ = tick; }

    // Writes a chunk that starts at the current offset; anything else is ignored. Each chunk
    // reaches the file before the next, so the partial file's size is always a resume offset.
    // A failed write (a full disk) closes the partial file; a re-offer resumes from what is there.
    // A file closed for now is opened again first; one that is no longer as this upload left it (gone,
    // or of another size) takes no more chunks, as after a failed write.
    Write write(const FileChunk& chunk);
    // Lets go of the descriptor and keeps the offset: the next chunk opens the file again.
    void closeForNow();
    // Closes the partial file and moves it to the target. Another upload's file at the target
    // is never replaced; false when the partial file stays where it is.
    bool finish();
    // Closes and removes the partial file (an upload that failed).
    void discard();

private:
    void closeFile();

    const std::filesystem::path target_;
    const std::filesystem::path partial_;
    const int64_t size_;
    const bool mayReplace_;
    int64_t offset_ = 0;
    int fd_ = -1;
    bool closedForNow_ = false;
    uint64_t used_ = 0;
};

// The host's side: the incoming uploads of the host's calls, by upload id. A host session owns
// one or shares its studio's, so that a guest cut off when one call ended resumes in the next.
// The session announces every folder it names in recordStart, and feeds it the fileOffer
// messages and fileChunk frames of its connections.
//
// Every participant's files get targets of their own: the first participant of a name in a
// folder gets "guest_<name>_<file>", another one of the same name "guest_<name>-2_<file>" and
// so on; a file this receiver didn't write is never opened, replaced or removed. An upload is
// known by its id: only the upload that wrote a partial file resumes it, offered by the
// participant that began it or, after a reconnect, by one this host proved the upload's key to
// (one of the same name, for an upload of a guest that checked no key).
//
// Threads: any; the uploads and every write are serialised by the object's own lock, so two
// connections of one guest (before and after a reconnect) never write one file at once.
class RecordingUploadReceiver {
public:
    // The participant's upload progress for the roster: a fraction, or none once finished.
    using Report = std::function<void(std::optional<double> fraction)>;
    // Sends an answer (fileWant, fileDone) on the connection the offer or chunk came on.
    using Reply = std::function<void(const ControlMessage& answer)>;

    // Partial files open for writing at a time, per participant; further offers are refused.
    static constexpr size_t kMaxOpenPerGuest = 4;
    // Descriptors the partial files hold at most, well under a process's limit, whoever offers
    // them: past it the one written least recently lets go of its own, and opens its file again
    // with its next chunk.
    static constexpr size_t kMaxOpenFiles = 64;
    // What one sender may have: a sender is known by something a reconnect doesn't change, the
    // key it holds for the folder or else its name in the folder.
    // New uploads a sender may begin, empty ones too; further offers of new files are refused
    // (a recording makes two).
    static constexpr size_t kMaxOffersPerSender = 8;
    // Unfinished uploads a sender may have, and their offered bytes: a new one pushes out that
    // sender's oldest one that isn't receiving.
    static constexpr size_t kMaxHeldPerSender = 4;
    static constexpr int64_t kMaxHeldBytesPerSender = int64_t(64) << 30;
    // Finished uploads remembered; the oldest are forgotten first.
    static constexpr size_t kMaxRemembered = 256;
    // Unfinished uploads in all. Past this a sender's new upload pushes out its own oldest; one
    // of a sender that has none pushes out the oldest of the sender with the most (by name before
    // by key, as names cost nothing), so that nobody's flood keeps another guest out.
    static constexpr size_t kMaxUploads = 2048;

    // The participant seated on a connection, as the roster knows it.
    struct Guest {
        QUuid id;
        std::string name;
    };

    // Reads back, on a thread of its own, the keys and uploads that the folders directly below
    // the root keep for a resume (kResumeFileName). Such a folder takes no new file: only the
    // uploads it lists go on, each offered by a participant that holds its key; once they are
    // all finished the folder's record goes. Whatever needs what was read back waits for it.
    explicit RecordingUploadReceiver(std::filesystem::path recordingsRoot);
    // Waits for the reading back to end.
    ~RecordingUploadReceiver();
    RecordingUploadReceiver(const RecordingUploadReceiver&) = delete;
    RecordingUploadReceiver& operator=(const RecordingUploadReceiver&) = delete;

    // A folder this session told its guests to record into: only offers for such folders are
    // taken, so a guest can't make files elsewhere below the recordings root.
    void announceFolder(const std::string& folderName);

    // A fileOffer from a connection, answered through `reply`. `guest` is the participant seated
    // on that connection, none when it isn't seated. A refused offer (also one of a file named
    // "….part") gets no answer and returns false. Otherwise `report` runs with the progress (the
    // session publishes its roster), then the answer goes out: fileWant with the bytes held, or
    // fileDone when this same upload already wrote them all.
    bool offer(const Reply& reply, const std::optional<Guest>& guest, const ControlMessage::FileOffer& offer,
               const Report& report);
    // A fileChunk frame from a connection, `guest` being the participant seated on it (none when
    // it isn't seated). Written when it belongs to a receiving upload whose offer that same
    // participant made, at its offset; then reported and, once complete, finished and
    // confirmed with fileDone. A chunk that runs past the offered size ends its upload as
    // failed: the partial file is removed.
    void chunk(const Reply& reply, const std::optional<QUuid>& guest, std::span<const uint8_t> payload,
               const Report& report);
    // The participant `guest` left: its partial files are closed (kept for a resume), and an
    // offer of its own that was still on its way opens none again.
    void release(const QUuid& guest);

    // A new key for each participant of `guestNames`, told to record into `folderName`: kept
    // (with the recording, owner-only; written once for all) until the folder's uploads are done
    // with. A key is empty when no random bytes could be had.
    // The folder's record is written on the receiver's own queue: the caller (the window's
    // thread, starting a recording) never waits for a disk. Each seat owes that take's files
    // in the ledger from now on.
    std::vector<std::vector<uint8_t>> grantKeys(const std::string& folderName,
                                                const std::vector<UploadLedger::Seat>& seats);
    std::vector<uint8_t> grantKey(const std::string& folderName, const std::string& guestName);
    // Writes records the ledger made on the receiver's own queue, once the reading back is done.
    void writeLater(std::vector<UploadLedger::Record> records);
    // What each guest owes: the host session asks it, never while holding its own lock.
    UploadLedger& ledger() { return ledger_; }
    // Waits for the record writes queued so far.
    void flushWrites();
    // Holds the receiver's record writes until the returned function runs (tests).
    std::function<void()> holdWritesForTesting();
    // Whether `holderProof` shows that the one who sent it on the link with `linkBinding` holds
    // the key `keyID` this receiver gave (see UploadLedger::provesHolder).
    bool holds(const std::string& keyID, std::span<const uint8_t> holderProof, std::span<const uint8_t> linkBinding);
    // A guest's uploadCheck on a link with the binding `linkBinding`, `guest` the participant
    // seated on it, answered as the ledger says (UploadLedger::check). From then on that
    // participant may offer the key's uploads, if the check proved it holds the key.
    std::optional<ControlMessage> check(const QUuid& guest, const ControlMessage::UploadCheck& check,
                                        std::span<const uint8_t> linkBinding);

    // Uploads receiving now (their partial files open for writing, if not all with a descriptor).
    size_t activeCount() const;
    // Whether `guest` has an upload receiving now.
    bool receivingFrom(const QUuid& guest) const;
    // The participant that offered the upload `id` last; none for an unknown upload.
    std::optional<QUuid> offeredBy(const QUuid& id) const;

private:
    struct Upload;
    using Records = std::vector<UploadLedger::Record>;
    Upload* findLocked(const QUuid& id);
    void addLocked(std::unique_ptr<Upload> upload);
    std::vector<std::unique_ptr<Upload>>::iterator eraseLocked(std::vector<std::unique_ptr<Upload>>::iterator it);
    size_t openForLocked(const QUuid& guest) const;
    // Makes room for one more descriptor under kMaxOpenFiles, closing for now the partial file written
    // least recently.
    void makeRoomLocked();
    // Marks `file` as just used.
    void touchLocked(FileReceiver& file) { file.setUsed(++useTick_); }
    // Tells the ledger what became of the upload.
    void trackLocked(const Upload& upload);
    // The folder's resume record as it stands now, to be written once the lock is let go.
    void recordLocked(const std::string& folder, Records& records);
    void write(const Records& records);
    void load();
    void waitLoaded();
    bool targetFreeLocked(const std::filesystem::path& target) const;
    std::optional<std::filesystem::path> newTargetLocked(const std::string& folderName, const QUuid& guest,
                                                         const std::string& guestName, const std::string& fileName);
    void forgetOldLocked(Records& records);
    // Makes room for a new upload of `size` bytes from `sender` within its budget and the
    // cap on all, pushing out what the rules above say; false when it can't be taken.
    bool admitLocked(const std::string& sender, int64_t size, Records& records);
    // Whether `sender` may hold `more` bytes than it does now.
    bool withinBytesLocked(const std::string& sender, int64_t more) const;
    void pushOutLocked(Upload* upload, Records& records);

    const std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::mutex foldersMutex_;                       // taken alone or inside mutex_
    std::set<std::string> folders_;                 // announced; under foldersMutex_
    std::vector<std::unique_ptr<Upload>> uploads_;  // oldest first
    std::map<QUuid, Upload*> byId_;
    // The name each participant's files carry in a folder ("Anna", "Anna-2"), while it is seated.
    std::map<std::pair<std::string, QUuid>, std::string> stems_;
    std::map<std::string, size_t> begun_;  // new uploads per sender
    // The participants that left last: a seat is never taken again under the same id, and an
    // offer races its participant's leaving only for a moment.
    std::deque<QUuid> released_;
    static constexpr size_t kMaxReleased = 1024;
    uint64_t useTick_ = 0;
    UploadLedger ledger_;
    std::mutex loadMutex_;
    std::condition_variable loadDone_;
    bool loading_ = true;
    std::thread loader_;
    // Last: destroyed first, after the writes queued on it ran.
    SerialQueue writer_{"qev.upload.rec"};
};

}  // namespace qev
