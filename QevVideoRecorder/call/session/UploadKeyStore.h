#pragma once

#include "call/transport/ControlMessage.h"

#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace qev {

// The host's upload keys: the key each guest was given for a recording folder, which keys each
// seated participant has shown it holds, and the per-folder record (upload::kResumeFileName)
// that lets a guest resume its uploads after the host restarts. The byte receiver asks it
// whether a participant may go on with an upload kept under a key; everything about keys is
// decided here.
//
// Threads: any; guarded by the object's own lock. The receiver calls it while holding its own
// lock, never the other way round.
class UploadKeyStore {
public:
    // One upload as the folder's record keeps it.
    struct Kept {
        QUuid id;
        std::string keyID;
        std::string sender;    // the sanitised roster name it was first offered under
        std::string fileName;  // sanitised
        std::string target;    // the finished file's name in the folder
        int64_t size = 0;
        bool finished = false;
    };
    // What a folder's record held: its keys are known to the store from then on.
    struct Loaded {
        std::string folder;
        std::vector<Kept> uploads;
    };

    explicit UploadKeyStore(std::filesystem::path recordingsRoot);
    UploadKeyStore(const UploadKeyStore&) = delete;
    UploadKeyStore& operator=(const UploadKeyStore&) = delete;

    // A new key for a guest told to record into `folderName`; empty when no random bytes could
    // be had or the folder's name is not clean.
    std::vector<uint8_t> grant(const std::string& folderName, const std::string& guestName);
    // Whether `takesMore(keyID, folder)` for a known key: the receiver still takes files under it.
    using TakesMore = std::function<bool(const std::string& keyID, const std::string& folder)>;
    // A guest's uploadCheck on a link with the binding `linkBinding`, `guest` the participant
    // seated on it: uploadProof when the key is known and `takesMore`, else uploadUnknown. The
    // uploadUnknown of a known key carries the code that proves this host holds it (only such
    // an answer ends the guest's uploads). From then on that participant holds the key if the
    // check carries its code over the link (provesHolder): the key's id alone is no secret.
    // None for a check that isn't well formed.
    std::optional<ControlMessage> check(const QUuid& guest, const ControlMessage::UploadCheck& check,
                                        std::span<const uint8_t> linkBinding, const TakesMore& takesMore);
    // Whether `holderProof` is the code under the key `keyID` over the link with `linkBinding`
    // (upload::holderProof, compared in constant time): whoever sent it holds the key.
    bool provesHolder(const std::string& keyID, std::span<const uint8_t> holderProof,
                      std::span<const uint8_t> linkBinding) const;
    // Whether `guest` has shown it holds the key `keyID`.
    bool holds(const QUuid& guest, const std::string& keyID) const;
    // The key of `folder` that `guest` has shown it holds, if any.
    std::optional<std::string> keyFor(const QUuid& guest, const std::string& folder) const;
    // The participant left: what it showed counts no more.
    void forget(const QUuid& guest);

    // A folder's record as it stands at one moment: built while the uploads can't change, and
    // written later without holding anybody up.
    struct Record {
        std::string folder;
        uint64_t generation = 0;
        std::optional<std::string> text;  // none: the folder keeps no record (it goes)
    };
    // The folder's record made of its keys and `uploads`; a folder without keys keeps none.
    Record record(const std::string& folder, const std::vector<Kept>& uploads);
    // Writes a record (owner-only, synced, in one step) or removes the folder's, unless a
    // record of the folder made later has been written already.
    void write(const Record& record);
    // The folder's keys are no longer needed: its uploads are done with. The latest few are
    // kept a while only to tell their guests so.
    void forgetFolder(const std::string& folder);
    // Reads the records of the folders directly below the root; their keys become known.
    std::vector<Loaded> load();

private:
    struct Grant {
        std::vector<uint8_t> key;
        std::string folder;
    };
    std::optional<Loaded> loadFolder(const std::string& folder);
    bool provesHolderLocked(const std::string& keyID, std::span<const uint8_t> holderProof,
                            std::span<const uint8_t> linkBinding) const;

    const std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::map<std::string, Grant> keys_;              // by key id
    std::map<QUuid, std::set<std::string>> proven_;  // the key ids each participant holds
    // Keys of folders done with, the latest last: they let no one in, but a guest still keeping
    // an upload under one (its confirmation was lost) is told, with the proof, to stop.
    static constexpr size_t kMaxRetired = 256;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> retired_;
    uint64_t generation_ = 0;  // of the latest record made
    // Held while a record is written; the generation of the latest written, per folder.
    std::mutex writeMutex_;
    std::map<std::string, uint64_t> written_;
};

}  // namespace qev
