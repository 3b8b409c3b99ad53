#include "DisplayLayer.h"

#include "MainQueue.h"
#include "ThreadCheck.h"

#include <vector>

namespace qev {

std::shared_ptr<DisplayLayer> DisplayLayer::create() {
    return std::shared_ptr<DisplayLayer>(new DisplayLayer());
}

void DisplayLayer::enqueue(VideoSampleRef sample) {
    if (!sample) return;
    latest_.store(std::move(sample));
    enqueued_.fetch_add(1, std::memory_order_relaxed);
    notify();
}

void DisplayLayer::flush() {
    latest_.reset();
    notify();
}

void DisplayLayer::notify() {
    // One note in flight at a time: later pictures ride on the note already posted.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    std::weak_ptr<DisplayLayer> weak = weak_from_this();
    onMain([weak] {
        if (auto self = weak.lock()) self->deliver();
    });
}

void DisplayLayer::deliver() {
    QEV_ASSERT_MAIN_THREAD();
    // Cleared before the listeners read the picture, so one stored meanwhile posts anew.
    pending_.store(false, std::memory_order_release);
    notifications_.fetch_add(1, std::memory_order_relaxed);
    std::vector<std::function<void()>> listeners;
    listeners.reserve(listeners_.size());
    for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
    for (const auto& listener : listeners) listener();
}

int DisplayLayer::addListener(std::function<void()> listener) {
    QEV_ASSERT_MAIN_THREAD();
    int token = nextToken_++;
    listeners_.emplace(token, std::move(listener));
    return token;
}

void DisplayLayer::removeListener(int token) {
    QEV_ASSERT_MAIN_THREAD();
    listeners_.erase(token);
}

}  // namespace qev
