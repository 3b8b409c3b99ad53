// The ledger's part of a call: whom the call waits for and whose files it names as missing, as
// guests are told to record, offer their files, say they offered all, fall silent, leave or come
// back, and as their files go into place.

#include "call/session/UploadLedger.h"

#include "call/session/PeerText.h"
#include "settings/NetLog.h"

#include <algorithm>
#include <cmath>

namespace qev {

bool UploadLedger::finish(const std::string& folder, const QUuid& upload, const QUuid& guest,
                          const std::function<bool()>& move) {
    std::lock_guard lock(mutex_);
    if (!move()) return false;
    hereLocked(folder, upload, guest);
    // The last file of a take its guest said it offered all of: the take's files are here.
    arriveDoneLocked(folder, nullptr);
    return true;
}

void UploadLedger::hereLocked(const std::string& folder, const QUuid& upload, const QUuid& guest) {
    // An upload's id is no secret between seats: the file is this guest's, and says nothing of
    // an offer of that id another seat made.
    for (auto& [id, debt] : debts_)
        if (debt.folder == folder && ownsLocked(id, debt, guest)) debt.open.erase(upload);
}

bool UploadLedger::settledLocked(const Debt& debt) const {
    return !debt.departed && (debt.said || debt.offeredAny) && !unfinishedLocked(debt);
}

void UploadLedger::arriveDoneLocked(const std::string& folder, std::vector<std::string>* changed) {
    bool keyed = false;
    for (auto& [id, debt] : debts_) {
        if (debt.folder != folder || closed(debt.state) || !debt.said || debt.departed || unfinishedLocked(debt))
            continue;
        // All offered, and nothing ever was: the guest recorded nothing of this take, which is
        // not the same as its files having come.
        debt.state = debt.everOffered ? State::arrived : State::nothingRecorded;
        debt.waited = false;
        std::erase_if(missed_, [&, &id = id](const Missed& entry) { return entry.debt == id; });
        keyed = keyed || !debt.key.empty();
    }
    // The record keeps the keys whose files are in until the next start, so that a guest
    // still holding a copy (its confirmation was lost) is told with proof, also after a restart.
    if (keyed && changed && std::find(changed->begin(), changed->end(), folder) == changed->end())
        changed->push_back(folder);
}

void UploadLedger::missLocked(const std::string& id, const Debt& debt) {
    const std::string& folder = debt.folder;
    if (std::any_of(missed_.begin(), missed_.end(), [&](const Missed& entry) { return entry.debt == id; })) return;
    // A guest that keeps coming and going under new names can't grow the list without end, nor
    // push anybody out of it unsaid: past the bound an earlier take's oldest name makes room and
    // is counted for that take, and once every name is this take's its further ones are counted.
    if (missed_.size() >= kMaxMissed) {
        auto other = std::find_if(missed_.begin(), missed_.end(), [&](const Missed& e) { return e.folder != folder; });
        if (other == missed_.end()) {
            ++missedMore_[folder];
            return;
        }
        ++missedMore_[other->folder];
        missed_.erase(other);
        // The counts of the oldest takes (their names are times) go first.
        if (missedMore_.size() > kMaxMissed) missedMore_.erase(missedMore_.begin());
    }
    missed_.push_back(Missed{folder, id, debt.name});
}

bool UploadLedger::proven(const QUuid& guest, const std::string& keyID, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (gone_.contains(guest)) return false;
    auto it = debts_.find(keyID);
    if (it == debts_.end() || it->second.key.empty()) return false;
    Debt& debt = it->second;
    const bool back = debt.waited && debt.departed && debt.seat != guest;
    // Whoever it was given to is this guest: what was given to it elsewhere and never shown by
    // this seat is known by its identity (keysShown), also for a guest that keeps no guest key.
    identities_.join(guest, debt.identity, false);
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

std::optional<std::string> UploadLedger::missedStop(const std::string& keyID, const QUuid& seat,
                                                    const std::optional<std::string>& running) const {
    std::lock_guard lock(mutex_);
    auto it = debts_.find(keyID);
    if (it == debts_.end() || it->second.key.empty()) return std::nullopt;
    const Debt& debt = it->second;
    if (running && debt.folder == *running) return std::nullopt;
    // The seat it was given on (or took it on) is the link the stop went out on, in order
    // behind the start: it heard it, and its proof only comes with its files.
    if (debt.seat == seat) return std::nullopt;
    // A guest sends a take's files only once it stopped recording it: one that offered any,
    // or said it offered all, is not recording it. Given up on (a bye, silence) is still owed.
    if ((debt.state == State::granted || debt.state == State::givenUp) && !debt.offeredAny && !debt.said &&
        !unfinishedLocked(debt))
        return debt.folder;
    return std::nullopt;
}

bool UploadLedger::toldToRecord(const QUuid& guest, const std::string& folder) const {
    std::lock_guard lock(mutex_);
    auto shown = proven_.find(guest);
    for (const auto& [id, debt] : debts_)
        if (debt.folder == folder && (debt.seat == guest || (shown != proven_.end() && shown->second.contains(id))))
            return true;
    return false;
}

std::vector<std::string> UploadLedger::keysShown(const QUuid& guest) {
    std::vector<std::string> changed, lines;
    {
        std::lock_guard lock(mutex_);
        keysShownLocked(guest, changed, lines);
    }
    for (const std::string& line : lines) NetLog::write(line);
    return changed;
}

void UploadLedger::keysShownLocked(const QUuid& guest, std::vector<std::string>& changed,
                                   std::vector<std::string>& lines) {
    if (gone_.contains(guest)) return;
    auto shown = proven_.find(guest);
    for (auto& [id, debt] : debts_) {
        if (debt.key.empty() || !identities_.is(guest, debt.identity)) continue;
        // Given on this seat (it may not have heard it yet when it showed its keys), or shown.
        if (debt.seat == guest || debt.givenTo == guest) continue;
        if (shown != proven_.end() && shown->second.contains(id)) continue;
        // Only a take of which nothing came, nor was said: one it offered or spoke of it heard.
        if ((debt.state != State::granted && debt.state != State::givenUp) || debt.everOffered || debt.said ||
            unfinishedLocked(debt))
            continue;
        lines.push_back("upload: " + PeerText::forLog(debt.name) + " never heard the start of " + debt.folder +
                        "; it recorded nothing of it");
        debt.state = State::nothingRecorded;
        debt.waited = false;
        debt.departed = false;
        std::erase_if(missed_, [&, &id = id](const Missed& entry) { return entry.debt == id; });
        if (std::find(changed.begin(), changed.end(), debt.folder) == changed.end()) changed.push_back(debt.folder);
    }
}

std::optional<std::string> UploadLedger::departedOwing(const std::string& keyID) const {
    std::lock_guard lock(mutex_);
    auto it = debts_.find(keyID);
    if (it == debts_.end()) return std::nullopt;
    const Debt& debt = it->second;
    // Waited for since its link dropped, or still owed from an earlier call or run of the host
    // (given to no seat of this call): either way a guest the host let in once, back with what
    // it owes. One that left this call with a bye is waited for by nobody.
    const bool owedFromBefore = !debt.waited && !debt.seat && !debt.key.empty() && !closed(debt.state);
    if (!owedFromBefore && (!debt.waited || !debt.departed)) return std::nullopt;
    return debt.name;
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
    // Handled as its seat left: whatever it owed was settled then, and stays so.
    if (gone_.contains(guest.id)) return;
    Debts::iterator debt = keyedLocked(guest.id, keyID);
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
    // Back with its files after all: they are on their way again. Only this guest's own take is
    // cleared (and, for one without a key, the take of the seat whose upload it resumes), never
    // another's of the same name.
    const std::string resumed = earlier && *earlier != guest.id ? keylessID(*earlier, folder) : std::string();
    std::erase_if(missed_, [&](const Missed& entry) {
        return (debt != debts_.end() && entry.debt == debt->first) || entry.debt == resumed;
    });
    // Taken now, and here already if it finished at once.
    if (finished) hereLocked(folder, upload, guest.id);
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
    // A take whose files all arrived stays so: its key has told its guest that nothing more of
    // it is taken, and the call waits for none of it.
    if (debt->second.state == State::arrived) return;
    if (!finished) openLocked(debt->second, upload);
    comingLocked(debt->second, guest.id, now);
}

void UploadLedger::comingLocked(Debt& due, const QUuid& seat, Clock::time_point now) {
    if (!due.waited) {
        // Files of an earlier recording, or of an earlier call, resumed: owed while they come.
        due.waited = true;
        due.resumed = true;
        due.stopped = true;
        due.departed = false;
    }
    due.seat = seat;
    due.offeredAny = true;
    due.everOffered = true;
    due.state = State::receiving;
    due.heard = now;
}

void UploadLedger::unanswered(const Seat& guest, const std::string& folder, const QUuid& upload,
                              const std::string& keyID, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (gone_.contains(guest.id)) return;
    // Booked against this guest's own take: an offer naming another's upload or key is refused
    // for the one who made it, and changes nothing of the other's.
    auto debt = keyedLocked(guest.id, keyID);
    if (debt == debts_.end()) debt = debtOfLocked(guest.id, folder);
    // No take of this guest's: nothing it owes waits on it.
    if (debt == debts_.end() || debt->second.state == State::arrived) return;
    openLocked(debt->second, upload);
    comingLocked(debt->second, guest.id, now);
}

std::vector<std::string> UploadLedger::saidAll(const QUuid& guest, const std::string& folder, Clock::time_point now,
                                               const std::string& keyID) {
    std::vector<std::string> records;
    std::lock_guard lock(mutex_);
    if (gone_.contains(guest)) return records;
    // Named by its key, only that part of the take: the guest may still record another part
    // of it under another key, whose files are still to come.
    const bool keyed = !keyID.empty() && keyedLocked(guest, keyID) != debts_.end();
    for (auto& [id, debt] : debts_) {
        if (debt.folder != folder || closed(debt.state) || (keyed && id != keyID)) continue;
        const bool own = ownsLocked(id, debt, guest);
        // Said again (after every welcome, or by a guest that repeats itself): nothing new.
        if (!own || debt.said) continue;
        debt.said = true;
        debt.heard = now;
        if (debt.state != State::givenUp) debt.state = State::offered;
    }
    arriveDoneLocked(folder, &records);
    return records;
}

std::vector<std::string> UploadLedger::began(const QUuid& guest, const std::string& folder, const std::string& keyID,
                                             double seconds) {
    std::vector<std::string> records;
    if (!std::isfinite(seconds) || seconds < 0) return records;
    std::lock_guard lock(mutex_);
    if (gone_.contains(guest)) return records;
    Debts::iterator debt = keyID.empty() ? debts_.find(keylessID(guest, folder)) : keyedLocked(guest, keyID);
    if (debt == debts_.end() || debt->second.folder != folder) return records;
    // Said again (a repeated word): the first is where the files begin.
    if (debt->second.begun) return records;
    debt->second.begun = true;
    debt->second.startsAt = seconds;
    if (!debt->second.key.empty()) records.push_back(folder);
    return records;
}

void UploadLedger::heard(const QUuid& guest, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (gone_.contains(guest)) return;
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
    // Here, in the step that settles what it owed: an offer of its own handled after this (on
    // another thread) would take its wait up again for a seat nobody holds any more.
    goneLocked(guest);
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
            missLocked(id, debt);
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
    identities_.forgetSeats();
    missed_.clear();
    missedMore_.clear();
}

UploadLedger::Settled UploadLedger::settle(Clock::time_point now, double silence, double rejoin) {
    Settled result;
    std::lock_guard lock(mutex_);
    std::set<QUuid> owing;
    std::set<std::string> done;
    for (auto& [id, debt] : debts_) {
        if (closed(debt.state)) continue;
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
        missLocked(id, debt);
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
    // Each guest once, by its debt: two guests of one name are two.
    std::set<std::string> named;
    const auto add = [&](const std::string& id, const std::string& name) {
        if (!named.insert(id).second) return;
        if (result.names.size() < kMaxMissed)
            result.names.push_back(name);
        else
            ++result.more;
    };
    std::lock_guard lock(mutex_);
    for (const Missed& entry : missed_)
        if (entry.folder == folder) add(entry.debt, entry.name);
    // One settled since the last count is not missing, whether or not that count has run.
    for (const auto& [id, debt] : debts_) {
        if (debt.waited && debt.folder == folder && !settledLocked(debt)) add(id, debt.name);
        if (debt.folder == folder && debt.state == State::nothingRecorded && !debt.followed &&
            result.nothing.size() < kMaxMissed)
            result.nothing.push_back(debt.name);
    }
    if (auto more = missedMore_.find(folder); more != missedMore_.end()) result.more += more->second;
    return result;
}

}  // namespace qev
