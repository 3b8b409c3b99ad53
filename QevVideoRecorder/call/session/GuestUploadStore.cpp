#include "call/session/GuestUploadStore.h"

#include "call/transport/MediaPayload.h"
#include "platform/FileBeneath.h"
#include "settings/NetLog.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace qev {

namespace {

// A folder name of the host's that names one folder: never the root itself.
bool cleanFolder(const std::string& name) { return !name.empty() && name != "." && upload::sanitize(name) == name; }

enum class FileState { regular, gone, other };

// Opened as the sender will read it: below the root, following no link on the way, never
// waiting on a FIFO.
FileState stateOf(const std::filesystem::path& root, const std::filesystem::path& path) {
    const int fd = openFileBeneath(root, path);
    if (fd < 0) return errno == ENOENT ? FileState::gone : FileState::other;
    ::close(fd);
    return FileState::regular;
}

}  // namespace

GuestUploadStore::GuestUploadStore(std::filesystem::path file) : file_(std::move(file)) {
    if (!file_.empty()) load();
}

GuestUploadStore::~GuestUploadStore() = default;

bool GuestUploadStore::roomLocked(const std::string& call) {
    const size_t own =
        size_t(std::count_if(takes_.begin(), takes_.end(), [&](const Take& t) { return t.call == call; }));
    if (own < kMaxTakesPerCall && takes_.size() < kMaxTakes) return true;
    // A take whose files all arrived owes its host no more than a word: it gives way first (one
    // of this call's at the call's own limit).
    auto settled = std::find_if(takes_.begin(), takes_.end(), [&](const Take& t) {
        return t.handed && t.files.empty() && (own < kMaxTakesPerCall || t.call == call);
    });
    if (settled != takes_.end()) {
        takes_.erase(settled);
        return true;
    }
    // What is owed stays, to whoever it is owed: the newest take is the one not kept. Said once
    // per call (and for a bounded number of calls).
    if (refusedLogged_.size() < kMaxTakes && refusedLogged_.insert(call).second)
        NetLog::write(own >= kMaxTakesPerCall
                          ? "upload: too many takes owed from this call; its newest take is not kept"
                          : "upload: too many takes owed; the newest take is not kept");
    return false;
}

bool GuestUploadStore::begin(const std::string& folder, const Key& key, const std::filesystem::path& recording,
                             int part) {
    if (key.key.size() != upload::kKeyBytes || !cleanFolder(folder)) return false;
    std::lock_guard lock(mutex_);
    auto same = std::find_if(takes_.begin(), takes_.end(), [&](const Take& t) { return t.key == key.key; });
    if (same != takes_.end()) return true;
    if (!roomLocked(key.call)) return false;
    // Kept as read back: a path is taken only in its normal form.
    takes_.push_back(
        {key.call, folder, key.key, recording.lexically_normal(), std::clamp(part, 1, kMaxPart), false, false, {}});
    saveLocked();
    return true;
}

bool GuestUploadStore::handOver(const std::string& folder, const Key& key, const std::vector<Pending>& files) {
    if (key.key.size() != upload::kKeyBytes || !cleanFolder(folder)) return false;
    std::lock_guard lock(mutex_);
    auto take = std::find_if(takes_.begin(), takes_.end(), [&](const Take& t) { return t.key == key.key; });
    if (take == takes_.end()) {
        if (files.empty()) return true;
        if (!roomLocked(key.call)) return false;
        takes_.push_back({key.call, folder, key.key, {}, 1, false, false, {}});
        take = std::prev(takes_.end());
    }
    take->handed = true;
    take->interrupted = false;
    for (const Pending& file : files) {
        const bool known = std::any_of(take->files.begin(), take->files.end(),
                                       [&](const Pending& kept) { return kept.id == file.id; });
        if (known || take->files.size() >= kMaxFilesPerTake) continue;
        Pending kept = file;
        kept.file = file.file.lexically_normal();
        kept.folderName = take->folder;
        kept.key = take->key;
        kept.call = take->call;
        // Read below the folder its recorder named, else below the one the list is kept in (as
        // after a restart).
        if (kept.root.empty() && !file_.empty()) kept.root = file_.parent_path();
        take->files.push_back(std::move(kept));
    }
    if (take->files.empty()) takes_.erase(take);
    saveLocked();
    return true;
}

bool GuestUploadStore::decline(const std::string& folder, const Key& key) {
    if (key.key.size() != upload::kKeyBytes || !cleanFolder(folder)) return false;
    std::lock_guard lock(mutex_);
    // A take it records under that key is not this one: it is left as it is.
    auto same = std::find_if(takes_.begin(), takes_.end(), [&](const Take& t) { return t.key == key.key; });
    if (same != takes_.end()) return true;
    if (!roomLocked(key.call)) return false;
    takes_.push_back({key.call, folder, key.key, {}, 1, true, false, {}});
    saveLocked();
    return true;
}

