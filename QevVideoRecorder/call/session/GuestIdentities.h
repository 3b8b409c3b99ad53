#pragma once

#include <QUuid>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qev {

// Who a host's guests are, whatever link they come on: each seat is given a secret of its own
// with its welcome (its guest key), which the guest keeps and proves on every later link as it
// proves an upload key. A seat that proves an earlier seat's guest key (or the upload key of a
// take given to an earlier seat) is that same guest: the grants made to any of its identities
// are its own. The key of every identity a grant names is kept with the grant in its take's
// record, so the guest is known again after the host's restart too.
//
// Bounded: at most kMaxIdentities beside those a held grant names, the least recently given
// or proven going first; at most kMaxPerSeat identities a seat.
//
// Threads: none of its own; the ledger (UploadLedger) uses it under its lock.
class GuestIdentities {
public:
    static constexpr size_t kMaxIdentities = 1024;
    static constexpr size_t kMaxPerSeat = 64;

    // A new identity for `seat`, its own from now on: its key, empty when no random bytes could
    // be had (the seat then goes by none, and is known by its upload keys only).
    std::vector<uint8_t> give(const QUuid& seat);
    // The identity of `key` (read back from a take's record) is known: its id; empty for a key
    // that is not one.
    std::string learn(const std::vector<uint8_t>& key);
    // The key of the identity `id`; none when it is not known.
    const std::vector<uint8_t>* key(const std::string& id) const;
    // `seat` proved it is the guest of the identity `id`: by its guest key (`byGuestKey`), or by
    // the upload key of a take given to it. Its first earlier identity is the one its later
    // grants name.
    void join(const QUuid& seat, const std::string& id, bool byGuestKey);
    // The identity `seat`'s grants name; empty when it has none.
    std::string of(const QUuid& seat) const;
    // Whether `seat` is the guest of the identity `id`.
    bool is(const QUuid& seat, const std::string& id) const;
    // Whether `seat` proved a guest key: a guest that keeps them, and says what it records.
    bool provedGuestKey(const QUuid& seat) const;
    // Whether the seats `a` and `b` are one guest: they share an identity.
    bool same(const QUuid& a, const QUuid& b) const;
    void forgetSeat(const QUuid& seat);
    void forgetSeats();
    // Whether more identities are known than kMaxIdentities.
    bool full() const { return table_.size() > kMaxIdentities; }
    // Lets the least recently given or proven identities go, none of `named` (those the held
    // grants name), until kMaxIdentities are left or only named ones are.
    void bound(const std::set<std::string>& named);
    size_t size() const { return table_.size(); }

private:
    struct Identity {
        std::vector<uint8_t> key;
        uint64_t used = 0;  // when it was last given or proven
    };
    std::map<std::string, Identity> table_;
    struct Seat {
        std::string own;      // the identity given with its welcome
        std::string primary;  // the one its grants name: its first earlier one, else its own
        std::set<std::string> all;
        bool provedGuestKey = false;
    };
    std::map<QUuid, Seat> seats_;
    uint64_t clock_ = 0;
};

}  // namespace qev
