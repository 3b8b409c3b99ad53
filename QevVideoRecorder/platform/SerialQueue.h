#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qev {

// A labelled serial queue: one thread running one asio::io_context. Work submitted with
// async() runs in submission order, one task at a time; sockets and timers that belong
// to the queue live on io() so their handlers run on the same thread.
class SerialQueue {
public:
    using Task = std::function<void()>;

    // The thread is named after the label, cut to Linux's 15 characters ("qev.camera.samp").
    explicit SerialQueue(std::string label);
    // Lets the tasks already submitted run, then stops the thread. Timers still pending are dropped.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Runs `task` later on the queue; returns at once.
    void async(Task task);
    // Runs `task` on the queue and waits for it. Called from the queue itself, it runs inline
    // (a plain serial queue would deadlock there).
    void sync(const Task& task);
    // Runs `task` on the queue once `delay` has passed.
    void after(std::chrono::nanoseconds delay, Task task);
    void after(double seconds, Task task);

    // True when the calling thread is this queue's thread.
    bool isCurrent() const;
    // The queue the calling thread runs, or none.
    static SerialQueue* current();

    asio::io_context& io();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::string label_;
};

// A one-shot or repeating timer whose handler runs on a serial queue. Cancelling from
// any thread stops later firings; a firing already running completes. A timer must be
// destroyed before its queue (declare the queue first in the owning class).
class QueueTimer {
public:
    QueueTimer(SerialQueue& queue, std::function<void()> handler);
    ~QueueTimer();  // cancels

    QueueTimer(const QueueTimer&) = delete;
    QueueTimer& operator=(const QueueTimer&) = delete;

    // Fires first after `delay`, then every `interval` when it is positive. Rescheduling
    // replaces the previous schedule. `leeway` is slack the timer may take; it is only a
    // hint here (the firing is never earlier than the deadline).
    void schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval = std::chrono::nanoseconds::zero(),
                  std::chrono::nanoseconds leeway = std::chrono::nanoseconds::zero());
    void scheduleSeconds(double delay, double interval = 0, double leeway = 0);
    void cancel();
    bool isCancelled() const;
    // When the firing whose handler runs now was due (call it from the handler). A handler that
    // the queue gets to late reads the moment it stands for here, not the moment it ran.
    std::chrono::steady_clock::time_point due() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qev
