#include "call/session/GuestUploadStore.h"

#include "call/transport/MediaPayload.h"
#include "settings/NetLog.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qev {

GuestUploadStore::GuestUploadStore(std::filesystem::path file) : file_(std::move(file)) {
    if (!file_.empty()) load();
}

GuestUploadStore::~GuestUploadStore() = default;

bool GuestUploadStore::roomLocked(const std::string& origin) {
    std::set<std::string> hosts;
    size_t own = 0;
    for (const Take& take : takes_) {
        hosts.insert(take.origin);
        own += take.origin == origin;
    }
    const bool newHost = !hosts.contains(origin);
    if (own < kMaxTakesPerHost && (!newHost || hosts.size() < kMaxHosts)) return true;
    // What is owed to other hosts, and this host's earlier takes, stay; the newest goes.
    // Once per host over its limit, once in all for hosts past theirs.
    if (refusedLogged_.size() <= kMaxHosts && refusedLogged_.insert(newHost ? std::string() : origin).second)
        NetLog::write(newHost ? "upload: files are owed to too many hosts; a new host's take is not kept"
                              : "upload: too many takes owed to this host; its newest take is not kept");
    return false;
}

bool GuestUploadStore::owe(const std::string& folder, const Key& key) {
    if (key.key.size() != upload::kKeyBytes) return false;
    std::lock_guard lock(mutex_);
    auto same = std::find_if(takes_.begin(), takes_.end(),
                             [&](const Take& take) { return take.origin == key.origin && take.folder == folder; });
    if (same != takes_.end()) {
        // The host told this take again (a new key for the same folder): the newest holds.
        if (same->handed) return true;
        same->key = key.key;
        return true;
    }
    if (!roomLocked(key.origin)) return false;
    takes_.push_back({key.origin, folder, key.key, false, {}});
    return true;
}

GuestUploadStore::Key GuestUploadStore::keyFor(const std::string& origin, const std::string& folder) const {
    std::lock_guard lock(mutex_);
    for (const Take& take : takes_)
        if (take.origin == origin && take.folder == folder && !take.handed) return {take.key, take.origin};
    return {};
}

std::vector<GuestUploadStore::Key> GuestUploadStore::waitingKeys(const std::string& origin) const {
    std::lock_guard lock(mutex_);
    std::vector<Key> keys;
    for (const Take& take : takes_)
        if (take.origin == origin && !take.handed) keys.push_back({take.key, take.origin});
    return keys;
}

size_t GuestUploadStore::waitingCount(const std::string& origin) const { return waitingKeys(origin).size(); }

bool GuestUploadStore::handOver(const std::string& folder, const Key& key, const std::vector<Pending>& files) {
    if (key.key.size() != upload::kKeyBytes) return false;
    std::lock_guard lock(mutex_);
    auto take = std::find_if(takes_.begin(), takes_.end(), [&](const Take& t) {
        return t.origin == key.origin && t.folder == folder && (!t.handed || t.key == key.key);
    });
    if (take == takes_.end()) {
        if (files.empty()) return true;
        if (!roomLocked(key.origin)) return false;
        takes_.push_back({key.origin, folder, key.key, false, {}});
        take = std::prev(takes_.end());
    }
    take->key = key.key;
    take->handed = true;
    for (const Pending& file : files) {
        const bool known = std::any_of(take->files.begin(), take->files.end(),
                                       [&](const Pending& kept) { return kept.id == file.id; });
        if (known || take->files.size() >= kMaxFilesPerTake) continue;
        Pending kept = file;
        kept.folderName = folder;
        kept.key = key.key;
        kept.origin = key.origin;
        take->files.push_back(std::move(kept));
    }
    if (take->files.empty()) takes_.erase(take);
    saveLocked();
    return true;
}

void GuestUploadStore::done(const QUuid& id) {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (auto take = takes_.begin(); take != takes_.end();) {
        changed = std::erase_if(take->files, [&](const Pending& file) { return file.id == id; }) > 0 || changed;
        if (take->handed && take->files.empty())
            take = takes_.erase(take);
        else
            ++take;
    }
    if (changed) saveLocked();
}