std::vector<GuestUploadStore::Interrupted> GuestUploadStore::interrupted() const {
    std::lock_guard lock(mutex_);
    std::vector<Interrupted> takes;
    for (const Take& take : takes_)
        if (take.interrupted) takes.push_back({take.folder, {take.key, take.call}, take.recording, take.part});
    return takes;
}

std::vector<GuestUploadStore::Key> GuestUploadStore::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<Key> keys;
    for (const Take& take : takes_) keys.push_back({take.key, take.call});
    return keys;
}

void GuestUploadStore::done(const QUuid& id) {
    std::lock_guard lock(mutex_);
    bool changed = false;
    for (Take& take : takes_)
        changed = std::erase_if(take.files, [&](const Pending& file) { return file.id == id; }) > 0 || changed;
    if (changed) saveLocked();
}

void GuestUploadStore::drop(const std::string& keyID) {
    std::lock_guard lock(mutex_);
    const size_t before = takes_.size();
    // A take still recording is left to its recording: once done, its files are checked anew.
    std::erase_if(takes_, [&](const Take& take) { return take.handed && upload::keyID(take.key) == keyID; });
    if (takes_.size() != before) saveLocked();
}

std::vector<GuestUploadStore::Pending> GuestUploadStore::owed() const {
    std::lock_guard lock(mutex_);
    std::vector<Pending> files;
    for (const Take& take : takes_) files.insert(files.end(), take.files.begin(), take.files.end());
    return files;
}

std::vector<std::pair<std::string, std::string>> GuestUploadStore::handedTakes(
    const std::set<std::string>& keyIDs) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> found;
    for (const Take& take : takes_)
        if (const std::string id = upload::keyID(take.key); take.handed && keyIDs.contains(id))
            found.emplace_back(take.folder, id);
    return found;
}

void GuestUploadStore::flush() {
    writer_.sync([] {});
}

void GuestUploadStore::keepGuestKey(const std::vector<uint8_t>& key) {
    if (key.size() != upload::kKeyBytes) return;
    std::lock_guard lock(mutex_);
    std::erase(guestKeys_, key);
    guestKeys_.push_back(key);
    if (guestKeys_.size() > kMaxGuestKeys) guestKeys_.erase(guestKeys_.begin());
    saveLocked();
}

void GuestUploadStore::guestKeyProven(const std::string& keyID) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(guestKeys_.begin(), guestKeys_.end(),
                           [&](const std::vector<uint8_t>& key) { return upload::keyID(key) == keyID; });
    if (it == guestKeys_.end() || std::next(it) == guestKeys_.end()) return;
    std::vector<uint8_t> key = std::move(*it);
    guestKeys_.erase(it);
    guestKeys_.push_back(std::move(key));
    saveLocked();
}

std::vector<std::vector<uint8_t>> GuestUploadStore::guestKeys() const {
    std::lock_guard lock(mutex_);
    return guestKeys_;
}

// ---- the kept file ------------------------------------------------------------------------------

