#include "call/session/UploadLedger.h"

#include "call/session/PeerText.h"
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
#include <tuple>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace qev {

using M = ControlMessage;

namespace {
constexpr std::pair<UploadLedger::State, const char*> kStateNames[] = {
    {UploadLedger::State::granted, "granted"},     {UploadLedger::State::offered, "offered"},
    {UploadLedger::State::receiving, "receiving"}, {UploadLedger::State::arrived, "arrived"},
    {UploadLedger::State::givenUp, "givenUp"},
};

std::string keylessID(const QUuid& seat, const std::string& folder) {
    return "seat " + seat.toString(QUuid::WithoutBraces).toStdString() + " " + folder;
}
}  // namespace

const char* UploadLedger::stateName(State state) {
    for (const auto& [value, name] : kStateNames)
        if (value == state) return name;
    return "granted";
}

UploadLedger::UploadLedger(std::filesystem::path recordingsRoot) : root_(std::move(recordingsRoot)) {}

// ---- keys ---------------------------------------------------------------------------------------

std::vector<std::vector<uint8_t>> UploadLedger::grant(const std::string& folderName, const std::vector<Seat>& seats,
                                                      Clock::time_point now) {
    const bool clean = upload::sanitize(folderName) == folderName;
    std::vector<std::vector<uint8_t>> keys;
    for (const Seat& seat : seats) {
        std::vector<uint8_t> key = clean ? upload::newKey() : std::vector<uint8_t>();
        if (clean && key.empty())
            NetLog::write("upload: no random bytes for a key; " + upload::sanitize(seat.name) +
                          "'s files can't resume after a restart");
        keys.push_back(key);
    }
    std::lock_guard lock(mutex_);
    size_t refused = 0;
    for (size_t i = 0; i < seats.size(); ++i) {
        // At the limit a new take is refused, never one that is owed forgotten: this seat
        // records without a key and owes nothing the call waits for.
        if (debts_.size() >= kMaxDebts) boundLocked();
        if (debts_.size() >= kMaxDebts) {
            keys[i].clear();
            ++refused;
            continue;
        }
        Debt debt;
        debt.key = keys[i];
        debt.folder = folderName;
        debt.name = seats[i].name;
        debt.order = ++granted_;
        debt.waited = !seats[i].id.isNull();
        if (debt.waited) debt.seat = seats[i].id;
        debt.heard = now;
        const std::string id = keys[i].empty() ? keylessID(seats[i].id, folderName) : upload::keyID(keys[i]);
        debts_[id] = std::move(debt);
    }
    if (refused > 0)
        NetLog::write("upload: too many takes owed at once; " + std::to_string(refused) +
                      " guest(s) record this take without a key");
    return keys;
}

