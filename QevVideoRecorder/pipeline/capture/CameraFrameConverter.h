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
// Motion JPEG is decoded by libjpeg-turbo straight into the BGRA buffer; a picture it refuses
// gets a second try with FFmpeg's more lenient decoder.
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

    // Motion JPEG frames libjpeg-turbo refused and FFmpeg's decoder read.
    int lenientDecodes() const { return lenientDecodes_; }

private:
    PixelBufferRef output(int width, int height, std::string* error);
    PixelBufferRef decodeJpeg(int width, int height, const uint8_t* data, size_t size, std::string* error);
    PixelBufferRef decodeJpegWithFfmpeg(int width, int height, const uint8_t* data, size_t size, std::string* error);

    struct Turbo;  // libjpeg-turbo's decompressor, kept from frame to frame
    std::unique_ptr<Turbo> turbo_;
    int lenientDecodes_ = 0;
    PixelBufferPool pool_{PixelFormat::BGRA};
    AVCodecContext* jpeg_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
};

}  // namespace qev
