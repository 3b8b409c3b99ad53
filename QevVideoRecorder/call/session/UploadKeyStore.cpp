#include "call/session/UploadKeyStore.h"

#include "call/session/RecordingUpload.h"
#include "call/transport/Crypto.h"
#include "call/transport/MediaPayload.h"
#include "settings/NetLog.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace qev {

using M = ControlMessage;

UploadKeyStore::UploadKeyStore(std::filesystem::path recordingsRoot) : root_(std::move(recordingsRoot)) {}

std::vector<uint8_t> UploadKeyStore::grant(const std::string& folderName, const std::string& guestName) {
    if (upload::sanitize(folderName) != folderName) return {};
    std::vector<uint8_t> key = upload::newKey();
    if (key.empty()) {
        NetLog::write("upload: no random bytes for a key; " + upload::sanitize(guestName) +
                      "'s files can't resume after a restart");
        return {};
    }
    std::lock_guard lock(mutex_);
    keys_[upload::keyID(key)] = Grant{key, folderName};
    return key;
}

std::optional<ControlMessage> UploadKeyStore::check(const QUuid& guest, const ControlMessage::UploadCheck& check,
                                                    std::span<const uint8_t> linkBinding, const TakesMore& takesMore) {
    if (check.nonce.size() != upload::kNonceBytes || linkBinding.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto grant = keys_.find(check.keyID);
    if (grant == keys_.end()) {
        auto done = std::find_if(retired_.begin(), retired_.end(),
                                 [&](const auto& entry) { return entry.first == check.keyID; });
        if (done == retired_.end()) return ControlMessage(M::UploadUnknown{check.keyID});
        return ControlMessage(
            M::UploadUnknown{check.keyID, upload::unknownProof(done->second, check.nonce, linkBinding)});
    }
    // Asking names the key's id, which any guest the key's holder checked with may have heard:
    // only the code made with the key itself lets this participant go on with its uploads.
    if (provesHolderLocked(check.keyID, check.holderProof, linkBinding)) proven_[guest].insert(check.keyID);
    const std::vector<uint8_t>& key = grant->second.key;
    // A key that takes no more files: the guest may stop keeping them, and only the key's
    // holder can tell it so.
    if (takesMore && !takesMore(check.keyID, grant->second.folder))
        return ControlMessage(M::UploadUnknown{check.keyID, upload::unknownProof(key, check.nonce, linkBinding)});
    return ControlMessage(M::UploadProof{check.keyID, upload::proof(key, check.nonce, linkBinding)});
}

bool UploadKeyStore::provesHolderLocked(const std::string& keyID, std::span<const uint8_t> holderProof,
                                        std::span<const uint8_t> linkBinding) const {
    if (holderProof.empty() || linkBinding.empty()) return false;
    auto grant = keys_.find(keyID);
    return grant != keys_.end() && crypto::equalBytes(upload::holderProof(grant->second.key, linkBinding), holderProof);
}

bool UploadKeyStore::provesHolder(const std::string& keyID, std::span<const uint8_t> holderProof,
                                  std::span<const uint8_t> linkBinding) const {
    std::lock_guard lock(mutex_);
    return provesHolderLocked(keyID, holderProof, linkBinding);
}

bool UploadKeyStore::holds(const QUuid& guest, const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto proven = proven_.find(guest);
    return proven != proven_.end() && proven->second.contains(keyID);
}

std::optional<std::string> UploadKeyStore::keyFor(const QUuid& guest, const std::string& folder) const {
    std::lock_guard lock(mutex_);
    auto proven = proven_.find(guest);
    if (proven == proven_.end()) return std::nullopt;
    std::optional<std::string> found;
    for (const std::string& id : proven->second) {
        auto grant = keys_.find(id);
        if (grant != keys_.end() && grant->second.folder == folder) found = id;
    }
    return found;
}

void UploadKeyStore::forget(const QUuid& guest) {
    std::lock_guard lock(mutex_);
    proven_.erase(guest);
}

// ---- what a restart keeps ---------------------------------------------------------------------

namespace {
// Makes a rename or removal in `dir` last through a power cut.
void syncFolder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes `text` to `file` in one step, readable and writable by the owner alone.
bool writePrivately(const std::filesystem::path& file, const std::string& text) {
    // A temporary name of this write's own: two writers never write into one file, and nothing
    // that was there before (a link, a FIFO) is opened.
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), file.c_str()) == 0) {
        syncFolder(file.parent_path());
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

// A write cut short (a crash, a kill, a power cut between the write and the rename) leaves its
// temporary file beside the record. One this old is no write in progress, of this instance or
// of another that shares the recordings.
void removeStaleTemporaries(const std::filesystem::path& dir) {
    constexpr time_t kStaleSeconds = 600;
    const std::string prefix = std::string(upload::kResumeFileName) + ".";
    const time_t now = ::time(nullptr);
    std::error_code ec;
    bool removed = false;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only the names writePrivately makes: the record's and six characters of mkostemp's.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            now - st.st_mtime < kStaleSeconds)
            continue;
        removed = ::unlink(it->path().c_str()) == 0 || removed;
    }
    if (removed) syncFolder(dir);
}

std::optional<std::string> readPrivately(const std::filesystem::path& file) {
    // Not blocking: a FIFO put in the record's place would otherwise hold the reader for ever
    // before it could tell what the file is.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Somebody else's file, or one others may have changed, is not trusted with keys.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0 ||
        st.st_size > 16 * 1024 * 1024) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    text.resize(done);
    return text;
}
}  // namespace

