#include "PixelBuffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace qev {

const char* toString(PixelFormat format) {
    switch (format) {
    case PixelFormat::BGRA: return "BGRA";
    case PixelFormat::NV12: return "NV12";
    case PixelFormat::Gray8: return "Gray8";
    }
    return "?";
}

namespace {
size_t alignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }
constexpr int kMaxDimension = 16384;
// Pictures this big get pages of their own, given back to the system when they are freed. From
// the heap, the allocator keeps big blocks freed on many threads inside each thread's heap for
// the life of the process, so a call or a recording would keep its peak after it ended. The
// paths that make a picture every frame take theirs from pools.
constexpr size_t kOwnPagesBytes = size_t(1) << 20;
}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
    if (format == PixelFormat::NV12 && (width % 2 || height % 2)) return nullptr;
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    size_t total = 0;
    size_t offsets[2] = {0, 0};
    for (int p = 0; p < buffer->planeCount(); ++p) {
        int bytesPerSample = format == PixelFormat::BGRA ? 4 : (format == PixelFormat::NV12 && p == 1 ? 2 : 1);
        buffer->stride_[p] = int(alignUp(size_t(buffer->planeWidth(p)) * bytesPerSample, kRowAlignment));
        offsets[p] = total;
        total += alignUp(buffer->planeSize(p), kRowAlignment);
    }
    if (total >= kOwnPagesBytes) {
        void* pages = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return nullptr;
        buffer->storage_ = static_cast<uint8_t*>(pages);
        buffer->mappedBytes_ = total;
    } else {
        buffer->storage_ = static_cast<uint8_t*>(std::aligned_alloc(kRowAlignment, total));
    }
    if (!buffer->storage_) return nullptr;
    for (int p = 0; p < buffer->planeCount(); ++p) buffer->planes_[p] = buffer->storage_ + offsets[p];
    return buffer;
}

PixelBuffer::~PixelBuffer() {
    if (mappedBytes_) {
        munmap(storage_, mappedBytes_);
    } else {
        std::free(storage_);
    }
}

int PixelBuffer::planeWidth(int plane) const { return plane == 0 ? width_ : width_ / 2; }

int PixelBuffer::planeHeight(int plane) const { return plane == 0 ? height_ : height_ / 2; }

void PixelBuffer::clear() {
    for (int p = 0; p < planeCount(); ++p) std::memset(planes_[p], 0, planeSize(p));
}

bool PixelBuffer::copyPixelsFrom(const PixelBuffer& other) {
    if (other.format_ != format_ || other.width_ != width_ || other.height_ != height_) return false;
    for (int p = 0; p < planeCount(); ++p) std::memcpy(planes_[p], other.planes_[p], planeSize(p));
    return true;
}

}  // namespace qev
