#include "CameraFrameConverter.h"

#include <libyuv.h>
#include <linux/videodev2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <vector>

namespace qev {

CameraFrameConverter::CameraFrameConverter() = default;

CameraFrameConverter::~CameraFrameConverter() {
    if (sws_) sws_freeContext(sws_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&jpeg_);
}

bool CameraFrameConverter::supports(uint32_t pixelFormat) {
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return true;
    default: return false;
    }
}

namespace {
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}
}  // namespace

PixelBufferRef CameraFrameConverter::output(int width, int height, std::string* error) {
    PixelBufferRef out = pool_.acquire(width, height);
    if (!out) fail(error, "out of memory");
    return out;
}

PixelBufferRef CameraFrameConverter::convert(uint32_t pixelFormat, int width, int height, const uint8_t* data,
                                             size_t size, int bytesPerLine, std::string* error) {
    if (width <= 0 || height <= 0 || !data) {
        fail(error, "empty frame");
        return nullptr;
    }
    if (pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG) {
        return decodeJpeg(width, height, data, size, error);
    }
    const size_t w = size_t(width), h = size_t(height);
    size_t stride = 0, needed = 0;
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        stride = bytesPerLine > 0 ? size_t(bytesPerLine) : w * 2;
        needed = stride * h;
        if (stride < w * 2) needed = SIZE_MAX;
        break;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
        stride = bytesPerLine > 0 ? size_t(bytesPerLine) : w;
        needed =
            stride * h + (pixelFormat == V4L2_PIX_FMT_NV12 ? stride * ((h + 1) / 2) : 2 * (stride / 2) * ((h + 1) / 2));
        if (stride < w) needed = SIZE_MAX;
        break;
    default: fail(error, "unsupported pixel format"); return nullptr;
    }
    if (size < needed) {
        fail(error, "short frame: " + std::to_string(size) + " of " + std::to_string(needed) + " bytes");
        return nullptr;
    }
    PixelBufferRef out = output(width, height, error);
    if (!out) return nullptr;
    uint8_t* dst = out->data();
    const int dstStride = out->bytesPerRow();
    const int s = int(stride);
    int rc = -1;
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV: rc = libyuv::YUY2ToARGB(data, s, dst, dstStride, width, height); break;
    case V4L2_PIX_FMT_UYVY: rc = libyuv::UYVYToARGB(data, s, dst, dstStride, width, height); break;
    case V4L2_PIX_FMT_NV12:
        rc = libyuv::NV12ToARGB(data, s, data + stride * h, s, dst, dstStride, width, height);
        break;
    case V4L2_PIX_FMT_YUV420: {
        const uint8_t* u = data + stride * h;
        const uint8_t* v = u + (stride / 2) * ((h + 1) / 2);
        rc = libyuv::I420ToARGB(data, s, u, s / 2, v, s / 2, dst, dstStride, width, height);
        break;
    }
    default: break;
    }
    if (rc != 0) {
        fail(error, "conversion failed");
        return nullptr;
    }
    return out;
}

PixelBufferRef CameraFrameConverter::decodeJpeg(int width, int height, const uint8_t* data, size_t size,
                                                std::string* error) {
    if (!jpeg_) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (!codec) {
            fail(error, "no Motion JPEG decoder");
            return nullptr;
        }
        jpeg_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!jpeg_ || !frame_ || !packet_ || avcodec_open2(jpeg_, codec, nullptr) < 0) {
            avcodec_free_context(&jpeg_);
            fail(error, "cannot open the Motion JPEG decoder");
            return nullptr;
        }
    }
    if (size == 0 || size > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
        fail(error, "empty frame");
        return nullptr;
    }
    // The decoder reads a little past the end; the driver's buffer has no such margin.
    if (av_new_packet(packet_, int(size)) < 0) {
        fail(error, "out of memory");
        return nullptr;
    }
    std::memcpy(packet_->data, data, size);
    int rc = avcodec_send_packet(jpeg_, packet_);
    av_packet_unref(packet_);
    if (rc >= 0) rc = avcodec_receive_frame(jpeg_, frame_);
    if (rc < 0) {
        // A corrupt frame must not leave the decoder waiting for more input.
        avcodec_flush_buffers(jpeg_);
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof text);
        fail(error, std::string("corrupt Motion JPEG frame: ") + text);
        return nullptr;
    }
    struct Unref {
        AVFrame* f;
        ~Unref() { av_frame_unref(f); }
    } unref{frame_};
    if (frame_->width != width || frame_->height != height) {
        fail(error, "Motion JPEG frame of " + std::to_string(frame_->width) + "x" + std::to_string(frame_->height) +
                        " in a " + std::to_string(width) + "x" + std::to_string(height) + " stream");
        return nullptr;
    }
    PixelBufferRef out = output(width, height, error);
    if (!out) return nullptr;
    uint8_t* dst = out->data();
    const int ds = out->bytesPerRow();
    uint8_t* const* p = frame_->data;
    const int* ls = frame_->linesize;
    int result = -1;
    switch (frame_->format) {
    case AV_PIX_FMT_YUVJ420P:
        result = libyuv::J420ToARGB(p[0], ls[0], p[1], ls[1], p[2], ls[2], dst, ds, width, height);
        break;
    case AV_PIX_FMT_YUVJ422P:
        result = libyuv::J422ToARGB(p[0], ls[0], p[1], ls[1], p[2], ls[2], dst, ds, width, height);
        break;
    case AV_PIX_FMT_YUVJ444P:
        result = libyuv::J444ToARGB(p[0], ls[0], p[1], ls[1], p[2], ls[2], dst, ds, width, height);
        break;
    case AV_PIX_FMT_GRAY8: result = libyuv::J400ToARGB(p[0], ls[0], dst, ds, width, height); break;
    default: {
        // Rarer layouts (4:1:1, 4:4:0, ...) go through swscale, full range in, sRGB out.
        sws_ = sws_getCachedContext(sws_, width, height, AVPixelFormat(frame_->format), width, height, AV_PIX_FMT_BGRA,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) break;
        const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(sws_, coeffs, 1, coeffs, 1, 0, 1 << 16, 1 << 16);
        uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
        int dstStrides[4] = {ds, 0, 0, 0};
        result = sws_scale(sws_, frame_->data, frame_->linesize, 0, height, dstPlanes, dstStrides) == height ? 0 : -1;
        break;
    }
    }
    if (result != 0) {
        fail(error, "cannot convert the Motion JPEG picture");
        return nullptr;
    }
    return out;
}

}  // namespace qev