std::optional<ControlMessage> UploadLedger::check(const QUuid& guest, const ControlMessage::UploadCheck& check,
                                                  std::span<const uint8_t> linkBinding) {
    if (check.nonce.size() != upload::kNonceBytes || linkBinding.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto debt = check.keyID.starts_with("seat ") ? debts_.end() : debts_.find(check.keyID);
    if (debt != debts_.end() && onDisk_.contains(debt->second.folder)) {
        std::error_code ec;
        // A take whose folder was deleted takes nothing more: its keys go now. (Only a folder
        // known to have been there: a new one may not be made yet.)
        if (!std::filesystem::is_directory(root_ / debt->second.folder, ec)) {
            dropFolderLocked(std::string(debt->second.folder));
            debt = debts_.end();
        }
    }
    if (debt == debts_.end()) {
        auto done = std::find_if(retired_.begin(), retired_.end(),
                                 [&](const auto& entry) { return entry.first == check.keyID; });
        if (done == retired_.end()) return ControlMessage(M::UploadUnknown{check.keyID});
        return ControlMessage(
            M::UploadUnknown{check.keyID, upload::unknownProof(done->second, check.nonce, linkBinding)});
    }
    // Asking names the key's id, which any guest the key's holder checked with may have heard:
    // only the code made with the key itself lets this participant go on with its uploads.
    if (provesHolderLocked(check.keyID, check.holderProof, linkBinding)) proven_[guest].insert(check.keyID);
    const std::vector<uint8_t>& key = debt->second.key;
    // Every file of the take is here: the guest may stop keeping them, and only the key's
    // holder can tell it so.
    if (debt->second.state == State::arrived)
        return ControlMessage(M::UploadUnknown{check.keyID, upload::unknownProof(key, check.nonce, linkBinding)});
    return ControlMessage(M::UploadProof{check.keyID, upload::proof(key, check.nonce, linkBinding)});
}

bool UploadLedger::provesHolderLocked(const std::string& keyID, std::span<const uint8_t> holderProof,
                                      std::span<const uint8_t> linkBinding) const {
    if (holderProof.empty() || linkBinding.empty()) return false;
    auto debt = debts_.find(keyID);
    return debt != debts_.end() && !debt->second.key.empty() &&
           crypto::equalBytes(upload::holderProof(debt->second.key, linkBinding), holderProof);
}

bool UploadLedger::provesHolder(const std::string& keyID, std::span<const uint8_t> holderProof,
                                std::span<const uint8_t> linkBinding) const {
    std::lock_guard lock(mutex_);
    return provesHolderLocked(keyID, holderProof, linkBinding);
}

bool UploadLedger::holds(const QUuid& guest, const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto proven = proven_.find(guest);
    return proven != proven_.end() && proven->second.contains(keyID);
}

std::optional<std::string> UploadLedger::keyFor(const QUuid& guest, const std::string& folder, bool owed) const {
    std::lock_guard lock(mutex_);
    auto proven = proven_.find(guest);
    if (proven == proven_.end()) return std::nullopt;
    std::optional<std::string> found;
    for (const std::string& id : proven->second) {
        auto debt = debts_.find(id);
        if (debt != debts_.end() && debt->second.folder == folder && (!owed || debt->second.state != State::arrived))
            found = id;
    }
    return found;
}

bool UploadLedger::owes(const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto debt = debts_.find(keyID);
    return debt != debts_.end() && debt->second.state != State::arrived;
}

std::optional<UploadLedger::State> UploadLedger::state(const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto debt = debts_.find(keyID);
    if (debt == debts_.end()) return std::nullopt;
    return debt->second.state;
}

void UploadLedger::forget(const QUuid& guest) {
    std::lock_guard lock(mutex_);
    proven_.erase(guest);
}

void UploadLedger::retireLocked(const std::string& keyID, std::vector<uint8_t> key) {
    if (key.empty()) return;
    std::erase_if(retired_, [&](const auto& entry) { return entry.first == keyID; });
    retired_.emplace_back(keyID, std::move(key));
    if (retired_.size() > kMaxRetired) retired_.erase(retired_.begin());
}

void UploadLedger::dropFolderLocked(const std::string& folder) {
    std::set<std::string> gone;
    for (auto it = debts_.begin(); it != debts_.end();) {
        if (it->second.folder != folder) {
            ++it;
            continue;
        }
        gone.insert(it->first);
        retireLocked(it->first, std::move(it->second.key));
        it = debts_.erase(it);
    }
    for (auto& [guest, ids] : proven_)
        for (const std::string& id : gone) ids.erase(id);
    std::erase_if(missed_, [&](const auto& entry) { return entry.first == folder; });
    missedMore_.erase(folder);
    onDisk_.erase(folder);
}

void UploadLedger::boundLocked() {
    if (debts_.size() < kMaxDebts) return;
    // A studio that hosts for years: the oldest takes whose files are all in go first (their
    // keys still answer for a while, retired); a take whose files are owed is never dropped.
    std::vector<std::pair<uint64_t, std::string>> done;
    for (const auto& [id, debt] : debts_)
        if (!debt.waited && debt.state == State::arrived) done.emplace_back(debt.order, id);
    std::sort(done.begin(), done.end());
    // Room for a few grants at once, so that a full ledger is not sorted for each.
    const size_t room = std::min(done.size(), debts_.size() - kMaxDebts + kMaxDebts / 64);
    for (size_t i = 0; i < room; ++i) {
        auto it = debts_.find(done[i].second);
        retireLocked(it->first, std::move(it->second.key));
        debts_.erase(it);
    }
}

// ---- uploads ------------------------------------------------------------------------------------

bool UploadLedger::finish(const std::string& folder, const QUuid& upload, const std::function<bool()>& move) {
    std::lock_guard lock(mutex_);
    if (!move()) return false;
    for (auto& [id, debt] : debts_)
        if (debt.folder == folder) debt.open.erase(upload);
    // The last file of a take its guest said it offered all of: the take's files are here.
    arriveDoneLocked(folder, nullptr);
    return true;
}

bool UploadLedger::unfinishedLocked(const Debt& debt) const { return !debt.open.empty() || debt.openMore; }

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
        keys.push_back(
            {{"id", id}, {"key", base64Encode(debt.key)}, {"guest", debt.name}, {"state", stateName(debt.state)}});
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

// ---- the call's wait ----------------------------------------------------------------------------

bool UploadLedger::settledLocked(const Debt& debt) const {
    return !debt.departed && (debt.said || debt.offeredAny) && !unfinishedLocked(debt);
}

void UploadLedger::arriveDoneLocked(const std::string& folder, std::vector<std::string>* changed) {
    bool keyed = false;
    for (auto& [id, debt] : debts_) {
        if (debt.folder != folder || debt.state == State::arrived || !debt.said || debt.departed ||
            unfinishedLocked(debt))
            continue;
        debt.state = State::arrived;
        debt.waited = false;
        std::erase(missed_, std::pair{debt.folder, debt.name});
        keyed = keyed || !debt.key.empty();
    }
    // The record keeps the keys whose files are in until the next start, so that a guest
    // still holding a copy (its confirmation was lost) is told with proof, also after a restart.
    if (keyed && changed && std::find(changed->begin(), changed->end(), folder) == changed->end())
        changed->push_back(folder);
}

void UploadLedger::missLocked(const std::string& folder, const std::string& name) {
    std::pair<std::string, std::string> entry{folder, name};
    if (std::find(missed_.begin(), missed_.end(), entry) != missed_.end()) return;
    // A guest that keeps coming and going under new names can't grow the list without end, nor
    // push anybody out of it unsaid: past the bound an earlier take's oldest name makes room and
    // is counted for that take, and once every name is this take's its further ones are counted.
    if (missed_.size() >= kMaxMissed) {
        auto other = std::find_if(missed_.begin(), missed_.end(), [&](const auto& e) { return e.first != folder; });
        if (other == missed_.end()) {
            ++missedMore_[folder];
            return;
        }
        ++missedMore_[other->first];
        missed_.erase(other);
        // The counts of the oldest takes (their names are times) go first.
        if (missedMore_.size() > kMaxMissed) missedMore_.erase(missedMore_.begin());
    }
    missed_.push_back(std::move(entry));
}

UploadLedger::Debts::iterator UploadLedger::debtOfLocked(const QUuid& guest, const std::string& folder) {
    auto proven = proven_.find(guest);
    for (auto it = debts_.begin(); it != debts_.end(); ++it) {
        if (it->second.folder != folder) continue;
        if (it->second.seat == guest) return it;
        if (proven != proven_.end() && proven->second.contains(it->first)) return it;
    }
    return debts_.end();
}

bool UploadLedger::proven(const QUuid& guest, const std::string& keyID, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = debts_.find(keyID);
    if (it == debts_.end() || it->second.key.empty()) return false;
    Debt& debt = it->second;
    const bool back = debt.waited && debt.departed && debt.seat != guest;
    if (debt.waited && !debt.departed && debt.seat && debt.seat != guest) return false;
    debt.seat = guest;
    if (!back) return false;
    debt.departed = false;
    // Its uploads come back with its offers, after this check: until it has offered again it
    // owes them, or the host would count it done in between and stop waiting for them.
    debt.offeredAny = false;
    debt.said = false;
    debt.heard = now;
    return true;
}

bool UploadLedger::missedStop(const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto it = debts_.find(keyID);
    return it != debts_.end() && it->second.waited && it->second.stopped && it->second.state == State::granted;
}

std::optional<std::string> UploadLedger::departedOwing(const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto it = debts_.find(keyID);
    if (it == debts_.end() || !it->second.waited || !it->second.departed) return std::nullopt;
    return it->second.name;
}

std::optional<QUuid> UploadLedger::seatOwing(const std::string& keyID, const QUuid& except) const {
    std::lock_guard lock(mutex_);
    auto it = debts_.find(keyID);
    if (it == debts_.end() || !it->second.waited || it->second.departed || !it->second.seat ||
        *it->second.seat == except)
        return std::nullopt;
    return it->second.seat;
}

void UploadLedger::offered(const Seat& guest, const std::string& folder, const QUuid& upload, const std::string& keyID,
                           const std::optional<QUuid>& earlier, bool finished, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Back with its files after all: they are on their way again.
    std::erase(missed_, std::pair{folder, guest.name});
    Debts::iterator debt = keyID.empty() ? debts_.end() : debts_.find(keyID);
    if (debt == debts_.end() && earlier && *earlier != guest.id) {
        // Back after a lost link without a key (none could be made): known by the upload it
        // resumes, which only the participant that began it, or one of its name, may resume.
        auto departed = debts_.find(keylessID(*earlier, folder));
        if (departed != debts_.end() && departed->second.waited && departed->second.departed) {
            Debt moved = std::move(departed->second);
            debts_.erase(departed);
            moved.departed = false;
            moved.seat = guest.id;
            moved.name = guest.name;
            debt = debts_.insert_or_assign(keylessID(guest.id, folder), std::move(moved)).first;
        }
    }
    if (debt == debts_.end()) debt = debtOfLocked(guest.id, folder);
    // Taken now, and here already if it finished at once.
    if (finished)
        for (auto& [id, other] : debts_)
            if (other.folder == folder) other.open.erase(upload);
    if (debt == debts_.end() && debts_.size() >= kMaxDebts) boundLocked();
    // A full ledger takes the files without waiting for them: owed takes are never pushed out.
    if (debt == debts_.end() && debts_.size() >= kMaxDebts) return;
    if (debt == debts_.end()) {
        Debt fresh;
        fresh.folder = folder;
        fresh.name = guest.name;
        fresh.order = ++granted_;
        debt = debts_.insert_or_assign(keylessID(guest.id, folder), std::move(fresh)).first;
    }
    Debt& due = debt->second;
    if (!finished) openLocked(due, upload);
    if (!due.waited) {
        // Files of an earlier recording, or of an earlier call, resumed: owed while they come.
        due.waited = true;
        due.resumed = true;
        due.stopped = true;
        due.departed = false;
    }
    due.seat = guest.id;
    due.offeredAny = true;
    if (due.state != State::arrived) due.state = State::receiving;
    due.heard = now;
}

void UploadLedger::unanswered(const Seat& guest, const std::string& folder, const QUuid& upload,
                              const std::string& keyID, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto debt = keyID.empty() ? debts_.end() : debts_.find(keyID);
    if (debt == debts_.end()) debt = debtOfLocked(guest.id, folder);
    // No take of this guest's: nothing it owes waits on it.
    if (debt == debts_.end()) return;
    Debt& due = debt->second;
    openLocked(due, upload);
    if (due.state == State::arrived) return;
    if (!due.waited) {
        // Files of an earlier recording, or of an earlier call, offered: owed while they come.
        due.waited = true;
        due.resumed = true;
        due.stopped = true;
        due.departed = false;
    }
    due.seat = guest.id;
    due.offeredAny = true;
    due.state = State::receiving;
    due.heard = now;
}

void UploadLedger::openLocked(Debt& debt, const QUuid& upload) {
    if (debt.open.size() < kMaxOpen)
        debt.open.insert(upload);
    else
        debt.openMore = debt.openMore || !debt.open.contains(upload);
}

std::vector<std::string> UploadLedger::saidAll(const QUuid& guest, const std::string& folder, Clock::time_point now) {
    std::vector<std::string> records;
    std::lock_guard lock(mutex_);
    auto proven = proven_.find(guest);
    for (auto& [id, debt] : debts_) {
        if (debt.folder != folder || debt.state == State::arrived) continue;
        const bool own = debt.seat == guest || (proven != proven_.end() && proven->second.contains(id));
        // Said again (after every welcome, or by a guest that repeats itself): nothing new.
        if (!own || debt.said) continue;
        debt.said = true;
        debt.heard = now;
        if (debt.state != State::givenUp) debt.state = State::offered;
    }
    arriveDoneLocked(folder, &records);
    return records;
}

void UploadLedger::heard(const QUuid& guest, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto& [id, debt] : debts_)
        if (debt.waited && debt.seat == guest && !debt.departed) debt.heard = now;
}

