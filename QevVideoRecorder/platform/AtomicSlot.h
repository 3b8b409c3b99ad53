#pragma once

#include <atomic>
#include <memory>

namespace qev {

// A reference that one thread replaces while others read it (the running recording, the
// call session, per-frame settings). A reader takes its own reference with load() and
// keeps using it even if the slot is replaced meanwhile.
template <typename T>
class AtomicSlot {
public:
    AtomicSlot() = default;
    explicit AtomicSlot(std::shared_ptr<T> initial) : ptr_(std::move(initial)) {}

    AtomicSlot(const AtomicSlot&) = delete;
    AtomicSlot& operator=(const AtomicSlot&) = delete;

    std::shared_ptr<T> load() const { return ptr_.load(std::memory_order_acquire); }
    void store(std::shared_ptr<T> value) { ptr_.store(std::move(value), std::memory_order_release); }
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        return ptr_.exchange(std::move(value), std::memory_order_acq_rel);
    }
    void reset() { store(nullptr); }
    explicit operator bool() const { return load() != nullptr; }

private:
    std::atomic<std::shared_ptr<T>> ptr_;
};

}  // namespace qev
