#include "CallVideoEncoder.h"

#include "H264Units.h"
#include "platform/HostClock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace qev {

namespace {
constexpr int kTimescale = 90'000;
}

CallVideoEncoder::Placement CallVideoEncoder::fit(int w, int h, int W, int H) {
    if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return {0, 0, 0, 0};
    const double s = std::min(double(W) / w, double(H) / h);
    const int dw = std::clamp(int(std::lround(w * s)), 1, W);
    const int dh = std::clamp(int(std::lround(h * s)), 1, H);
    return {(W - dw) / 2, (H - dh) / 2, dw, dh};
}

CallVideoEncoder::CallVideoEncoder(int width, int height, int bitrate, int fps)
    : width_(width), height_(height), queue_(std::make_unique<SerialQueue>("qev.call.encoder")) {
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || bitrate <= 0 || fps <= 0) return;
    // Opened on the encoder's own queue: threads the codec starts take the name of the thread
    // that opens it, so its work shows as the encoder's, not as the session owner's.
    queue_->sync([&] { open(bitrate, fps); });
}

void CallVideoEncoder::open(int bitrate, int fps) {
    const int width = width_;
    const int height = height_;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return;
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, kTimescale};
    c->framerate = AVRational{fps, 1};
    c->bit_rate = bitrate;
    // At most twice the average rate in any one-second window.
    const int64_t capBytesPerSecond = int64_t(bitrate / 8) * 2;
    c->rc_max_rate = capBytesPerSecond * 8;
    c->rc_buffer_size = int(std::min<int64_t>(capBytesPerSecond * 8, INT32_MAX));
    c->gop_size = 2 * fps;
    c->max_b_frames = 0;
    c->profile = FF_PROFILE_H264_MAIN;
    // One thread, the encoder's queue, and so one slice per picture. x264 would otherwise
    // start about one and a half threads per processor for every session, each picture
    // waiting for all of them: on a busy machine with the call's decoders beside it, that
    // wait, not the work, made the slow pictures.
    c->thread_count = 1;
    // The converter below writes BT.601 studio range; say so in the stream.
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_primaries = AVCOL_PRI_SMPTE170M;
    c->color_trc = AVCOL_TRC_SMPTE170M;
    c->color_range = AVCOL_RANGE_MPEG;
    // No global header: x264 then repeats SPS and PPS in front of every key frame, where
    // they are taken out and handed on separately.
    av_opt_set(c->priv_data, "preset", "superfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "main", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    av_opt_set(c->priv_data, "x264-params", "aud=0:repeat-headers=1", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return;
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (frame_) {
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        if (av_frame_get_buffer(frame_, 64) < 0) av_frame_free(&frame_);
    }
    canvas_ = PixelBuffer::create(PixelFormat::BGRA, width, height);
    if (!packet_ || !frame_ || !canvas_) {
        avcodec_free_context(&c);
        return;
    }
    context_ = c;
}

