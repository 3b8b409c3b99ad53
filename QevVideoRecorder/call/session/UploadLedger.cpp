// The ledger's table of debts: what each guest owes for each take, and its bound. Its other
// parts: the keys and their proofs (UploadLedgerKeys.cpp), the call's wait (UploadLedgerWait.cpp)
// and the record each take's folder keeps for a restart (UploadLedgerRecord.cpp).

#include "call/session/UploadLedger.h"

#include "call/session/RecordingUpload.h"

#include <algorithm>

namespace qev {

namespace {
constexpr std::pair<UploadLedger::State, const char*> kStateNames[] = {
    {UploadLedger::State::granted, "granted"},     {UploadLedger::State::offered, "offered"},
    {UploadLedger::State::receiving, "receiving"}, {UploadLedger::State::arrived, "arrived"},
    {UploadLedger::State::givenUp, "givenUp"},     {UploadLedger::State::nothingRecorded, "nothingRecorded"},
};
}  // namespace

const char* UploadLedger::stateName(State state) {
    for (const auto& [value, name] : kStateNames)
        if (value == state) return name;
    return "granted";
}

std::optional<UploadLedger::State> UploadLedger::stateNamed(const std::string& text) {
    for (const auto& [value, name] : kStateNames)
        if (text == name) return value;
    return std::nullopt;
}

std::string UploadLedger::keylessID(const QUuid& seat, const std::string& folder) {
    return "seat " + seat.toString(QUuid::WithoutBraces).toStdString() + " " + folder;
}

UploadLedger::UploadLedger(std::filesystem::path recordingsRoot) : root_(std::move(recordingsRoot)) {}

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
    std::erase_if(missed_, [&](const Missed& entry) { return entry.folder == folder; });
    missedMore_.erase(folder);
    onDisk_.erase(folder);
}

void UploadLedger::boundLocked() {
    if (debts_.size() < kMaxDebts) return;
    // A studio that hosts for years: the oldest takes whose files are all in go first (their
    // keys still answer for a while, retired); a take whose files are owed is never dropped.
    std::vector<std::pair<uint64_t, std::string>> done;
    for (const auto& [id, debt] : debts_)
        if (!debt.waited && closed(debt.state)) done.emplace_back(debt.order, id);
    std::sort(done.begin(), done.end());
    // Room for a few grants at once, so that a full ledger is not sorted for each.
    const size_t room = std::min(done.size(), debts_.size() - kMaxDebts + kMaxDebts / 64);
    for (size_t i = 0; i < room; ++i) {
        auto it = debts_.find(done[i].second);
        retireLocked(it->first, std::move(it->second.key));
        debts_.erase(it);
    }
}

bool UploadLedger::unfinishedLocked(const Debt& debt) const { return !debt.open.empty() || debt.openMore; }

void UploadLedger::openLocked(Debt& debt, const QUuid& upload) {
    if (debt.open.size() < kMaxOpen)
        debt.open.insert(upload);
    else
        debt.openMore = debt.openMore || !debt.open.contains(upload);
}

bool UploadLedger::ownsLocked(const std::string& id, const Debt& debt, const QUuid& guest) const {
    if (debt.seat == guest) return true;
    auto proven = proven_.find(guest);
    return proven != proven_.end() && proven->second.contains(id);
}

UploadLedger::Debts::iterator UploadLedger::keyedLocked(const QUuid& guest, const std::string& keyID) {
    // A key or an upload's id is something another seat may name too: only what this seat was
    // given or proved is its own.
    if (keyID.empty()) return debts_.end();
    auto debt = debts_.find(keyID);
    return debt != debts_.end() && ownsLocked(keyID, debt->second, guest) ? debt : debts_.end();
}

void UploadLedger::goneLocked(const QUuid& guest) {
    if (!gone_.insert(guest).second) return;
    goneOrder_.push_back(guest);
    // A seat's last words race its leaving only for a moment: the oldest can be let go.
    if (goneOrder_.size() > kMaxGone) {
        gone_.erase(goneOrder_.front());
        identities_.forgetSeat(goneOrder_.front());
        goneOrder_.pop_front();
    }
}

bool UploadLedger::gone(const QUuid& guest) const {
    std::lock_guard lock(mutex_);
    return gone_.contains(guest);
}

std::vector<uint8_t> UploadLedger::identify(const QUuid& seat) {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> key = identities_.give(seat);
    boundIdentitiesLocked();
    return key;
}

void UploadLedger::boundIdentitiesLocked() {
    if (!identities_.full()) return;
    std::set<std::string> named;
    for (const auto& [id, debt] : debts_)
        if (!debt.identity.empty()) named.insert(debt.identity);
    identities_.bound(named);
}

std::string UploadLedger::identityOf(const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto debt = debts_.find(keyID);
    return debt != debts_.end() ? debt->second.identity : std::string();
}

bool UploadLedger::records(const QUuid& seat, const std::string& folder,
                           const std::optional<std::string>& recording) const {
    std::lock_guard lock(mutex_);
    auto shown = proven_.find(seat);
    const bool says = identities_.provedGuestKey(seat);
    for (const auto& [id, debt] : debts_) {
        if (debt.folder != folder) continue;
        // Told on this very link: it may not have begun when it said what it records.
        if (debt.givenTo == seat) return true;
        const bool held = shown != proven_.end() && shown->second.contains(id);
        if (!says) {
            // A guest that says nothing of what it records: one told on a link it still has, or
            // that showed the take's key, heard its start.
            if (debt.seat == seat || held) return true;
            continue;
        }
        // It says what it records: a key of this take given to it, on any seat. One that
        // holds the take's key and records nothing (back after its own crash) records none of
        // it now.
        if (recording && *recording == id && (held || identities_.is(seat, debt.identity))) return true;
    }
    return false;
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

}  // namespace qev
