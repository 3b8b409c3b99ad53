/*
 * A mutex guards the closed flag and the count of passes inside; close() sets the flag before
 * waiting, so no enter() succeeds meanwhile, and the last leave() wakes it.
 */
#include "CallbackGate.h"

namespace qev {

bool CallbackGate::isOpen() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

bool CallbackGate::closerWaiting() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

int64_t CallbackGate::inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
}

bool CallbackGate::enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
}

void CallbackGate::leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) left_.notify_all();
}

void CallbackGate::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    if (inside_ == 0) return;
    // With no pass inside, close() returns before this, so closerWaiting() stays false.
    ++waiting_;
    left_.wait(lock, [this] { return inside_ == 0; });
    --waiting_;
}

}  // namespace qev
