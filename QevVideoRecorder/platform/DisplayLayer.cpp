/*
 * enqueue() stores the picture in an atomic slot and runs the frame handler, and flush() empties
 * the slot; both then call notify(), which posts at most one note to the main thread, where
 * deliver() calls every listener. The posted task holds only a weak reference to Notes, so a note
 * arriving after the layer is gone does nothing.
 */
#include "DisplayLayer.h"

#include "MainQueue.h"
#include "ThreadCheck.h"

#include <vector>

namespace qev {

struct DisplayLayer::Notes {
    std::atomic<bool> pending{false};
    std::atomic<uint64_t> delivered{0};
    // Main thread only.
    std::map<int, std::function<void()>> listeners;
    int nextToken = 1;

    void deliver() {
        QEV_ASSERT_MAIN_THREAD();
        // Cleared before the listeners read the picture, so one stored meanwhile posts anew.
        pending.store(false, std::memory_order_release);
        delivered.fetch_add(1, std::memory_order_relaxed);
        // Listeners are copied first, so one that adds or removes a listener during the call does
        // not disturb the map being walked.
        std::vector<std::function<void()>> batch;
        batch.reserve(listeners.size());
        for (const auto& [token, listener] : listeners) batch.push_back(listener);
        for (const auto& listener : batch) listener();
    }
};

DisplayLayer::DisplayLayer() : notes_(std::make_shared<Notes>()) {}

DisplayLayer::~DisplayLayer() = default;

void DisplayLayer::enqueue(VideoSampleRef sample) {
    if (!sample) return;
    latest_.store(std::move(sample));
    enqueued_.fetch_add(1, std::memory_order_relaxed);
    if (auto handler = onFrame_.load()) (*handler)();
    notify();
}

void DisplayLayer::flush() {
    latest_.reset();
    failed_.store(false);
    flushes_.fetch_add(1, std::memory_order_relaxed);
    notify();
}

void DisplayLayer::setOnFrame(std::function<void()> handler) {
    // An empty function stores null, so enqueue() skips the call.
    onFrame_.store(handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr);
}

void DisplayLayer::notify() {
    // One note in flight at a time: later pictures ride on the note already posted.
    if (notes_->pending.exchange(true, std::memory_order_acq_rel)) return;
    std::weak_ptr<Notes> weak = notes_;
    onMain([weak] {
        if (auto notes = weak.lock()) notes->deliver();
    });
}

uint64_t DisplayLayer::notificationCount() const { return notes_->delivered.load(std::memory_order_relaxed); }

int DisplayLayer::addListener(std::function<void()> listener) {
    QEV_ASSERT_MAIN_THREAD();
    int token = notes_->nextToken++;
    notes_->listeners.emplace(token, std::move(listener));
    return token;
}

void DisplayLayer::removeListener(int token) {
    QEV_ASSERT_MAIN_THREAD();
    notes_->listeners.erase(token);
}

}  // namespace qev
