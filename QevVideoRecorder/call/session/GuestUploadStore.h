#pragma once

#include "call/session/RecordingUploadSender.h"
#include "platform/SerialQueue.h"

#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qev {

// What a guest owes its hosts: per take (the host's folder and the upload key that host gave)
// the join it was recorded in, where it records here and, once the recording is done, its files
// with their upload ids, until the host of the key confirms each one (fileDone), and the take
// itself until that host proves it takes no more of it (uploadUnknown with proof): a take whose
// files all arrived still owes the word that all of it is offered, and only that proof shows the
// host heard it (a word held back by a key check, or sent on a link that went, is said again to
// the host that proves the key on a later link or in a later call). A take is owed from the
// moment its recording starts: whatever ends the recording (the host's stop, the user's, a
// quit, leaving the call, a crash finished by the next start's recovery) only completes it.
// Owed files go to whichever host proves the key, whatever it calls itself or wherever it is
// now.
//
// Every take is kept in an owner-only file beside the recordings (kFileName), written on a queue
// of its own outside any lock, and read back when the store is made, as carefully as it is
// written: only regular files below the recordings root are offered; a kept file that can't be
// read is set aside under another name with a log line, never overwritten silently.
//
// Bounded per joined call (the user's join, not a link or a host's name) and over the whole
// store, far above what an honest user records (50 short retakes owed at once on a slow uplink
// are well within both): at either limit the oldest take that owes only its word gives way (its
// files are all there), else the newest take is refused (one log line), never one owed to
// somebody else. The store is the memory for later calls: a take it refuses is still
// offered to its host while the call it was recorded in lasts.
//
// Threads: any; guarded by the object's own lock.
class GuestUploadStore {
public:
    static constexpr const char* kFileName = ".guest-owed-uploads.json";
    static constexpr size_t kMaxTakesPerCall = 128;
    static constexpr size_t kMaxTakes = 512;
    static constexpr size_t kMaxFilesPerTake = 4;  // a recording hands over two
    static constexpr int kMaxPart = 1000;

    using Key = RecordingUploadSender::Key;
    using Pending = RecordingUploadSender::Pending;

    // `file`: where it is kept; its folder is the recordings root. Empty: in memory only
    // (nothing survives the program).
    explicit GuestUploadStore(std::filesystem::path file = {});
    // Lets the writes queued so far finish.
    ~GuestUploadStore();
    GuestUploadStore(const GuestUploadStore&) = delete;
    GuestUploadStore& operator=(const GuestUploadStore&) = delete;

    // The host that gave `key` (in the join `key.call`) has this guest's recording in
    // `recording` (empty: not known) record its take into `folder`: owed from now on, and kept
    // at once. False when a limit refuses it.
    // `part`: which part of the folder the recording writes (RecordingSession::part), when the
    // folder held an earlier one's files.
    bool begin(const std::string& folder, const Key& key, const std::filesystem::path& recording = {}, int part = 1);
    // The take's recording is done: its files are owed now, under their ids. Makes the take when
    // it was not begun; refused like it at a limit. A take with no file owes nothing.
    bool handOver(const std::string& folder, const Key& key, const std::vector<Pending>& files);
    // This guest did not follow the start of the take into `folder` (it was recording another):
    // it records nothing of it. Kept as a take with no files, whose host hears that all of it is
    // offered whenever it proves the key, until it proves it takes no more of it (drop), also
    // after a leave or a restart. Refused like begin() at a limit.
    bool decline(const std::string& folder, const Key& key);
    // Takes an earlier run of the program began and never completed (it ended mid-recording):
    // their recordings, once recovered, complete them with handOver().
    struct Interrupted {
        std::string folder;
        Key key;
        std::filesystem::path recording;
        int part = 1;
    };
    std::vector<Interrupted> interrupted() const;
    // Every take's key, oldest first: each is checked with every host this guest joins.
    std::vector<Key> keys() const;
    // The host confirmed the upload `id`: owed no more. Its take stays, for its word.
    void done(const QUuid& id);
    // The host of the key `keyID` proved it takes no more of its take: the take goes once its
    // recording is done (the files stay where they were recorded).
    void drop(const std::string& keyID);
    // Every file owed, to any host, oldest take first.
    std::vector<Pending> owed() const;
    // The takes under the keys `keyIDs` whose files are all known: each one's folder and key id.
    std::vector<std::pair<std::string, std::string>> handedTakes(const std::set<std::string>& keyIDs) const;
    // The guest keys hosts gave this guest with their welcomes: its identity with each host,
    // proven on every later link. Kept beside the takes, at most kMaxGuestKeys, the least
    // recently given or proven going first.
    static constexpr size_t kMaxGuestKeys = 32;
    void keepGuestKey(const std::vector<uint8_t>& key);
    // A host proved it holds the guest key `keyID`: it is used now.
    void guestKeyProven(const std::string& keyID);
    // The guest keys, the least recently given or proven first.
    std::vector<std::vector<uint8_t>> guestKeys() const;
    // Waits for the writes queued so far (tests).
    void flush();

private:
    struct Take {
        std::string call;
        std::string folder;
        std::vector<uint8_t> key;
        std::filesystem::path recording;
        int part = 1;
        bool handed = false;
        // Begun by an earlier run and not completed: its recording ended with that run.
        bool interrupted = false;
        std::vector<Pending> files;
    };
    // Under the lock: room for one more take of `call`, made by letting the oldest take that owes
    // only its word go when a limit is reached; logs what it refuses.
    bool roomLocked(const std::string& call);
    // Under the lock: the kept file's text is queued to be written.
    void saveLocked();
    void load();
    // A kept file that can't be read goes out of the way, with a log line, so that nothing
    // overwrites what it may still hold.
    void setAside(const std::string& why);
    // A path of the kept file names a place below the recordings root, as it is.
    bool belowRoot(const std::filesystem::path& path) const;

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<Take> takes_;                      // oldest first
    std::vector<std::vector<uint8_t>> guestKeys_;  // the least recently given or proven first
    std::set<std::string> refusedLogged_;
    uint64_t generation_ = 0;
    std::optional<std::string> savedText_;
    SerialQueue writer_{"qev.guest.owed"};
};

}  // namespace qev
