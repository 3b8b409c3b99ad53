/*
 * Turns a peer's H.264 frames into BGRA pictures with libavcodec, libyuv and libswscale. Parameter
 * sets become an avcC record that opens a fresh single-threaded h264 decoder. Each frame is copied
 * into a packet stamped with a running pts, and that pts's header timestamp is kept in a 32-slot
 * ring, so a decoded picture can be matched back to its time before conversion. Submitted work
 * goes into a mutex-guarded deque that one posted drain empties in order on the decoder's queue.
 * stop() drops the waiting work, destroys the queue and then frees the codec objects.
 */
#include "CallVideoDecoder.h"

#include "H264Units.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>

namespace qev {

namespace {

// An avcC decoder configuration record with 4-byte lengths, the form the h264 decoder
// takes as extradata for length-prefixed frames. Empty when the sets cannot form one.
std::vector<uint8_t> makeAvcC(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
    // The avcC length fields are two bytes, so larger sets cannot be written. The SPS dimensions
    // are checked against the same limits toBGRA applies, so an oversized stream is refused before
    // any decoder opens.
    if (sps.size() > 0xffff || pps.size() > 0xffff || !h264::checkPps(pps)) return {};
    auto info = h264::parseSps(sps);
    if (!info || info->width > CallVideoDecoder::kMaxDimension || info->height > CallVideoDecoder::kMaxDimension ||
        int64_t(info->width) * info->height > CallVideoDecoder::kMaxPixels) {
        return {};
    }
    std::vector<uint8_t> out;
    out.reserve(11 + sps.size() + pps.size());
    out.push_back(1);       // configurationVersion
    out.push_back(sps[1]);  // profile
    out.push_back(sps[2]);  // compatibility
    out.push_back(sps[3]);  // level
    out.push_back(0xff);    // 6 reserved bits, lengthSizeMinusOne = 3
    out.push_back(0xe1);    // 3 reserved bits, one SPS
    // Big-endian 16-bit length: a 300-byte SPS is written as 0x01 0x2c.
    out.push_back(uint8_t(sps.size() >> 8));
    out.push_back(uint8_t(sps.size()));
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(1);  // one PPS
    out.push_back(uint8_t(pps.size() >> 8));
    out.push_back(uint8_t(pps.size()));
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

AVCodecContext* openDecoder(const std::vector<uint8_t>& avcC) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    // libavcodec frees extradata itself in avcodec_free_context, so it must come from av_malloc.
    // The zeroed padding lets the parser read past the end.
    c->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) {
        avcodec_free_context(&c);
        return nullptr;
    }
    std::copy(avcC.begin(), avcC.end(), c->extradata);
    c->extradata_size = int(avcC.size());
    // The decoder itself also refuses pictures above the limit, even if a later in-band SPS
    // differs from the checked one.
    c->max_pixels = CallVideoDecoder::kMaxPixels;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // One thread, the decoder's queue: a call decodes one stream per participant, each a
    // single slice (see the encoder), so helper threads would only wait, and frame threading
    // would hold every picture back by a frame per thread.
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    return c;
}

}  // namespace

CallVideoDecoder::CallVideoDecoder() : queue_(std::make_unique<SerialQueue>("qev.call.decoder")) {}

CallVideoDecoder::~CallVideoDecoder() { stop(); }

void CallVideoDecoder::stop() {
    std::unique_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(waitingMutex_);
        closing_ = true;
        waiting_.clear();
        waitingFrames_ = 0;
        // The queue is taken out under the same lock submit posts under, so a submit either sees
        // it gone or has already posted.
        queue = std::move(queue_);
    }
    // A drain under way ends at its next step; then the thread is gone and the codec is ours.
    queue.reset();
    avcodec_free_context(&context_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    sws_freeContext(sws_);
    sws_ = nullptr;
}