UploadKeyStore::Record UploadKeyStore::record(const std::string& folder, const std::vector<Kept>& uploads) {
    using nlohmann::json;
    Record made{folder, 0, std::nullopt};
    json keys = json::array();
    {
        std::lock_guard lock(mutex_);
        made.generation = ++generation_;
        for (const auto& [id, grant] : keys_)
            if (grant.folder == folder) keys.push_back({{"id", id}, {"key", base64Encode(grant.key)}});
    }
    if (keys.empty()) return made;
    json records = json::array();
    for (const Kept& upload : uploads) {
        records.push_back({{"id", uuidString(upload.id)},
                           {"keyID", upload.keyID},
                           {"sender", upload.sender},
                           {"fileName", upload.fileName},
                           {"target", upload.target},
                           {"size", upload.size},
                           {"finished", upload.finished}});
    }
    try {
        made.text = json{{"keys", keys}, {"uploads", records}}.dump();
    } catch (const json::exception&) {
        // Names that are no text: the record as it was stays.
        made.generation = 0;
    }
    return made;
}

void UploadKeyStore::write(const Record& record) {
    if (record.generation == 0) return;
    std::lock_guard lock(writeMutex_);
    uint64_t& latest = written_[record.folder];
    // Records are made in order but written by whoever gets here first: an older one never
    // overwrites a newer one.
    if (record.generation <= latest) return;
    latest = record.generation;
    const std::filesystem::path dir = record.folder.empty() ? root_ : root_ / record.folder;
    if (!record.text) {
        std::error_code ec;
        if (std::filesystem::remove(dir / upload::kResumeFileName, ec)) syncFolder(dir);
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The file holds keys: a failure is logged by folder only, never with what it holds.
    if (!writePrivately(dir / upload::kResumeFileName, *record.text))
        NetLog::write("upload: could not keep the resume records of " + upload::sanitize(record.folder));
}

void UploadKeyStore::forgetFolder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    std::set<std::string> gone;
    for (auto it = keys_.begin(); it != keys_.end();) {
        if (it->second.folder == folder) {
            gone.insert(it->first);
            retired_.emplace_back(it->first, std::move(it->second.key));
            if (retired_.size() > kMaxRetired) retired_.erase(retired_.begin());
            it = keys_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [guest, ids] : proven_)
        for (const std::string& id : gone) ids.erase(id);
}

std::vector<UploadKeyStore::Loaded> UploadKeyStore::load() {
    std::error_code ec;
    std::filesystem::directory_iterator entries(root_, ec);
    if (ec) return {};
    std::vector<std::string> folders;
    for (auto it = std::filesystem::begin(entries); it != std::filesystem::end(entries); it.increment(ec)) {
        if (ec) break;
        std::error_code entryError;
        if (!it->is_directory(entryError) || entryError) continue;
        const std::string name = it->path().filename().string();
        if (upload::sanitize(name) != name) continue;
        removeStaleTemporaries(it->path());
        if (std::filesystem::exists(it->path() / upload::kResumeFileName, entryError)) folders.push_back(name);
    }
    std::vector<Loaded> loaded;
    for (const std::string& folder : folders)
        if (std::optional<Loaded> one = loadFolder(folder)) loaded.push_back(std::move(*one));
    return loaded;
}

std::optional<UploadKeyStore::Loaded> UploadKeyStore::loadFolder(const std::string& folder) {
    using nlohmann::json;
    const std::optional<std::string> text = readPrivately(root_ / folder / upload::kResumeFileName);
    if (!text) return std::nullopt;
    const json top = json::parse(*text, nullptr, false);
    if (!top.is_object()) return std::nullopt;
    std::set<std::string> known;
    const auto stringAt = [](const json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (auto keys = top.find("keys"); keys != top.end() && keys->is_array())
        for (const json& entry : *keys) {
            if (!entry.is_object()) continue;
            const std::optional<std::string> id = stringAt(entry, "id");
            const std::optional<std::string> encoded = stringAt(entry, "key");
            std::optional<std::vector<uint8_t>> key = encoded ? base64Decode(*encoded) : std::nullopt;
            // A record that doesn't match its own key is not one this host wrote.
            if (!id || !key || key->size() != upload::kKeyBytes || upload::keyID(*key) != *id) continue;
            std::lock_guard lock(mutex_);
            keys_[*id] = Grant{std::move(*key), folder};
            known.insert(*id);
        }
    if (known.empty()) return std::nullopt;
    Loaded loaded{folder, {}};
    auto uploads = top.find("uploads");
    if (uploads == top.end() || !uploads->is_array()) return loaded;
    for (const json& entry : *uploads) {
        if (!entry.is_object()) continue;
        const auto idText = stringAt(entry, "id");
        const auto keyID = stringAt(entry, "keyID");
        const auto sender = stringAt(entry, "sender");
        const auto fileName = stringAt(entry, "fileName");
        const auto target = stringAt(entry, "target");
        const auto size = entry.find("size");
        const auto finished = entry.find("finished");
        const std::optional<QUuid> id = idText ? uuidFrom(*idText) : std::nullopt;
        if (!id || !keyID || !known.contains(*keyID) || !sender || !fileName || !target || size == entry.end() ||
            !size->is_number_integer() || size->get<int64_t>() < 0 || finished == entry.end() ||
            !finished->is_boolean())
            continue;
        // Only the names the receiver gives: one clean component in the folder, never a
        // partial file's.
        if (upload::sanitize(*target) != *target || !target->starts_with("guest_") || target->ends_with(".part") ||
            upload::sanitize(*fileName) != *fileName || fileName->empty() || !target->ends_with("_" + *fileName))
            continue;
        loaded.uploads.push_back(
            Kept{*id, *keyID, *sender, *fileName, *target, size->get<int64_t>(), finished->get<bool>()});
    }
    return loaded;
}

}  // namespace qev
