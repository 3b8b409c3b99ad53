#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qev::raster {

// A small pool that splits heavy pixel work into bands and joins before returning, so the
// calling queue stays serial. The caller's thread works on one band itself; a pool of one
// worker runs everything inline. One parallel call at a time (calls from several threads are
// serialised).
class WorkerPool {
public:
    explicit WorkerPool(int workers = 2);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int workerCount() const { return int(threads_.size()) + 1; }

    // Calls fn(begin, end) for consecutive bands covering [0, count), at least `grain` items
    // a band (except the last); returns when every band is done.
    void parallelFor(int count, const std::function<void(int, int)>& fn, int grain = 16);

private:
    void run(int index);

    std::vector<std::thread> threads_;
    std::mutex callMutex_;  // one parallel call at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int, int)>* job_ = nullptr;
    int bands_ = 0;
    int count_ = 0;
    int nextBand_ = 0;
    int pending_ = 0;
    unsigned generation_ = 0;
    bool stopping_ = false;
};

// Runs fn over [0, count) on the pool, or inline when there is none.
void parallelFor(WorkerPool* pool, int count, const std::function<void(int, int)>& fn, int grain = 16);

}  // namespace qev::raster