void GuestUploadStore::drop(const std::string& keyID) {
    std::lock_guard lock(mutex_);
    const size_t before = takes_.size();
    std::erase_if(takes_, [&](const Take& take) { return upload::keyID(take.key) == keyID; });
    if (takes_.size() != before) saveLocked();
}

void GuestUploadStore::forgetWaiting(const std::string& origin) {
    std::lock_guard lock(mutex_);
    std::erase_if(takes_, [&](const Take& take) { return take.origin == origin && !take.handed; });
}

std::vector<GuestUploadStore::Pending> GuestUploadStore::owed() const {
    std::lock_guard lock(mutex_);
    std::vector<Pending> files;
    for (const Take& take : takes_) files.insert(files.end(), take.files.begin(), take.files.end());
    return files;
}

std::vector<std::string> GuestUploadStore::handedFolders(const std::string& origin) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> folders;
    for (const Take& take : takes_)
        if (take.origin == origin && take.handed) folders.push_back(take.folder);
    return folders;
}

void GuestUploadStore::flush() {
    writer_.sync([] {});
}

// ---- the kept file ------------------------------------------------------------------------------

void GuestUploadStore::saveLocked() {
    if (file_.empty()) return;
    using nlohmann::json;
    // Only takes whose files are known: a key alone can't be offered after a restart.
    json takes = json::array();
    for (const Take& take : takes_) {
        if (!take.handed) continue;
        json files = json::array();
        for (const Pending& file : take.files)
            files.push_back({{"id", uuidString(file.id)}, {"path", file.file.string()}, {"size", file.size}});
        takes.push_back(
            {{"origin", take.origin}, {"folder", take.folder}, {"key", base64Encode(take.key)}, {"files", files}});
    }
    std::string text;
    try {
        text = json{{"takes", takes}}.dump();
    } catch (const json::exception&) {
        return;  // names that are no text: the file as it was stays
    }
    if (savedText_ == text) return;
    savedText_ = text;
    const uint64_t generation = ++generation_;
    // Written outside the lock, in order; a newer text queued meanwhile makes an older one moot.
    writer_.async([this, generation, text = std::move(text)] {
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;
        }
        std::error_code ec;
        std::filesystem::create_directories(file_.parent_path(), ec);
        if (!upload::writePrivately(file_, text))
            NetLog::write("upload: could not keep the list of files owed to hosts");
    });
}

void GuestUploadStore::load() {
    using nlohmann::json;
    const std::optional<std::string> text = upload::readPrivately(file_);
    if (!text) return;
    const json top = json::parse(*text, nullptr, false);
    auto takes = top.is_object() ? top.find("takes") : top.end();
    if (!top.is_object() || takes == top.end() || !takes->is_array()) return;
    const auto stringAt = [](const json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    std::lock_guard lock(mutex_);
    for (const json& entry : *takes) {
        if (!entry.is_object()) continue;
        const auto origin = stringAt(entry, "origin");
        const auto folder = stringAt(entry, "folder");
        const auto encoded = stringAt(entry, "key");
        const auto key = encoded ? base64Decode(*encoded) : std::nullopt;
        const auto files = entry.find("files");
        if (!origin || !folder || upload::sanitize(*folder) != *folder || !key || key->size() != upload::kKeyBytes ||
            files == entry.end() || !files->is_array())
            continue;
        Take take{*origin, *folder, *key, true, {}};
        for (const json& file : *files) {
            if (!file.is_object() || take.files.size() >= kMaxFilesPerTake) continue;
            const auto idText = stringAt(file, "id");
            const auto path = stringAt(file, "path");
            const auto size = file.find("size");
            const std::optional<QUuid> id = idText ? uuidFrom(*idText) : std::nullopt;
            if (!id || !path || size == file.end() || !size->is_number_integer() || size->get<int64_t>() <= 0 ||
                !std::filesystem::path(*path).is_absolute())
                continue;
            take.files.push_back({*id, *path, size->get<int64_t>(), *folder, *key, *origin});
        }
        // Read back within the same limits as they were kept.
        if (take.files.empty() || !roomLocked(take.origin)) continue;
        takes_.push_back(std::move(take));
    }
    savedText_ = *text;
}

}  // namespace qev
