#include "PixelBufferPool.h"

#include <deque>

namespace qev {

struct PixelBufferPool::Shared {
    std::mutex mutex;
    // Idle buffers, oldest first. The owning references keep them alive while idle.
    std::deque<PixelBufferRef> idle;
    size_t maxIdle = 6;
    size_t allocations = 0;
};

PixelBufferPool::PixelBufferPool(PixelFormat format, size_t maxIdle)
    : format_(format), shared_(std::make_shared<Shared>()) {
    shared_->maxIdle = maxIdle;
}

PixelBufferPool::~PixelBufferPool() = default;

PixelBufferRef PixelBufferPool::acquire(int width, int height) {
    PixelBufferRef owned;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto it = shared_->idle.begin(); it != shared_->idle.end(); ++it) {
            if ((*it)->width() == width && (*it)->height() == height) {
                owned = std::move(*it);
                shared_->idle.erase(it);
                break;
            }
        }
    }
    if (!owned) {
        owned = PixelBuffer::create(format_, width, height);
        if (!owned) return nullptr;
        std::lock_guard lock(shared_->mutex);
        ++shared_->allocations;
    }
    // The handed-out reference shares nothing with `owned`'s count: when the last user
    // drops it, the deleter puts the owning reference back on the idle list.
    std::weak_ptr<Shared> weakShared = shared_;
    PixelBuffer* raw = owned.get();
    return PixelBufferRef(raw, [weakShared, owned](PixelBuffer*) mutable {
        auto shared = weakShared.lock();
        if (!shared) return;  // pool gone: `owned` frees the buffer with this deleter
        std::lock_guard lock(shared->mutex);
        shared->idle.push_back(std::move(owned));
        while (shared->idle.size() > shared->maxIdle) shared->idle.pop_front();
    });
}

size_t PixelBufferPool::allocationCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->allocations;
}

size_t PixelBufferPool::idleCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->idle.size();
}

void PixelBufferPool::flush() {
    std::deque<PixelBufferRef> drop;
    std::lock_guard lock(shared_->mutex);
    drop.swap(shared_->idle);
}

}  // namespace qev
