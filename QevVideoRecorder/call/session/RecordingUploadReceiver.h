#pragma once

#include "call/session/RecordingUpload.h"
#include "call/session/UploadLedger.h"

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

    // Partial files open for writing at a time, per participant; further offers wait, up to
    // kMaxWaitingPerGuest of them (further ones are refused), and are answered in turn as that
    // participant's uploads end. An honest guest with 50 short takes owed on a slow uplink
    // offers 100 files at once.
    static constexpr size_t kMaxOpenPerGuest = 4;
    static constexpr size_t kMaxWaitingPerGuest = 256;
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
    // fileDone when this same upload already wrote them all. An offer past the participant's
    // open files waits (true, no answer yet): `reply` and `report` are kept and run when one of
    // its uploads ends, on the thread that ends it, so they must hold what they use weakly.
    // The ledger hears of every offer of a seated participant, taken or not.
    bool offer(const Reply& reply, const std::optional<Guest>& guest, const ControlMessage::FileOffer& offer,
               const Report& report);
    // Offers waiting for a place (tests).
    size_t waitingOffers() const;
    // Runs `hook` right after each finished file is moved into place, within that step (tests).
    void afterMoveForTesting(std::function<void()> hook) { afterMove_ = std::move(hook); }
    // A fileChunk frame from a connection, `guest` being the participant seated on it (none when
    // it isn't seated). Written when it belongs to a receiving upload whose offer that same
    // participant made, at its offset; then reported and, once complete, finished and
    // confirmed with fileDone. A chunk that runs past the offered size ends its upload as
    // failed: the partial file is removed.
    void chunk(const Reply& reply, const std::optional<QUuid>& guest, std::span<const uint8_t> payload,
               const Report& report);
    // The participant `guest` left: its partial files are closed (kept for a resume), and an
    // offer of its own that was still on its way opens none again (nor does one handled once the
    // ledger heard it left).
    void release(const QUuid& guest);

    // A new key for each participant of `guestNames`, told to record into `folderName`: kept
    // (with the recording, owner-only; written once for all) until the folder's uploads are done
    // with. A key is empty when no random bytes could be had.
    // The folder's record is written on the receiver's own queue: the caller (the window's
    // thread, starting a recording) never waits for a disk. Each seat owes that take's files
    // in the ledger from now on. `startsAt`: as UploadLedger::grant.
    std::vector<std::vector<uint8_t>> grantKeys(const std::string& folderName,
                                                const std::vector<UploadLedger::Seat>& seats,
                                                std::optional<double> startsAt = std::nullopt);
    std::vector<uint8_t> grantKey(const std::string& folderName, const std::string& guestName);
    // Writes the records of `folders` (those the ledger says changed) on the receiver's own
    // queue, once the reading back is done; each is made when its turn comes.
    void writeLater(std::vector<std::string> folders);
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
    // An offer that waits for one of its participant's uploads to end.
    struct Waiting {
        Reply reply;
        Guest guest;
        ControlMessage::FileOffer offer;
        Report report;
    };
    enum class Outcome { taken, waiting, refused };
    // The participant's next waiting offer, once it has a place for it.
    std::optional<Waiting> nextWaitingLocked(const QUuid& guest);
    // Answers the offers whose turn has come (outside the lock).
    void takeWaiting(std::vector<Waiting> due);
    // Moves a complete upload's partial file into place and lets go of it; false when it stays.
    bool finishLocked(Upload& upload);
    Upload* findLocked(const QUuid& id);
    void addLocked(std::unique_ptr<Upload> upload);
    std::vector<std::unique_ptr<Upload>>::iterator eraseLocked(std::vector<std::unique_ptr<Upload>>::iterator it);
    size_t openForLocked(const QUuid& guest) const;
    // Makes room for one more descriptor under kMaxOpenFiles, closing for now the partial file written
    // least recently.
    void makeRoomLocked();
    // Marks `file` as just used.
    void touchLocked(FileReceiver& file) { file.setUsed(++useTick_); }
    // The uploads into `folder` kept under a key, the oldest first, as its record lists them.
    std::vector<UploadLedger::Kept> keptLocked(const std::string& folder) const;
    void writeRecordsLater(std::vector<UploadLedger::Record> records);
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
    std::map<std::string, size_t> begun_;           // new uploads per sender
    std::map<QUuid, std::deque<Waiting>> waiting_;  // by participant, oldest first
    std::function<void()> afterMove_;               // tests
    std::set<QUuid> overflowLogged_;                // participants told of in the log, while seated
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