bool CallVideoDecoder::setParameterSets(int, int, std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
    std::vector<uint8_t> avcC = makeAvcC(sps, pps);
    if (avcC.empty()) return false;
    // Opened before the old context is freed, so a failure leaves the previous decoder in use.
    AVCodecContext* fresh = openDecoder(avcC);
    if (!fresh) return false;
    if (!packet_) packet_ = av_packet_alloc();
    if (!frame_) frame_ = av_frame_alloc();
    if (!packet_ || !frame_) {
        avcodec_free_context(&fresh);
        return false;
    }
    avcodec_free_context(&context_);
    context_ = fresh;
    format_ = std::move(avcC);
    // A fresh decoder holds no reference pictures, so delta frames are refused until a key frame
    // arrives.
    waitingForKeyframe_ = true;
    return true;
}

void CallVideoDecoder::decode(std::span<const uint8_t> frame, const MediaHeader& header) {
    decodeFrame(frame, header, true);
}

void CallVideoDecoder::submit(std::vector<uint8_t> frame, const MediaHeader& header) {
    {
        std::lock_guard lock(waitingMutex_);
        if (closing_ || !queue_) return;
        const bool key = header.isKeyFrame();
        if (key || waitingFrames_ >= kMaxWaiting) {
            // A key frame starts decoding afresh, so nothing waiting before it is needed any
            // more. Too far behind, the waiting frames are stale; and as a delta frame needs
            // every one before it, this one and the rest up to the next key frame go too.
            std::erase_if(waiting_, [](const Work& w) { return w.kind == Work::Kind::frame; });
            dropped_.fetch_add(waitingFrames_);
            waitingFrames_ = 0;
            // Example with kMaxWaiting 3: a delta frame arrives while three wait. The three are
            // erased (dropped_ += 3), a skip marker is queued, and this frame is dropped too, so
            // dropped_ grows by 4 in all. Queued parameter sets survive, since only frames are
            // erased.
            if (!key && !skipping_) {
                skipping_ = true;
                // The marker makes the decoding side set waitingForKeyframe_ as well, so after the
                // gap it decodes nothing until a key frame.
                waiting_.push_back(Work{Work::Kind::skipToKeyFrame, {}, {}, {}});
            }
        }
        if (key) skipping_ = false;
        if (skipping_) {
            dropped_.fetch_add(1);
        } else {
            waiting_.push_back(Work{Work::Kind::frame, std::move(frame), {}, header});
            ++waitingFrames_;
        }
        // While skipping, nothing may have been queued. draining_ keeps to one posted drain, and a
        // drain under way picks up the new work.
        if (draining_ || waiting_.empty() || !queue_) return;
        draining_ = true;
        // Posted under the lock, so that stop() never takes the queue away in between.
        queue_->async([this] { drain(); });
    }
}

void CallVideoDecoder::submitParameterSets(int width, int height, std::vector<uint8_t> sps, std::vector<uint8_t> pps) {
    (void)width, (void)height;
    {
        std::lock_guard lock(waitingMutex_);
        if (closing_ || !queue_) return;
        waiting_.push_back(Work{Work::Kind::parameterSets, std::move(sps), std::move(pps), {}});
        if (draining_) return;
        draining_ = true;
        queue_->async([this] { drain(); });
    }
}

void CallVideoDecoder::sync() {
    if (queue_) queue_->sync([] {});
}

void CallVideoDecoder::drain() {
    for (;;) {
        Work work;
        bool newerWaiting = false;
        {
            std::lock_guard lock(waitingMutex_);
            // draining_ is cleared under the lock submit checks it under, so work added after this
            // point posts a new drain.
            if (waiting_.empty() || closing_) {
                draining_ = false;
                return;
            }
            work = std::move(waiting_.front());
            waiting_.pop_front();
            if (work.kind == Work::Kind::frame) --waitingFrames_;
            // Only frames still queued behind this one count. The picture is still decoded,
            // because later delta frames reference it, but it is not converted.
            newerWaiting = waitingFrames_ > 0;
        }
        switch (work.kind) {
        case Work::Kind::frame: decodeFrame(work.bytes, work.header, !newerWaiting); break;
        // width and height are ignored by setParameterSets, so zeros are passed.
        case Work::Kind::parameterSets: setParameterSets(0, 0, work.bytes, work.pps); break;
        case Work::Kind::skipToKeyFrame: waitingForKeyframe_ = true; break;
        }
    }
}