void UploadLedger::stopped(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto& [id, debt] : debts_) {
        if (!debt.waited) continue;
        debt.stopped = true;
        // A guest whose link is down keeps the time it dropped at.
        if (!debt.departed) debt.heard = now;
    }
}

void UploadLedger::left(const QUuid& guest, bool mayReturn, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto& [id, debt] : debts_) {
        if (!debt.waited || debt.seat != guest || debt.departed) continue;
        if (settledLocked(debt)) {
            debt.waited = false;
        } else if (mayReturn) {
            // One whose link was lost while it owed files reconnects by itself: it is waited for.
            debt.departed = true;
            debt.heard = now;
        } else {
            // It left (bye, removal) owing: the host is told they did not come. The take's key
            // stays, so that a later call with this guest still takes them.
            missLocked(debt.folder, debt.name);
            debt.waited = false;
            debt.state = State::givenUp;
        }
    }
}

void UploadLedger::endCall() {
    std::lock_guard lock(mutex_);
    for (auto& [id, debt] : debts_) {
        debt.waited = false;
        debt.departed = false;
        debt.stopped = false;
        debt.resumed = false;
        debt.offeredAny = false;
        debt.seat.reset();
    }
    std::erase_if(debts_, [](const auto& entry) { return entry.second.key.empty(); });
    missed_.clear();
    missedMore_.clear();
}

