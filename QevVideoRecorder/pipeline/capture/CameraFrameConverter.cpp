#include "CameraFrameConverter.h"

#include <libyuv.h>
#include <linux/videodev2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// After <cstdio>: jpeglib.h uses FILE and size_t without including their headers.
#include <jpeglib.h>

namespace qev {

// libjpeg-turbo's decompressor. A fatal error calls error_exit, which must not return: it
// jumps back to the decode call with the message kept here. Warnings (damaged data the
// decoder gets past) are not printed.
struct CameraFrameConverter::Turbo {
    struct Errors {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
    };

    jpeg_decompress_struct info{};
    Errors errors{};

    enum class Result { decoded, wrongSize, failed };

    // Decodes into `dst` (BGRA rows of `stride` bytes) when the picture is width x height.
    // Only plain values live in this frame, since a fatal error jumps over it.
    Result decode(const uint8_t* data, size_t size, int width, int height, uint8_t* dst, int stride) {
        info.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = [](j_common_ptr common) {
            auto* e = reinterpret_cast<Errors*>(common->err);
            (*common->err->format_message)(common, e->message);
            std::longjmp(e->jump, 1);
        };
        errors.manager.output_message = [](j_common_ptr) {};
        // A new decompressor for every frame: one kept from frame to frame would decode a
        // frame without Huffman tables (as many cameras send them) with the previous frame's
        // instead of the standard ones. Setting one up costs little next to the decoding.
        jpeg_create_decompress(&info);
        if (setjmp(errors.jump)) {
            jpeg_destroy_decompress(&info);
            return Result::failed;
        }
        jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
        if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
            jpeg_destroy_decompress(&info);
            std::snprintf(errors.message, sizeof errors.message, "no picture in the frame");
            return Result::failed;
        }
        if (int(info.image_width) != width || int(info.image_height) != height) {
            std::snprintf(errors.message, sizeof errors.message, "%ux%u", info.image_width, info.image_height);
            jpeg_destroy_decompress(&info);
            return Result::wrongSize;
        }
        // The format the compositor takes, written by the decoder's own colour conversion.
        // Chroma is upsampled by repetition, as libyuv's converters for the other formats do.
        info.out_color_space = JCS_EXT_BGRA;
        info.do_fancy_upsampling = FALSE;
        info.dct_method = JDCT_ISLOW;
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            JSAMPROW rows[16];
            const JDIMENSION first = info.output_scanline;
            const JDIMENSION count = std::min<JDIMENSION>(16, info.output_height - first);
            for (JDIMENSION k = 0; k < count; ++k) rows[k] = dst + size_t(first + k) * size_t(stride);
            jpeg_read_scanlines(&info, rows, count);
        }
        // Whatever follows the last row (the end marker, padding) is of no interest.
        jpeg_destroy_decompress(&info);
        return Result::decoded;
    }
};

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
    if (size == 0 || size > size_t(INT32_MAX)) {
        fail(error, "empty frame");
        return nullptr;
    }
    PixelBufferRef out = output(width, height, error);
    if (!out) return nullptr;
    if (!turbo_) turbo_ = std::make_unique<Turbo>();
    switch (turbo_->decode(data, size, width, height, out->data(), out->bytesPerRow())) {
    case Turbo::Result::decoded: return out;
    case Turbo::Result::wrongSize:
        fail(error, std::string("Motion JPEG frame of ") + turbo_->errors.message + " in a " + std::to_string(width) +
                        "x" + std::to_string(height) + " stream");
        return nullptr;
    case Turbo::Result::failed: break;
    }
    // What libjpeg-turbo refuses (a damaged frame, a layout it does not convert), FFmpeg may
    // still read.
    PixelBufferRef lenient = decodeJpegWithFfmpeg(width, height, data, size, error);
    if (lenient) ++lenientDecodes_;
    return lenient;
}

PixelBufferRef CameraFrameConverter::decodeJpegWithFfmpeg(int width, int height, const uint8_t* data, size_t size,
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
