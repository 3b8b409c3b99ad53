/*
 * Runs delayed work on precise Qt single-shot timers, each owned in a map under its token, and
 * builds a capped debounce on any EditScheduler. cancel destroys a token's timer, so its timeout
 * never fires. CappedDebounce holds a pause token that each poke restarts and a ceiling token that
 * only the first poke sets; whichever fires first cancels both and runs the work.
 */
#include "EditScheduler.h"

#include <QTimer>

#include <cmath>
#include <utility>

namespace qev {

QtEditScheduler::QtEditScheduler() = default;
QtEditScheduler::~QtEditScheduler() = default;

EditScheduler::Token QtEditScheduler::after(double seconds, std::function<void()> work) {
    const Token token = next_++;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, [this, token, work = std::move(work)] {
        // The timer goes before the work runs: the work may schedule again.
        auto found = timers_.find(token);
        if (found == timers_.end()) return;
        std::unique_ptr<QTimer> done = std::move(found->second);
        timers_.erase(found);
        // deleteLater, because the timer is still emitting the signal that runs this lambda.
        done.release()->deleteLater();
        work();
    });
    // Rounded to whole milliseconds, negative delays clamped to 0: 0.4 s gives 400 ms.
    timer->start(int(std::lround(std::max(0.0, seconds) * 1000)));
    timers_.emplace(token, std::move(timer));
    return token;
}

void QtEditScheduler::cancel(Token token) { timers_.erase(token); }

CappedDebounce::CappedDebounce(std::shared_ptr<EditScheduler> scheduler, double pause, double ceiling,
                               std::function<void()> work)
    : scheduler_(std::move(scheduler)), pauseSeconds_(pause), ceilingSeconds_(ceiling), work_(std::move(work)) {}

CappedDebounce::~CappedDebounce() { cancel(); }

void CappedDebounce::poke() {
    // Each poke restarts the pause; the ceiling keeps counting from the first one.
    if (pause_) scheduler_->cancel(*pause_);
    pause_ = scheduler_->after(pauseSeconds_, [this] { due(); });
    // With a pause of 0.4 s and a ceiling of 2 s, pokes every 0.3 s still run the work 2 s after
    // the first.
    if (!ceiling_) ceiling_ = scheduler_->after(ceilingSeconds_, [this] { due(); });
}

void CappedDebounce::cancel() {
    if (pause_) scheduler_->cancel(*pause_);
    if (ceiling_) scheduler_->cancel(*ceiling_);
    pause_.reset();
    ceiling_.reset();
}

void CappedDebounce::due() {
    cancel();
    work_();
}

}  // namespace qev
