#pragma once

#include "PixelBuffer.h"

#include <cstddef>
#include <memory>
#include <mutex>

namespace qev {

// Recycles pixel buffers of one format, keyed by size. A buffer handed out returns to the
// pool when its last reference goes, so a steady stream of frames of one size allocates
// only as many buffers as are alive at once. Thread-safe; buffers may outlive the pool.
class PixelBufferPool {
public:
    explicit PixelBufferPool(PixelFormat format = PixelFormat::BGRA, size_t maxIdle = 6);
    ~PixelBufferPool();

    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    // A buffer of that size; its old contents are undefined. None when it cannot be made.
    PixelBufferRef acquire(int width, int height);

    PixelFormat format() const { return format_; }
    // Buffers this pool has allocated so far (reused ones are not counted again).
    size_t allocationCount() const;
    // Buffers waiting for reuse.
    size_t idleCount() const;
    // Drops every idle buffer.
    void flush();

private:
    struct Shared;
    PixelFormat format_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qev
