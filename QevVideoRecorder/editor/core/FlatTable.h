#pragma once

#include "EditJson.h"

#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qev {

// A hash table in one array, for the many keys of a long transcript looked up once per edit: a
// node-based set or map allocated a node for each of hundreds of thousands of identifiers, and a
// search tree walked some twenty nodes for each lookup. Open addressing, linear probing, kept at
// most three quarters full; entries are only added, never taken out.
template <typename Key, typename Value, typename Hash>
class FlatTable {
public:
    explicit FlatTable(std::size_t expected = 0) { reserve(expected); }

    void reserve(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity * 3 < expected * 4) capacity *= 2;
        if (capacity > slots_.size()) rehash(capacity);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The value of `key`, added (value-initialized) when it is not there; and whether it was added.
    std::pair<Value*, bool> insert(const Key& key) {
        if ((size_ + 1) * 4 > slots_.size() * 3) rehash(slots_.size() * 2);
        for (std::size_t at = Hash{}(key) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[at];
            if (!slot.used) {
                slot.used = true;
                slot.key = key;
                ++size_;
                return {&slot.value, true};
            }
            if (slot.key == key) return {&slot.value, false};
        }
    }

    Value* find(const Key& key) { return const_cast<Value*>(static_cast<const FlatTable*>(this)->find(key)); }
    const Value* find(const Key& key) const {
        for (std::size_t at = Hash{}(key) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (!slot.used) return nullptr;
            if (slot.key == key) return &slot.value;
        }
    }

    bool contains(const Key& key) const { return find(key) != nullptr; }

private:
    struct Slot {
        Key key{};
        Value value{};
        bool used = false;
    };

    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        size_ = 0;
        for (Slot& slot : old)
            if (slot.used) *insert(slot.key).first = std::move(slot.value);
    }

    std::vector<Slot> slots_ = std::vector<Slot>(16);
    std::size_t size_ = 0;
};

// Mixes both halves of an identifier: identifiers read from a project need not be random.
struct WordIDHash {
    std::size_t operator()(const QUuid& id) const noexcept {
        std::uint64_t high = (std::uint64_t(id.data1) << 32) | (std::uint64_t(id.data2) << 16) | id.data3, low = 0;
        for (const unsigned char byte : id.data4) low = (low << 8) | byte;
        std::uint64_t h = (high ^ (low * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 29;
        return std::size_t(h);
    }
};

struct Nothing {};

using WordIDTable = FlatTable<QUuid, Nothing, WordIDHash>;

// Whether an identifier is in a mark set, for lookups so many that a table of the set pays for
// itself (every word of a long stretch asked for); the set itself asked else.
class WordIDLookup {
public:
    WordIDLookup(const WordIDSet& set, std::size_t lookups) : set_(set) {
        if (lookups < 4096 || set.size() < 64) return;
        table_.reserve(set.size());
        for (const QUuid& id : set) table_.insert(id);
        tabled_ = true;
    }
    bool contains(const QUuid& id) const { return tabled_ ? table_.contains(id) : set_.count(id) > 0; }

private:
    const WordIDSet& set_;
    WordIDTable table_{0};
    bool tabled_ = false;
};

}  // namespace qev