CallVideoEncoder::~CallVideoEncoder() {
    closing_ = true;
    queue_.reset();
    if (context_) avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

void CallVideoEncoder::requestKeyFrame() { lastKeyRequest_.store(clock()); }

void CallVideoEncoder::encode(PixelBufferRef pixels, double time) {
    if (!context_ || !pixels || pixels->format() != PixelFormat::BGRA) return;
    const double elapsed = clock() - lastKeyRequest_.load();
    bool forceKey = false;
    if (elapsed < kKeyRequestLifetime || !sentParameterSets_.load()) {
        forceKey = true;
        lastKeyRequest_.store(kDistantPast);
    }
    bool post = false;
    {
        std::lock_guard lock(waitingMutex_);
        if (waiting_) {
            // The waiting frame is stale now: this one goes instead, with its key request.
            forceKey = forceKey || waiting_->forceKey;
            dropped_.fetch_add(1);
        } else {
            post = true;
        }
        waiting_ = Waiting{std::move(pixels), time, forceKey};
    }
    if (post) queue_->async([this] { encodeNext(); });
}

void CallVideoEncoder::encodeNext() {
    std::optional<Waiting> next;
    {
        std::lock_guard lock(waitingMutex_);
        next.swap(waiting_);
    }
    if (next && !closing_) encodeOnQueue(next->pixels, next->time, next->forceKey);
}

void CallVideoEncoder::encodeOnQueue(const PixelBufferRef& pixels, double time, bool forceKey) {
    AVFrame* frame = frame_;
    // Premultiplied pixels over opaque black are the colour channels themselves, so the
    // alpha channel is simply ignored by the conversion.
    const Placement p = fit(pixels->width(), pixels->height(), width_, height_);
    if (p.width <= 0 || p.height <= 0) return;
    if (av_frame_make_writable(frame) < 0) return;
    // A picture of the encoded size (the programme's usual case) is converted straight from
    // the caller's pixels; only a picture to be scaled or barred goes through the canvas.
    const PixelBuffer* source = pixels.get();
    if (pixels->width() != width_ || pixels->height() != height_) {
        if (p.width != width_ || p.height != height_) {
            libyuv::ARGBRect(canvas_->data(), canvas_->bytesPerRow(), 0, 0, width_, height_, 0xff000000u);
        }
        uint8_t* dst = canvas_->data() + size_t(p.y) * canvas_->bytesPerRow() + size_t(p.x) * 4;
        libyuv::ARGBScale(pixels->data(), pixels->bytesPerRow(), pixels->width(), pixels->height(), dst,
                          canvas_->bytesPerRow(), p.width, p.height, libyuv::kFilterBilinear);
        source = canvas_.get();
    }
    libyuv::ARGBToI420(source->data(), source->bytesPerRow(), frame->data[0], frame->linesize[0], frame->data[1],
                       frame->linesize[1], frame->data[2], frame->linesize[2], width_, height_);

    // x264 needs strictly increasing stamps; the caller's time travels beside them.
    int64_t pts = std::llround(time * kTimescale);
    if (lastPts_ != std::numeric_limits<int64_t>::min() && pts <= lastPts_) pts = lastPts_ + 1;
    lastPts_ = pts;
    frame->pts = pts;
    frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    times_[pts] = time;
    if (avcodec_send_frame(context_, frame) < 0) {
        times_.erase(pts);
        return;
    }
    while (avcodec_receive_packet(context_, packet_) == 0) {
        auto it = times_.find(packet_->pts);
        double t = it != times_.end() ? it->second : time;
        if (it != times_.end()) times_.erase(times_.begin(), std::next(it));
        emit(packet_, t);
        av_packet_unref(packet_);
    }
}

void CallVideoEncoder::emit(AVPacket* packet, double time) {
    if (!packet->data || packet->size <= 0) return;
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    std::span<const uint8_t> sps, pps;
    std::vector<uint8_t> frame;
    frame.reserve(size_t(packet->size) + 16);
    for (auto nal : h264::splitAnnexB({packet->data, size_t(packet->size)})) {
        switch (h264::nalType(nal)) {
        case h264::kSps:
            if (sps.empty()) sps = nal;
            break;
        case h264::kPps:
            if (pps.empty()) pps = nal;
            break;
        case h264::kAccessUnitDelimiter: break;
        default: h264::appendLengthPrefixed(frame, nal);
        }
    }
    if (frame.empty()) return;
    if (key && !sps.empty() && !pps.empty()) {
        if (onParameterSets) {
            onParameterSets(width_, height_, std::vector<uint8_t>(sps.begin(), sps.end()),
                            std::vector<uint8_t>(pps.begin(), pps.end()));
        }
        sentParameterSets_.store(true);
    }
    if (onFrame) onFrame(std::move(frame), MediaHeader{time, key ? MediaHeader::kKeyFrame : uint8_t(0)});
}

}  // namespace qev
