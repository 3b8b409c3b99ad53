#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace qev {

// Delayed one-shot work on the main thread, for the edit session's debounces (autosave after
// 0.4 s). Injected, so that tests run the debounces on a clock of their own.
class EditScheduler {
public:
    using Token = std::uint64_t;

    virtual ~EditScheduler() = default;
    // Runs `work` on the main thread `seconds` from now, unless cancelled first. Main thread.
    virtual Token after(double seconds, std::function<void()> work) = 0;
    // Drops pending work; an unknown or finished token is ignored. Main thread.
    virtual void cancel(Token token) = 0;
};

// The real one: Qt single-shot timers on the main thread's event loop.
class QtEditScheduler final : public EditScheduler {
public:
    QtEditScheduler();
    ~QtEditScheduler() override;
    Token after(double seconds, std::function<void()> work) override;
    void cancel(Token token) override;

private:
    Token next_ = 1;
    std::map<Token, std::unique_ptr<QTimer>> timers_;
};

}  // namespace qev
