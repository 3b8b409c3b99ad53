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

// What a guest owes its hosts: per host (its name and where the invitation led, see
// GuestSession::uploadOrigin) and take (the host's folder), the upload key the host gave and,
// once the recording is done, its files with their upload ids, until the host confirms each one
// (fileDone) or proves it takes no more (uploadUnknown with proof). The guest sessions and the
// studio ask it; a take whose files are known is kept in an owner-only file beside the
// recordings (kFileName), written on a queue of its own outside any lock, and read back when
// the store is made, so a restart of the program still offers them at the next call to that host.
//
// Bounded per host: one host's takes never push out what is owed to another. At a host's limit
// its newest take is refused (with one log line); past the limit of hosts a new host's take is.
//
// Threads: any; guarded by the object's own lock.
class GuestUploadStore {
public:
    static constexpr const char* kFileName = ".guest-owed-uploads.json";
    static constexpr size_t kMaxTakesPerHost = 8;
    static constexpr size_t kMaxHosts = 16;
    static constexpr size_t kMaxFilesPerTake = 4;  // a recording hands over two

    using Key = RecordingUploadSender::Key;
    using Pending = RecordingUploadSender::Pending;

    // `file`: where it is kept; empty: in memory only (nothing survives the program).
    explicit GuestUploadStore(std::filesystem::path file = {});
    // Lets the writes queued so far finish.
    ~GuestUploadStore();
    GuestUploadStore(const GuestUploadStore&) = delete;
    GuestUploadStore& operator=(const GuestUploadStore&) = delete;

    // The host of `key.origin` told this guest to record into `folder`: the take is owed from
    // now on. False when that host's limit (or the limit of hosts) is reached: refused.
    bool owe(const std::string& folder, const Key& key);
    // The key of the take `folder` owed to `origin`; empty when none.
    Key keyFor(const std::string& origin, const std::string& folder) const;
    // The keys of `origin`'s takes whose files are not known yet.
    std::vector<Key> waitingKeys(const std::string& origin) const;
    // The takes owed to `origin` whose files are not known yet.
    size_t waitingCount(const std::string& origin) const;
    // The take's recording is done: its files (those with a key) are owed now, under their ids.
    // Makes the take when `owe` was not told of it (the call ended meanwhile); refused like it
    // at a limit. A take with no file owes nothing.
    bool handOver(const std::string& folder, const Key& key, const std::vector<Pending>& files);
    // The host confirmed the upload `id`: owed no more; a take with nothing left goes.
    void done(const QUuid& id);
    // The host of the key `keyID` proved it takes no more of its files: its take goes (the
    // files stay where they were recorded).
    void drop(const std::string& keyID);
    // The takes of `origin` whose files are not known are forgotten (the call ended).
    void forgetWaiting(const std::string& origin);
    // Every file owed, to any host, oldest take first.
    std::vector<Pending> owed() const;
    // The folders of `origin`'s takes whose files are all known and not all confirmed.
    std::vector<std::string> handedFolders(const std::string& origin) const;
    // Waits for the writes queued so far (tests).
    void flush();

private:
    struct Take {
        std::string origin;
        std::string folder;
        std::vector<uint8_t> key;
        bool handed = false;
        std::vector<Pending> files;
    };
    // Under the lock: room for one more take of `origin`; logs a refusal once per host.
    bool roomLocked(const std::string& origin);
    // Under the lock: the kept file's text is queued to be written.
    void saveLocked();
    void load();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<Take> takes_;  // oldest first
    std::set<std::string> refusedLogged_;
    uint64_t generation_ = 0;
    std::optional<std::string> savedText_;
    SerialQueue writer_{"qev.guest.owed"};
};

}  // namespace qev