UploadLedger::Settled UploadLedger::settle(Clock::time_point now, double silence, double rejoin) {
    Settled result;
    std::lock_guard lock(mutex_);
    std::set<QUuid> owing;
    std::set<std::string> done;
    for (auto& [id, debt] : debts_) {
        if (debt.state == State::arrived) continue;
        if (!debt.waited) {
            // Said all after the call stopped waiting, and nothing of it is still coming.
            if (debt.said && !debt.departed && !unfinishedLocked(debt)) done.insert(id);
            continue;
        }
        if (settledLocked(debt)) {
            debt.waited = false;
            if (debt.said) done.insert(id);
            continue;
        }
        // Silence counts once the recording has stopped; a lost link from when it dropped.
        const bool timed = debt.departed || debt.stopped;
        const double limit = debt.departed ? rejoin : silence;
        const double left = limit - std::chrono::duration<double>(now - debt.heard).count();
        if (!timed || left > 0) {
            if (timed) result.nextCheck = result.nextCheck ? std::min(*result.nextCheck, left) : left;
            owing.insert(debt.seat.value_or(QUuid()));
            continue;
        }
        const std::string limitText = std::to_string(int64_t(std::ceil(limit)));
        result.lines.push_back(debt.departed ? "upload: " + PeerText::forLog(debt.name) + " did not come back within " +
                                                   limitText + " s; not waiting for its files"
                                             : "upload: nothing from " + PeerText::forLog(debt.name) + " for " +
                                                   limitText + " s; not waiting for its files");
        missLocked(debt.folder, debt.name);
        debt.waited = false;
        debt.departed = false;
        debt.state = State::givenUp;
    }
    std::set<std::string> folders;
    for (const std::string& id : done) folders.insert(debts_[id].folder);
    for (const std::string& folder : folders) arriveDoneLocked(folder, &result.folders);
    // A guest given no key is known by its seat only, which no later call has.
    std::erase_if(debts_, [](const auto& entry) { return entry.second.key.empty() && !entry.second.waited; });
    result.owing = owing.size();
    return result;
}

