#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace qev {

// Counts files that are still closing. Whoever starts closing a file enters the group and
// leaves it when the file is closed; the waiters run once the count falls back to zero.
// Thread-safe: files close on their own encoder threads.
class FinishGroup {
public:
    void enter();
    void leave();
    // Runs `fn` as soon as nothing is inside the group: at once on the calling thread when it is
    // empty now, otherwise on the thread of the last leave().
    void notify(std::function<void()> fn);

private:
    std::mutex mutex_;
    int count_ = 0;
    std::vector<std::function<void()>> waiters_;
};

}  // namespace qev
