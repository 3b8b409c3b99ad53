#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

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

// Work run `pause` after the last poke(), or at the latest `ceiling` after the first poke() since
// it last ran or was cancelled: a debounce that a steady pace of pokes cannot put off for ever.
// Main thread.
class CappedDebounce {
public:
    CappedDebounce(std::shared_ptr<EditScheduler> scheduler, double pause, double ceiling, std::function<void()> work);
    ~CappedDebounce();
    CappedDebounce(const CappedDebounce&) = delete;
    CappedDebounce& operator=(const CappedDebounce&) = delete;

    void poke();
    void cancel();
    bool pending() const { return ceiling_.has_value(); }

private:
    void due();

    std::shared_ptr<EditScheduler> scheduler_;
    double pauseSeconds_;
    double ceilingSeconds_;
    std::function<void()> work_;
    std::optional<EditScheduler::Token> pause_;
    std::optional<EditScheduler::Token> ceiling_;
};

}  // namespace qev
