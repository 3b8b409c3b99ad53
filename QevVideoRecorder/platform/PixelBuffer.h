#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qev {

enum class PixelFormat {
    BGRA,   // 32-bit B,G,R,A in memory order, premultiplied alpha, sRGB
    NV12,   // 8-bit luma plane + interleaved CbCr plane at half resolution (video range)
    Gray8,  // one 8-bit channel: masks
};

const char* toString(PixelFormat format);

// A picture in memory with rows aligned to 64 bytes. Shared by reference: the producer
// fills it before handing it on, consumers only read it.
class PixelBuffer {
public:
    static constexpr int kRowAlignment = 64;

    // None when the size is not positive or too large to allocate. NV12 needs even sizes.
    static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int planeCount() const { return format_ == PixelFormat::NV12 ? 2 : 1; }
    int planeWidth(int plane) const;  // in samples of that plane (an NV12 chroma sample is a CbCr pair)
    int planeHeight(int plane) const;
    int bytesPerRow(int plane = 0) const { return stride_[plane]; }
    uint8_t* data(int plane = 0) { return planes_[plane]; }
    const uint8_t* data(int plane = 0) const { return planes_[plane]; }
    size_t planeSize(int plane) const { return size_t(stride_[plane]) * size_t(planeHeight(plane)); }

    // Every byte zero: transparent black for BGRA.
    void clear();
    // Copies the pixels of a buffer of the same format and size.
    bool copyPixelsFrom(const PixelBuffer& other);

private:
    PixelBuffer() = default;
    PixelFormat format_ = PixelFormat::BGRA;
    int width_ = 0;
    int height_ = 0;
    int stride_[2] = {0, 0};
    uint8_t* planes_[2] = {nullptr, nullptr};
    uint8_t* storage_ = nullptr;
    size_t mappedBytes_ = 0;  // storage_ is its own mapping of this many bytes (0: from the heap)
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace qev