void CallVideoDecoder::decodeFrame(std::span<const uint8_t> frame, const MediaHeader& header, bool convert) {
    if (!context_ || format_.empty()) return;
    if (waitingForKeyframe_) {
        if (!header.isKeyFrame()) return;
        waitingForKeyframe_ = false;
    }
    std::vector<std::span<const uint8_t>> units;
    // Used only as a check: a frame whose length prefixes do not match its bytes never reaches the
    // decoder.
    if (!h264::splitLengthPrefixed(frame, units)) return;
    // av_new_packet takes an int and adds the padding, so the sum must fit in an int.
    if (frame.size() > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return;
    if (av_new_packet(packet_, int(frame.size())) < 0) return;
    std::copy(frame.begin(), frame.end(), packet_->data);
    // The ring has 32 slots: pts 33 lands in slot 1 and overwrites pts 1's timestamp.
    const int64_t pts = nextPts_++;
    stamps_[size_t(pts) % stamps_.size()] = {pts, header.timestamp};
    packet_->pts = pts;
    packet_->dts = pts;
    if (header.isKeyFrame()) packet_->flags |= AV_PKT_FLAG_KEY;
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    // EAGAIN still falls through, so pictures the decoder holds are received below.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return;
    while (avcodec_receive_frame(context_, frame_) == 0) {
        if (convert) {
            deliver(frame_);
        } else if (onFrame) {
            // Counted only when there is a handler that would have received the picture.
            skipped_.fetch_add(1);
        }
        av_frame_unref(frame_);
    }
}

void CallVideoDecoder::deliver(AVFrame* frame) {
    if (!onFrame) return;
    // A negative pts, or a slot already overwritten (a picture with pts 5 when slot 5 holds 37),
    // has no known timestamp, so the picture is not handed on.
    const Stamp& stamp = stamps_[size_t(frame->pts < 0 ? 0 : frame->pts) % stamps_.size()];
    if (frame->pts < 0 || stamp.pts != frame->pts) return;
    PixelBufferRef picture = toBGRA(frame);
    if (picture) onFrame(std::move(picture), stamp.timestamp);
}

PixelBufferRef CallVideoDecoder::toBGRA(const AVFrame* f) {
    if (f->width <= 0 || f->height <= 0 || f->width > kMaxDimension || f->height > kMaxDimension ||
        int64_t(f->width) * f->height > kMaxPixels) {
        return nullptr;
    }
    // The pool holds two pictures; acquire returning none drops this picture.
    PixelBufferRef out = pictures_.acquire(f->width, f->height);
    if (!out) return nullptr;
    // Full range is taken from the frame's colour range or from the deprecated J formats, which
    // imply it.
    const bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
                      f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
    const bool bt709 = f->colorspace == AVCOL_SPC_BT709;
    // Only an explicit BT.709 tag selects 709; anything else, unspecified included, is converted
    // as BT.601.
    const libyuv::YuvConstants* m = bt709 ? (full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants)
                                          : (full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants);
    int r = -1;
    switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        r = libyuv::I420ToARGBMatrix(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                                     out->data(), out->bytesPerRow(), m, f->width, f->height);
        break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        r = libyuv::I422ToARGBMatrix(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                                     out->data(), out->bytesPerRow(), m, f->width, f->height);
        break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        r = libyuv::I444ToARGBMatrix(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                                     out->data(), out->bytesPerRow(), m, f->width, f->height);
        break;
    default: {
        // Anything else a peer's encoder may produce (high bit depths, monochrome).
        sws_ = sws_getCachedContext(sws_, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                    AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) return nullptr;
        uint8_t* dst[4] = {out->data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {out->bytesPerRow(), 0, 0, 0};
        // sws_scale returns the number of output rows written, so only a full picture counts as
        // success.
        r = sws_scale(sws_, f->data, f->linesize, 0, f->height, dst, dstStride) == f->height ? 0 : -1;
        break;
    }
    }
    // 0 is libyuv's success code for each of the three conversions above.
    return r == 0 ? out : nullptr;
}

}  // namespace qev
