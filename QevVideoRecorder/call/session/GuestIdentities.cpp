// Who a host's guests are: the guest keys given with each welcome, the seats that proved them,
// and the bound of the table.

#include "call/session/GuestIdentities.h"

#include "call/session/RecordingUpload.h"

#include <algorithm>

namespace qev {

std::vector<uint8_t> GuestIdentities::give(const QUuid& seat) {
    std::vector<uint8_t> key = upload::newKey();
    if (key.size() != upload::kKeyBytes) return {};
    const std::string id = upload::keyID(key);
    table_[id] = Identity{key, ++clock_};
    Seat& entry = seats_[seat];
    entry.own = id;
    if (entry.primary.empty()) entry.primary = id;
    entry.all.insert(id);
    return key;
}

std::string GuestIdentities::learn(const std::vector<uint8_t>& key) {
    if (key.size() != upload::kKeyBytes) return {};
    const std::string id = upload::keyID(key);
    auto [it, fresh] = table_.try_emplace(id, Identity{key, 0});
    if (fresh) it->second.used = ++clock_;
    return id;
}

const std::vector<uint8_t>* GuestIdentities::key(const std::string& id) const {
    auto it = table_.find(id);
    return it != table_.end() ? &it->second.key : nullptr;
}

void GuestIdentities::join(const QUuid& seat, const std::string& id, bool byGuestKey) {
    if (id.empty() || !table_.contains(id)) return;
    table_[id].used = ++clock_;
    Seat& entry = seats_[seat];
    entry.provedGuestKey = entry.provedGuestKey || byGuestKey;
    if (entry.all.size() >= kMaxPerSeat && !entry.all.contains(id)) return;
    entry.all.insert(id);
    // The guest was here before: what it is given from now on goes under the identity it had
    // then, which it proves on every later link, whichever seat's key it still keeps.
    if (id != entry.own && (entry.primary.empty() || entry.primary == entry.own)) entry.primary = id;
}

std::string GuestIdentities::of(const QUuid& seat) const {
    auto it = seats_.find(seat);
    return it != seats_.end() && table_.contains(it->second.primary) ? it->second.primary : std::string();
}

bool GuestIdentities::is(const QUuid& seat, const std::string& id) const {
    auto it = seats_.find(seat);
    return !id.empty() && it != seats_.end() && it->second.all.contains(id);
}

bool GuestIdentities::provedGuestKey(const QUuid& seat) const {
    auto it = seats_.find(seat);
    return it != seats_.end() && it->second.provedGuestKey;
}

bool GuestIdentities::same(const QUuid& a, const QUuid& b) const {
    auto first = seats_.find(a), second = seats_.find(b);
    if (first == seats_.end() || second == seats_.end()) return false;
    return std::any_of(first->second.all.begin(), first->second.all.end(),
                       [&](const std::string& id) { return second->second.all.contains(id); });
}

void GuestIdentities::forgetSeat(const QUuid& seat) { seats_.erase(seat); }

void GuestIdentities::forgetSeats() { seats_.clear(); }

void GuestIdentities::bound(const std::set<std::string>& named) {
    if (table_.size() <= kMaxIdentities) return;
    std::vector<std::pair<uint64_t, std::string>> idle;
    for (const auto& [id, identity] : table_)
        if (!named.contains(id)) idle.emplace_back(identity.used, id);
    std::sort(idle.begin(), idle.end());
    // Room for a few more at once, so that a full table is not sorted for each welcome.
    const size_t room = std::min(idle.size(), table_.size() - kMaxIdentities + kMaxIdentities / 64);
    for (size_t i = 0; i < room; ++i) table_.erase(idle[i].second);
}

}  // namespace qev