void GuestUploadStore::saveLocked() {
    if (file_.empty()) return;
    using nlohmann::json;
    json takes = json::array();
    for (const Take& take : takes_) {
        json entry{{"call", take.call}, {"folder", take.folder}, {"key", base64Encode(take.key)}};
        if (!take.recording.empty()) entry["recording"] = take.recording.string();
        // A later part of its folder (left out for the first): its files are that part's.
        if (take.part > 1) entry["part"] = take.part;
        // A take still recording has no files yet: its recording completes it, also after a
        // restart.
        if (take.handed) {
            json files = json::array();
            for (const Pending& file : take.files)
                files.push_back({{"id", uuidString(file.id)}, {"path", file.file.string()}, {"size", file.size}});
            entry["files"] = std::move(files);
        }
        takes.push_back(std::move(entry));
    }
    json top{{"takes", takes}};
    if (!guestKeys_.empty()) {
        json keys = json::array();
        for (const std::vector<uint8_t>& key : guestKeys_) keys.push_back(base64Encode(key));
        top["guestKeys"] = std::move(keys);
    }
    std::string text;
    try {
        text = top.dump();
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

bool GuestUploadStore::belowRoot(const std::filesystem::path& path) const {
    return namesBeneath(file_.parent_path(), path);
}

void GuestUploadStore::setAside(const std::string& why) {
    std::filesystem::path aside = file_;
    aside += ".unreadable-" + std::to_string(::time(nullptr));
    std::error_code ec;
    // The link, FIFO or file itself is renamed, never what it points at.
    std::filesystem::rename(file_, aside, ec);
    NetLog::write("upload: the list of files owed to hosts " + why + "; it is set aside as " +
                  aside.filename().string() + (ec ? " (could not rename: " + ec.message() + ")" : std::string()));
}

void GuestUploadStore::load() {
    using nlohmann::json;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(file_, ec);
    if (!std::filesystem::exists(status)) return;
    const std::optional<std::string> text = upload::readPrivately(file_);
    if (!text) {
        setAside("is not a file of this user's alone that can be read");
        return;
    }
    const json top = json::parse(*text, nullptr, false);
    auto takes = top.is_object() ? top.find("takes") : top.end();
    if (!top.is_object() || takes == top.end() || !takes->is_array()) {
        setAside("is malformed");
        return;
    }
    const auto stringAt = [](const json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    size_t malformed = 0, gone = 0, refused = 0;
    std::lock_guard lock(mutex_);
    for (const json& entry : *takes) {
        if (!entry.is_object()) {
            ++malformed;
            continue;
        }
        // An older program kept each take under its host's name and address.
        auto call = stringAt(entry, "call");
        if (!call) call = stringAt(entry, "origin");
        const auto folder = stringAt(entry, "folder");
        const auto encoded = stringAt(entry, "key");
        const auto key = encoded ? base64Decode(*encoded) : std::nullopt;
        const auto recording = stringAt(entry, "recording");
        const auto files = entry.find("files");
        const bool handed = files != entry.end();
        if (!call || !folder || !cleanFolder(*folder) || !key || key->size() != upload::kKeyBytes ||
            (handed && !files->is_array()) || (!handed && (!recording || !belowRoot(*recording)))) {
            ++malformed;
            continue;
        }
        int part = 1;
        if (auto it = entry.find("part"); it != entry.end() && it->is_number_integer())
            part = int(std::clamp<int64_t>(it->get<int64_t>(), 1, kMaxPart));
        Take take{*call, *folder, *key,    recording ? std::filesystem::path(*recording) : std::filesystem::path(),
                  part,  handed,  !handed, {}};
        if (handed) {
            for (const json& file : *files) {
                if (!file.is_object() || take.files.size() >= kMaxFilesPerTake) continue;
                const auto idText = stringAt(file, "id");
                const auto path = stringAt(file, "path");
                const auto size = file.find("size");
                const std::optional<QUuid> id = idText ? uuidFrom(*idText) : std::nullopt;
                if (!id || !path || size == file.end() || !size->is_number_integer() || size->get<int64_t>() <= 0) {
                    ++malformed;
                    continue;
                }
                // Only a regular file of this guest's recordings is ever sent.
                const FileState state = belowRoot(*path) ? stateOf(file_.parent_path(), *path) : FileState::other;
                if (state != FileState::regular) {
                    ++(state == FileState::gone ? gone : refused);
                    continue;
                }
                take.files.push_back({*id, *path, size->get<int64_t>(), *folder, *key, *call, file_.parent_path()});
            }
            // Kept without files, its files all arrived and its word is owed; with none left
            // of those it listed, it has nothing to send.
            if (take.files.empty() && !files->empty()) continue;
        }
        if (!roomLocked(take.call)) continue;
        takes_.push_back(std::move(take));
    }
    if (auto keys = top.find("guestKeys"); keys != top.end()) {
        if (!keys->is_array()) ++malformed;
        for (const json& entry : keys->is_array() ? *keys : json::array()) {
            const auto key = entry.is_string() ? base64Decode(entry.get<std::string>()) : std::nullopt;
            if (!key || key->size() != upload::kKeyBytes) {
                ++malformed;
                continue;
            }
            std::erase(guestKeys_, *key);
            guestKeys_.push_back(*key);
        }
        // A file written by hand may list more: the most recent ones stay.
        if (guestKeys_.size() > kMaxGuestKeys)
            guestKeys_.erase(guestKeys_.begin(), guestKeys_.end() - ptrdiff_t(kMaxGuestKeys));
    }
    // What could not be read stays in the file set aside; the rest is kept anew.
    if (malformed) setAside("has " + std::to_string(malformed) + " malformed entries, left out");
    if (gone)
        NetLog::write("upload: " + std::to_string(gone) +
                      " file(s) owed to hosts are gone from the recording folder; they are no longer offered");
    if (refused)
        NetLog::write("upload: " + std::to_string(refused) +
                      " file(s) in the list of files owed are no regular file below the recordings; they are not "
                      "offered");
    savedText_ = *text;
    // What was left out goes from the kept file too, now rather than with the next take.
    if (malformed || gone || refused) {
        savedText_.reset();
        saveLocked();
    }
}

}  // namespace qev
