#pragma once

#include "platform/PixelBuffer.h"
#include "platform/PixelBufferPool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace qev {

// Turns the frames a camera delivers (YUYV, UYVY, NV12, I420, Motion JPEG; V4L2 fourccs)
// into opaque BGRA pixel buffers from a pool. One converter per stream: not thread-safe.
class CameraFrameConverter {
public:
    CameraFrameConverter();
    ~CameraFrameConverter();
    CameraFrameConverter(const CameraFrameConverter&) = delete;
    CameraFrameConverter& operator=(const CameraFrameConverter&) = delete;

    // Whether frames of this V4L2 pixel format can be converted.
    static bool supports(uint32_t pixelFormat);

    // `bytesPerLine` is the first plane's row length (0: packed). None with `error` filled
    // when the frame is short, corrupt or of an unknown format.
    PixelBufferRef convert(uint32_t pixelFormat, int width, int height, const uint8_t* data, size_t size,
                           int bytesPerLine, std::string* error = nullptr);

private:
    PixelBufferRef output(int width, int height, std::string* error);
    PixelBufferRef decodeJpeg(int width, int height, const uint8_t* data, size_t size, std::string* error);

    PixelBufferPool pool_{PixelFormat::BGRA};
    AVCodecContext* jpeg_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
};

}  // namespace qev
