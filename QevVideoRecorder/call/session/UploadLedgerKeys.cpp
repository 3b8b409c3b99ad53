// The ledger's keys: the key each guest is given for a take, the proofs that this host holds it
// and that a guest holds it, and the keys retired once their takes' files arrived.

#include "call/session/UploadLedger.h"

#include "call/session/RecordingUpload.h"
#include "call/transport/Crypto.h"
#include "settings/NetLog.h"

#include <algorithm>

namespace qev {

using M = ControlMessage;

std::vector<std::vector<uint8_t>> UploadLedger::grant(const std::string& folderName, const std::vector<Seat>& seats,
                                                      Clock::time_point now, std::optional<double> startsAt) {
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
        if (debt.waited) debt.givenTo = seats[i].id;
        debt.heard = now;
        debt.startsAt = startsAt;
        // A seat welcomed without a guest key of its own still goes by one: its grants are known
        // as one guest's when a later seat proves one of their keys.
        if (debt.waited && identities_.of(seats[i].id).empty()) identities_.give(seats[i].id);
        if (debt.waited) debt.identity = identities_.of(seats[i].id);
        const std::string id = keys[i].empty() ? keylessID(seats[i].id, folderName) : upload::keyID(keys[i]);
        // Told after the start: a grant of this take to the same guest on another seat, whose
        // start it never heard, is followed by this one.
        if (startsAt && debt.waited)
            for (auto& [otherID, other] : debts_)
                if (other.folder == folderName && other.state == State::nothingRecorded &&
                    identities_.is(seats[i].id, other.identity))
                    other.followed = true;
        debts_[id] = std::move(debt);
    }
    boundIdentitiesLocked();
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
        if (const std::vector<uint8_t>* identity = identities_.key(check.keyID)) {
            // A guest key: the seat that holds it is that guest, back. Its proof says so only
            // with the code made with the key over this link.
            const bool holder = !gone_.contains(guest) && !check.holderProof.empty() &&
                                crypto::equalBytes(upload::holderProof(*identity, linkBinding), check.holderProof);
            const std::vector<uint8_t> answer = upload::proof(*identity, check.nonce, linkBinding);
            if (holder) identities_.join(guest, check.keyID, true);
            return ControlMessage(M::UploadProof{check.keyID, answer});
        }
        auto done = std::find_if(retired_.begin(), retired_.end(),
                                 [&](const auto& entry) { return entry.first == check.keyID; });
        if (done == retired_.end()) return ControlMessage(M::UploadUnknown{check.keyID});
        return ControlMessage(
            M::UploadUnknown{check.keyID, upload::unknownProof(done->second, check.nonce, linkBinding)});
    }
    // Asking names the key's id, which any guest the key's holder checked with may have heard:
    // only the code made with the key itself lets this participant go on with its uploads.
    // A seat that left proves nothing more: its check may be handled as it goes.
    if (!gone_.contains(guest) && provesHolderLocked(check.keyID, check.holderProof, linkBinding))
        proven_[guest].insert(check.keyID);
    const std::vector<uint8_t>& key = debt->second.key;
    // Every file of the take is here (or it had none): the guest may stop keeping them, and
    // only the key's holder can tell it so.
    if (closed(debt->second.state))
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
        if (debt != debts_.end() && debt->second.folder == folder && (!owed || !closed(debt->second.state))) found = id;
    }
    return found;
}

std::optional<double> UploadLedger::startsAt(const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto debt = debts_.find(keyID);
    return debt != debts_.end() ? debt->second.startsAt : std::nullopt;
}

std::optional<std::string> UploadLedger::folderOf(const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto debt = debts_.find(keyID);
    if (debt == debts_.end()) return std::nullopt;
    return debt->second.folder;
}

bool UploadLedger::sameGuest(const QUuid& a, const QUuid& b) const {
    std::lock_guard lock(mutex_);
    return a == b || identities_.same(a, b);
}

bool UploadLedger::owes(const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto debt = debts_.find(keyID);
    return debt != debts_.end() && !closed(debt->second.state);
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
    goneLocked(guest);
}

void UploadLedger::retireLocked(const std::string& keyID, std::vector<uint8_t> key) {
    if (key.empty()) return;
    std::erase_if(retired_, [&](const auto& entry) { return entry.first == keyID; });
    retired_.emplace_back(keyID, std::move(key));
    if (retired_.size() > kMaxRetired) retired_.erase(retired_.begin());
}

}  // namespace qev
