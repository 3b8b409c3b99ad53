// The ledger's record file: what each take's folder keeps for a restart (its keys, their
// states and the uploads begun under them), written privately in one step and read back with
// care at start.

#include "call/session/UploadLedger.h"

#include "call/session/RecordingUpload.h"
#include "call/transport/MediaPayload.h"
#include "settings/NetLog.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

namespace qev {

UploadLedger::Record UploadLedger::record(const std::string& folder, const std::vector<Kept>& uploads) {
    std::lock_guard lock(mutex_);
    return recordLocked(folder, uploads);
}

UploadLedger::Record UploadLedger::recordLocked(const std::string& folder, const std::vector<Kept>& uploads) {
    using nlohmann::json;
    Record made{folder, ++generation_, std::nullopt};
    json keys = json::array();
    std::set<std::string> ids;
    for (const auto& [id, debt] : debts_) {
        if (debt.folder != folder || debt.key.empty()) continue;
        ids.insert(id);
        json entry{{"id", id}, {"key", base64Encode(debt.key)}, {"guest", debt.name}, {"state", stateName(debt.state)}};
        // A guest told after the take's start: where its files begin in the take, in seconds,
        // for whoever lines its tracks up with the host's.
        if (debt.startsAt) entry["startsAt"] = std::round(*debt.startsAt * 1000) / 1000;
        // Who it was given to: the guest proves it again after a restart, and is known.
        if (const std::vector<uint8_t>* identity = identities_.key(debt.identity))
            entry["guestKey"] = base64Encode(*identity);
        keys.push_back(std::move(entry));
    }
    // No key: a restart needs nothing of the folder.
    if (ids.empty()) return made;
    json records = json::array();
    for (const Kept& kept : uploads) {
        if (!ids.contains(kept.keyID)) continue;
        records.push_back({{"id", uuidString(kept.id)},
                           {"keyID", kept.keyID},
                           {"sender", kept.sender},
                           {"fileName", kept.fileName},
                           {"target", kept.target},
                           {"size", kept.size},
                           {"finished", kept.finished}});
    }
    try {
        made.text = json{{"keys", keys}, {"uploads", records}}.dump();
    } catch (const json::exception&) {
        // Names that are no text: the record as it was stays.
        made.generation = 0;
    }
    return made;
}

namespace {
// Makes a rename or removal in `dir` last through a power cut.
void syncFolder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace upload {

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

// Reads a file kept by writePrivately; none for anything but a regular file of the owner's
// that others can't read or change.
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
}  // namespace upload

namespace {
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

}  // namespace

void UploadLedger::write(const Record& record) {
    if (record.generation == 0) return;
    std::lock_guard lock(writeMutex_);
    auto [written, first] = written_.try_emplace(record.folder);
    auto& [latest, text] = written->second;
    // Records are made in order but written by whoever gets here first: an older one never
    // overwrites a newer one, and one that says what the file says already is not written.
    if (!first && record.generation <= latest) return;
    latest = record.generation;
    if (!first && text == record.text) return;
    text = record.text;
    const std::filesystem::path dir = record.folder.empty() ? root_ : root_ / record.folder;
    if (!record.text) {
        std::error_code ec;
        if (std::filesystem::remove(dir / upload::kResumeFileName, ec)) syncFolder(dir);
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The file holds keys: a failure is logged by folder only, never with what it holds.
    if (!upload::writePrivately(dir / upload::kResumeFileName, *record.text)) {
        NetLog::write("upload: could not keep the resume records of " + upload::sanitize(record.folder));
        return;
    }
    std::lock_guard known(mutex_);
    onDisk_.insert(record.folder);
}

std::vector<UploadLedger::Loaded> UploadLedger::load() {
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

std::optional<UploadLedger::Loaded> UploadLedger::loadFolder(const std::string& folder) {
    using nlohmann::json;
    const std::optional<std::string> text = upload::readPrivately(root_ / folder / upload::kResumeFileName);
    if (!text) return std::nullopt;
    const json top = json::parse(*text, nullptr, false);
    if (!top.is_object()) return std::nullopt;
    const auto stringAt = [](const json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    struct Key {
        std::vector<uint8_t> key;
        std::string name;
        std::optional<State> state;  // none: a record of an older program, which kept no state
        std::optional<double> startsAt;
        std::vector<uint8_t> identity;  // empty: an older record's, or a guest given none
    };
    std::map<std::string, Key> keys;
    if (auto found = top.find("keys"); found != top.end() && found->is_array())
        for (const json& entry : *found) {
            if (!entry.is_object()) continue;
            const std::optional<std::string> id = stringAt(entry, "id");
            const std::optional<std::string> encoded = stringAt(entry, "key");
            std::optional<std::vector<uint8_t>> key = encoded ? base64Decode(*encoded) : std::nullopt;
            // A record that doesn't match its own key is not one this host wrote.
            if (!id || !key || key->size() != upload::kKeyBytes || upload::keyID(*key) != *id) continue;
            Key& kept = keys[*id];
            kept.key = std::move(*key);
            kept.name = stringAt(entry, "guest").value_or("");
            if (const std::optional<std::string> state = stringAt(entry, "state")) kept.state = stateNamed(*state);
            if (auto at = entry.find("startsAt"); at != entry.end() && at->is_number() && at->get<double>() >= 0)
                kept.startsAt = at->get<double>();
            if (const std::optional<std::string> identity = stringAt(entry, "guestKey"))
                if (auto bytes = base64Decode(*identity); bytes && bytes->size() == upload::kKeyBytes)
                    kept.identity = std::move(*bytes);
        }
    if (keys.empty()) return std::nullopt;
    Loaded loaded{folder, {}};
    if (auto uploads = top.find("uploads"); uploads != top.end() && uploads->is_array())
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
            if (!id || !keyID || !keys.contains(*keyID) || !sender || !fileName || !target || size == entry.end() ||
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
    Record none{folder, 0, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        std::map<std::string, State> states;
        for (auto& [id, key] : keys) {
            State state = key.state.value_or(State::granted);
            if (!key.state) {
                // An older program's record says only which uploads were begun: a key whose
                // uploads all finished had its files in; one with none begun still owes them all.
                const auto under = [&wanted = id](const Kept& kept) { return kept.keyID == wanted; };
                const bool begun = std::any_of(loaded.uploads.begin(), loaded.uploads.end(), under);
                const bool open = std::any_of(loaded.uploads.begin(), loaded.uploads.end(),
                                              [&](const Kept& kept) { return under(kept) && !kept.finished; });
                if (begun && !open) state = State::arrived;
            }
            // Whatever the call was doing then, after a restart the files are owed, in, or
            // there were none.
            states[id] = closed(state) ? state : State::granted;
        }
        const bool owed =
            std::any_of(states.begin(), states.end(), [](const auto& entry) { return !closed(entry.second); });
        if (!owed) {
            // Every take's files are in: the keys only tell their guests so, and the record goes.
            for (auto& [id, key] : keys) retireLocked(id, std::move(key.key));
            none.generation = ++generation_;
        } else {
            onDisk_.insert(folder);
            for (auto& [id, key] : keys) {
                if (debts_.contains(id)) continue;
                Debt debt;
                debt.key = std::move(key.key);
                debt.folder = folder;
                debt.name = std::move(key.name);
                debt.state = states[id];
                debt.startsAt = key.startsAt;
                debt.identity = identities_.learn(key.identity);
                debt.everOffered = std::any_of(loaded.uploads.begin(), loaded.uploads.end(),
                                               [&wanted = id](const Kept& kept) { return kept.keyID == wanted; });
                debt.order = ++granted_;
                debts_.emplace(id, std::move(debt));
            }
            // The uploads begun and not finished then are still not here.
            for (const Kept& kept : loaded.uploads)
                if (auto debt = debts_.find(kept.keyID);
                    !kept.finished && debt != debts_.end() && !closed(debt->second.state))
                    openLocked(debt->second, kept.id);
            boundLocked();
            boundIdentitiesLocked();
        }
    }
    if (none.generation == 0) return loaded;
    write(none);
    return std::nullopt;
}

}  // namespace qev