UploadLedger::Missing UploadLedger::missing(const std::string& folder) const {
    Missing result;
    std::vector<std::string>& names = result.names;
    const auto add = [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) != names.end()) return;
        if (names.size() < kMaxMissed)
            names.push_back(name);
        else
            ++result.more;
    };
    std::lock_guard lock(mutex_);
    for (const auto& [where, name] : missed_)
        if (where == folder) add(name);
    // One settled since the last count is not missing, whether or not that count has run.
    for (const auto& [id, debt] : debts_)
        if (debt.waited && debt.folder == folder && !settledLocked(debt)) add(debt.name);
    if (auto more = missedMore_.find(folder); more != missedMore_.end()) result.more += more->second;
    return result;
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
            if (const std::optional<std::string> state = stringAt(entry, "state"))
                for (const auto& [value, name] : kStateNames)
                    if (*state == name) kept.state = value;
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
            // Whatever the call was doing then, after a restart the files are owed or in.
            states[id] = state == State::arrived ? State::arrived : State::granted;
        }
        const bool owed =
            std::any_of(states.begin(), states.end(), [](const auto& entry) { return entry.second != State::arrived; });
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
                debt.order = ++granted_;
                debts_.emplace(id, std::move(debt));
            }
            // The uploads begun and not finished then are still not here.
            for (const Kept& kept : loaded.uploads)
                if (auto debt = debts_.find(kept.keyID);
                    !kept.finished && debt != debts_.end() && debt->second.state != State::arrived)
                    openLocked(debt->second, kept.id);
            boundLocked();
        }
    }
    if (none.generation == 0) return loaded;
    write(none);
    return std::nullopt;
}

}  // namespace qev
