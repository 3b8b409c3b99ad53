#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qev {

// What an owner's handlers pass through when other threads call them: a handler that got in
// finishes before close() returns, and none gets in after it. A flag checked on entry is not
// enough: a thread that read it just before the owner went on would then use the owner while
// it ends what the handler touches, or after it is gone.
//
// Threads: enter() and isOpen() from any thread; close() from any thread but never from inside
// a pass of the same gate (it would wait for itself).
class CallbackGate {
public:
    // Held while a handler runs; false when the gate was closed before it came.
    class Pass {
    public:
        explicit Pass(CallbackGate& gate) : gate_(gate.enter() ? &gate : nullptr) {}
        ~Pass() {
            if (gate_) gate_->leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        CallbackGate* gate_;
    };

    CallbackGate() = default;
    CallbackGate(const CallbackGate&) = delete;
    CallbackGate& operator=(const CallbackGate&) = delete;

    // For handlers on the thread that closes the gate, which never overlap close().
    bool isOpen() const;
    // Shuts the gate and waits for the passes under way to end.
    void close();
    // Whether a close() waits for the passes under way now.
    bool closerWaiting() const;
    // Passes under way.
    int64_t inside() const;

private:
    bool enter();
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable left_;
    bool closed_ = false;  // under mutex_
    int64_t inside_ = 0;   // under mutex_
    int64_t waiting_ = 0;  // closers waiting; under mutex_
};

}  // namespace qev
