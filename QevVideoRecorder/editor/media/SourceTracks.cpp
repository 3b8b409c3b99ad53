/*
 * Reads source recordings through the FFmpeg libraries. readSourceInfo probes a file's picture
 * size, frame rate, display transform and audio tracks. VideoTrackReader and AudioTrackReader each
 * open the file on their own, discard every other stream, and decode forward, seeking only when a
 * request jumps back or far ahead. The video reader keeps a current and a next frame; the audio
 * reader keeps interleaved float samples at a chosen rate from bufferStart_ and trims them as
 * reads advance. FrameConverter turns decoded pictures into BGRA or NV12 buffers.
 */
#include "SourceTracks.h"

#include "pipeline/image/Raster.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qev {

namespace {

// Turns a negative libav return code into its message text. The buffer is zeroed, so the string
// always ends inside it.
std::string avError(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return text;
}

struct FormatCloser {
    // avformat_close_input takes a pointer to the pointer and clears only this local copy, which
    // is why the parameter is taken by value.
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Returns null, with the file name and the library's message in `error`, when the file cannot be
// opened or probed.
FormatPtr openFormat(const std::filesystem::path& file, std::string* error) {
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
    if (rc < 0) {
        if (error) *error = file.filename().string() + ": " + avError(rc);
        return nullptr;
    }
    // Owned from here on, so a failed stream probe below still closes the input.
    FormatPtr format(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) {
        if (error) *error = file.filename().string() + ": " + avError(rc);
        return nullptr;
    }
    return format;
}

// Stream index of the `ordinal`-th stream of `type`, or -1.
int nthStream(const AVFormatContext* f, AVMediaType type, int ordinal) {
    for (unsigned i = 0; i < f->nb_streams; ++i) {
        if (f->streams[i]->codecpar->codec_type != type) continue;
        // Attached pictures such as cover art are skipped, so they never count as a video track.
        if (f->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        // Post-decrement: with ordinal 1, the first matching stream lowers it to 0 and the second
        // match is returned.
        if (ordinal-- == 0) return int(i);
    }
    return -1;
}

struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;

CodecPtr openDecoder(const AVStream* st, int threads, std::string* error) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        if (error) *error = std::string("no decoder for ") + avcodec_get_name(st->codecpar->codec_id);
        return nullptr;
    }
    CodecPtr c(avcodec_alloc_context3(codec));
    if (!c) {
        if (error) *error = "out of memory";
        return nullptr;
    }
    avcodec_parameters_to_context(c.get(), st->codecpar);
    // Decoded timestamps then stay in the stream's time base, which is the base that seconds()
    // converts with.
    c->pkt_timebase = st->time_base;
    c->thread_count = threads;
    const int rc = avcodec_open2(c.get(), codec, nullptr);
    if (rc < 0) {
        if (error) *error = std::string(codec->name) + ": " + avError(rc);
        return nullptr;
    }
    return c;
}

// Opens the `ordinal`-th stream of `type` in `file` alone (the file's other streams are
// discarded) and its decoder on `threads` threads into the reader state `av`; false, with
// `error` set, when any step fails. `missing` says in the error which stream was wanted.
template <typename Av>
bool openStream(Av& av, const std::filesystem::path& file, AVMediaType type, int ordinal, int threads,
                const std::string& missing, std::string* error) {
    av.format = openFormat(file, error);
    if (!av.format) return false;
    av.stream = nthStream(av.format.get(), type, ordinal);
    if (av.stream < 0) {
        if (error) *error = file.filename().string() + ": " + missing;
        return false;
    }
    // Only the wanted stream's packets are demuxed. The readers still check the stream index of
    // each packet they read.
    for (unsigned i = 0; i < av.format->nb_streams; ++i)
        if (int(i) != av.stream) av.format->streams[i]->discard = AVDISCARD_ALL;
    av.codec = openDecoder(av.format->streams[av.stream], threads, error);
    return bool(av.codec);
}

// A missing timestamp counts as time 0.
double seconds(int64_t ts, AVRational base) { return ts == AV_NOPTS_VALUE ? 0.0 : double(ts) * av_q2d(base); }

}  // namespace

QSizeF SourceInfo::displaySize() const {
    // Sizes the picture as it is shown: a 1920x1080 picture with a quarter-turn transform gives
    // 1080x1920.
    const QRectF r = transform.mapRect(QRectF(0, 0, width, height));
    return {std::abs(r.width()), std::abs(r.height())};
}

int SourceInfo::quarterTurns() const {
    // y grows downwards: a transform taking the x axis onto +y turns the picture clockwise.
    const double degrees = std::atan2(transform.m12(), transform.m11()) * 180.0 / M_PI;
    const int turns = int(std::lround(degrees / 90.0));
    // An angle more than a degree off a multiple of 90 is treated as no turn.
    if (std::abs(degrees - turns * 90.0) > 1.0) return 0;
    // Brings negative turns into 0..3: -1 becomes 3.
    return ((turns % 4) + 4) % 4;
}

PixelBufferRef upright(const PixelBufferRef& stored, int quarterTurns) {
    // A null picture or no turn returns the stored buffer itself, without a copy. Allocation
    // failures below return null.
    if (!stored || quarterTurns % 4 == 0) return stored;
    const bool sideways = quarterTurns % 2 == 1;
    auto turned = PixelBuffer::create(stored->format(), sideways ? stored->height() : stored->width(),
                                      sideways ? stored->width() : stored->height());
    if (!turned) return nullptr;
    if (quarterTurns == 2) {
        // A half turn: two quarter turns through a scratch picture.
        auto half = PixelBuffer::create(stored->format(), stored->height(), stored->width());
        if (!half) return nullptr;
        raster::rotateQuarter(raster::ImageView::of(*half), raster::ConstImageView::of(*stored), true);
        raster::rotateQuarter(raster::ImageView::of(*turned), raster::ConstImageView::of(*half), true);
    } else {
        // One turn and three turns differ only in the direction flag passed to rotateQuarter.
        raster::rotateQuarter(raster::ImageView::of(*turned), raster::ConstImageView::of(*stored), quarterTurns == 1);
    }
    return turned;
}

std::optional<SourceInfo> readSourceInfo(const std::filesystem::path& file, std::string* error) {
    FormatPtr f = openFormat(file, error);
    if (!f) return std::nullopt;
    SourceInfo info;
    if (f->duration != AV_NOPTS_VALUE) {
        // The container duration is in AV_TIME_BASE units. Without it, durationKnown stays false.
        info.duration = double(f->duration) / AV_TIME_BASE;
        info.durationKnown = true;
    }
    const int v = nthStream(f.get(), AVMEDIA_TYPE_VIDEO, 0);
    if (v >= 0) {
        const AVStream* st = f->streams[v];
        // A video stream whose coded size is unknown is not counted as video, although its size is
        // still copied.
        info.hasVideo = st->codecpar->width > 0 && st->codecpar->height > 0;
        info.width = st->codecpar->width;
        info.height = st->codecpar->height;
        const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        // Prefers the average rate and falls back to the base rate. Any rate outside 1 to 240
        // frames per second leaves frameRate unchanged.
        if (rate.num > 0 && rate.den > 0 && av_q2d(rate) >= 1 && av_q2d(rate) <= 240) info.frameRate = av_q2d(rate);
        size_t size = 0;
        // A display matrix is nine 32-bit values, 36 bytes.
        if (auto* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size); m && size >= 36) {
            const auto* matrix = reinterpret_cast<const int32_t*>(m);
            // The matrix is stored 16.16 (a, b, c, d, tx, ty) with the 2.30 column ignored.
            auto fx = [](int32_t x) { return double(x) / 65536.0; };
            info.transform =
                QTransform(fx(matrix[0]), fx(matrix[1]), fx(matrix[3]), fx(matrix[4]), fx(matrix[6]), fx(matrix[7]));
        }
    }
    // Counts audio streams until nthStream finds none. A stream reporting zero channels counts as
    // one.
    for (int i = 0;; ++i) {
        const int a = nthStream(f.get(), AVMEDIA_TYPE_AUDIO, i);
        if (a < 0) break;
        ++info.audioTracks;
        info.audioChannels.push_back(std::max(1, f->streams[a]->codecpar->ch_layout.nb_channels));
    }
    return info;
}

// ---------------------------------------------------------------------------------------------

struct VideoTrackReader::Av {
    FormatPtr format;
    CodecPtr codec;
    int stream = -1;
    // The packet and both frames belong to the reader and are freed in the destructor. frameAt
    // swaps current and next instead of copying pictures.
    AVPacket* packet = av_packet_alloc();
    AVFrame* current = av_frame_alloc();
    AVFrame* next = av_frame_alloc();
    bool drained = false;  // end of file sent to the decoder

    ~Av() {
        av_packet_free(&packet);
        av_frame_free(&current);
        av_frame_free(&next);
    }
};

std::unique_ptr<VideoTrackReader> VideoTrackReader::open(const std::filesystem::path& file, std::string* error) {
    auto av = std::make_unique<Av>();
    // Two decoder threads for video.
    if (!openStream(*av, file, AVMEDIA_TYPE_VIDEO, 0, 2, "no video track", error)) return nullptr;
    std::unique_ptr<VideoTrackReader> reader(new VideoTrackReader);
    reader->av_ = std::move(av);
    return reader;
}

VideoTrackReader::~VideoTrackReader() = default;

// Alternates between taking a frame from the decoder and feeding it the next packet of its stream.
// At end of file it sends a null packet so the decoder releases its buffered frames. Returns false
// both at the end and on error; eof_ tells the two apart.
bool VideoTrackReader::decodeInto(AVFrame* frame, double* time, std::string* error) {
    for (;;) {
        int rc = avcodec_receive_frame(av_->codec.get(), frame);
        if (rc == 0) {
            const AVStream* st = av_->format->streams[av_->stream];
            *time = seconds(frame->best_effort_timestamp, st->time_base);
            // decoded_ counts every frame taken from the decoder, which lets frameAt recognise a
            // reader that has read nothing.
            ++decoded_;
            return true;
        }
        if (rc == AVERROR_EOF) {
            eof_ = true;
            return false;
        }
        if (rc != AVERROR(EAGAIN)) {
            if (error) *error = "video decoding: " + avError(rc);
            return false;
        }
        // After draining, a request for more input means the decoder has nothing left.
        if (av_->drained) {
            eof_ = true;
            return false;
        }
        rc = av_read_frame(av_->format.get(), av_->packet);
        if (rc < 0) {
            av_->drained = true;
            avcodec_send_packet(av_->codec.get(), nullptr);
            continue;
        }
        if (av_->packet->stream_index == av_->stream) {
            rc = avcodec_send_packet(av_->codec.get(), av_->packet);
            // A damaged packet is skipped; the decoder goes on with the next one.
            (void)rc;
        }
        av_packet_unref(av_->packet);
    }
}

void VideoTrackReader::seek(double t) {
    const AVStream* st = av_->format->streams[av_->stream];
    // Floors to the stream's time base. The backward flag lands on a key frame at or before the
    // target.
    const int64_t ts = int64_t(std::floor(std::max(0.0, t) / av_q2d(st->time_base)));
    av_seek_frame(av_->format.get(), av_->stream, ts, AVSEEK_FLAG_BACKWARD);
    // Drops frames the decoder still holds from before the seek.
    avcodec_flush_buffers(av_->codec.get());
    sought_ = true;
    av_->drained = false;
    eof_ = false;
    // Both held frames are cleared, so the next frameAt decodes afresh from the new position.
    haveCurrent_ = false;
    haveNext_ = false;
}

bool VideoTrackReader::keyFrameAhead(double t) const {
    // Less than this ahead, reading on is as cheap as a seek and keeps the decoder's pipeline.
    constexpr double kNear = 0.5;
    // Example: with the current frame at 10.0 s, a target up to 10.5 s never seeks.
    if (t <= currentTime_ + kNear) return false;
    AVStream* st = av_->format->streams[av_->stream];
    const int64_t ts = int64_t(std::floor(t / av_q2d(st->time_base)));
    const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(st, ts, AVSEEK_FLAG_BACKWARD);
    // A key frame at 11 s before a 12 s target lies past 10.5 s, so seeking skips work. A key
    // frame at 10.2 s would be reached by reading on anyway.
    return key && seconds(key->timestamp, st->time_base) > currentTime_ + kNear;
}

// Returns the last frame whose time is at most t plus kEpsilon. The frame belongs to the reader
// and is overwritten by later calls. Past the end of the track it keeps returning the last frame.
const AVFrame* VideoTrackReader::frameAt(double t, std::string* error, const std::atomic<bool>* stop) {
    // Frame times are compared with a margin far below a frame so rounding of the edited
    // timeline never picks the previous frame twice.
    constexpr double kEpsilon = 1e-4;
    constexpr double kFarAhead = 3.0;
    // Seeks when the target lies before the current frame, more than 3 s ahead, or beyond a key
    // frame that is well ahead.
    if (haveCurrent_ && (t + kEpsilon < currentTime_ || t > currentTime_ + kFarAhead || keyFrameAhead(t))) seek(t);
    // A reader that has read nothing yet stands at the start of the file: far into it, a seek
    // to the key frame before `t` saves decoding everything up to there.
    if (!haveCurrent_ && !haveNext_ && decoded_ == 0 && !sought_ && t > kFarAhead) seek(t);
    // The stop flag is checked only before each decode, so a stop ends the call with null between
    // frames.
    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    if (!haveCurrent_ && !haveNext_) {
        if (stopped()) return nullptr;
        haveNext_ = decodeInto(av_->next, &nextTime_, error);
        if (!haveNext_) return nullptr;
        // A seek may land after the target when the file's index is coarse; start over from
        // the beginning then.
        if (nextTime_ > t + kEpsilon && t > 0) {
            seek(0);
            haveNext_ = decodeInto(av_->next, &nextTime_, error);
            if (!haveNext_) return nullptr;
        }
    }
    for (;;) {
        if (!haveNext_ && !eof_) {
            if (stopped()) return nullptr;
            haveNext_ = decodeInto(av_->next, &nextTime_, error);
        }
        if (!haveNext_) break;
        // Example: frames at 0, 0.04 and 0.08 with t = 0.05 leave 0.04 as current and hold 0.08 as
        // next. Without a current frame, the first decoded frame is taken even when it lies after
        // t.
        if (haveCurrent_ && nextTime_ > t + kEpsilon) break;
        std::swap(av_->current, av_->next);
        currentTime_ = nextTime_;
        haveCurrent_ = true;
        haveNext_ = false;
    }
    return haveCurrent_ ? av_->current : nullptr;
}

// ---------------------------------------------------------------------------------------------

struct AudioTrackReader::Av {
    FormatPtr format;
    CodecPtr codec;
    int stream = -1;
    // Created in decodeMore from the first decoded frame's format, and freed on every seek so it
    // is rebuilt there.
    SwrContext* swr = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool drained = false;

    ~Av() {
        swr_free(&swr);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
};

std::unique_ptr<AudioTrackReader> AudioTrackReader::open(const std::filesystem::path& file, int track, int sampleRate,
                                                         std::string* error) {
    auto av = std::make_unique<Av>();
    // One decoder thread for audio.
    if (!openStream(*av, file, AVMEDIA_TYPE_AUDIO, track, 1, "no audio track " + std::to_string(track), error))
        return nullptr;
    std::unique_ptr<AudioTrackReader> reader(new AudioTrackReader);
    // The output keeps the source channel count, at least one.
    reader->channels_ = std::max(1, av->codec->ch_layout.nb_channels);
    reader->sampleRate_ = sampleRate;
    reader->av_ = std::move(av);
    return reader;
}

AudioTrackReader::~AudioTrackReader() = default;

void AudioTrackReader::seek(int64_t start) {
    const AVStream* st = av_->format->streams[av_->stream];
    // Back a little so the decoder has primed by the wanted sample.
    const double t = std::max(0.0, double(start) / sampleRate_ - 0.2);
    av_seek_frame(av_->format.get(), av_->stream, int64_t(t / av_q2d(st->time_base)), AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(av_->codec.get());
    swr_free(&av_->swr);
    av_->drained = false;
    eof_ = false;
    buffer_.clear();
    // Unpositioned, so the next decoded frame's timestamp sets bufferStart_.
    positioned_ = false;
    // Remembers the requested sample; read() compares later requests with it.
    seekTarget_ = start;
}

// Decodes one audio frame, converts it to interleaved float at sampleRate_ in the default layout
// for channels_, and appends it to the buffer. At end of file it sets eof_ and still returns true;
// it returns false only on errors.
bool AudioTrackReader::decodeMore(std::string* error) {
    AVCodecContext* c = av_->codec.get();
    for (;;) {
        int rc = avcodec_receive_frame(c, av_->frame);
        if (rc == 0) break;
        if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && av_->drained)) {
            eof_ = true;
            return true;
        }
        if (rc != AVERROR(EAGAIN)) {
            if (error) *error = "audio decoding: " + avError(rc);
            return false;
        }
        rc = av_read_frame(av_->format.get(), av_->packet);
        if (rc < 0) {
            av_->drained = true;
            avcodec_send_packet(c, nullptr);
            continue;
        }
        if (av_->packet->stream_index == av_->stream) avcodec_send_packet(c, av_->packet);
        av_packet_unref(av_->packet);
    }
    AVFrame* f = av_->frame;
    if (!av_->swr) {
        AVChannelLayout out{};
        av_channel_layout_default(&out, channels_);
        int rc = swr_alloc_set_opts2(&av_->swr, &out, AV_SAMPLE_FMT_FLT, sampleRate_, &f->ch_layout,
                                     AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
        if (rc >= 0) rc = swr_init(av_->swr);
        av_channel_layout_uninit(&out);
        if (rc < 0) {
            av_frame_unref(f);
            if (error) *error = "audio resampling: " + avError(rc);
            return false;
        }
    }
    const AVStream* st = av_->format->streams[av_->stream];
    // The frame's position in output samples: 1.8 s at 48000 Hz is 86400.
    const int64_t position = std::llround(seconds(f->best_effort_timestamp, st->time_base) * sampleRate_);
    // The capacity includes samples still held inside the resampler.
    const int capacity = swr_get_out_samples(av_->swr, f->nb_samples);
    std::vector<float> out(size_t(std::max(capacity, 0)) * size_t(channels_));
    uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out.data())};
    const int got =
        swr_convert(av_->swr, planes, capacity, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    av_frame_unref(f);
    if (got < 0) {
        if (error) *error = "audio resampling: " + avError(got);
        return false;
    }
    if (!positioned_) {
        bufferStart_ = position;
        positioned_ = true;
    } else {
        // A gap in the track's timestamps is heard as silence, so later sound keeps its place.
        const int64_t end = bufferStart_ + int64_t(buffer_.size()) / channels_;
        // Only gaps longer than a hundredth of a second, 480 samples at 48000 Hz, are filled with
        // zeros. Smaller gaps and overlaps are appended directly.
        if (position > end + sampleRate_ / 100)
            buffer_.resize(buffer_.size() + size_t(position - end) * channels_, 0.f);
    }
    // Only the samples the resampler actually produced are appended.
    buffer_.insert(buffer_.end(), out.begin(), out.begin() + ptrdiff_t(got) * channels_);
    return true;
}

bool AudioTrackReader::read(int64_t start, int64_t count, float* out, std::string* error) {
    // Zeroed first, so any part the track does not cover stays silent.
    std::fill(out, out + count * channels_, 0.f);
    if (count <= 0) return true;
    const int64_t end = bufferStart_ + int64_t(buffer_.size()) / channels_;
    // A track that begins after `start` leaves the buffer starting later than asked: that is
    // silence, not a reason to seek again.
    if (seekTarget_ < 0 || (start < bufferStart_ && start < seekTarget_) || start > end + 2 * int64_t(sampleRate_))
        seek(start);
    // Decodes until the buffer reaches past start + count or the track ends.
    while (!eof_ && (!positioned_ || bufferStart_ + int64_t(buffer_.size()) / channels_ < start + count)) {
        if (!decodeMore(error)) return false;
    }
    // Nothing was decoded since the seek, so the whole range stays silent.
    if (!positioned_) return true;
    const int64_t have = int64_t(buffer_.size()) / channels_;
    const int64_t from = std::max(start, bufferStart_);
    // Example: buffer from 1000 holding 500 samples, read of 200 from 1400: samples 1400 to 1500
    // are copied and the remaining 100 stay zero.
    const int64_t to = std::min(start + count, bufferStart_ + have);
    if (to > from)
        std::memcpy(out + (from - start) * channels_, buffer_.data() + (from - bufferStart_) * channels_,
                    size_t(to - from) * size_t(channels_) * sizeof(float));
    // Keep what a following read may still ask for; the export reads forward.
    const int64_t drop = std::clamp<int64_t>(start - bufferStart_, 0, have);
    if (drop > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(drop) * channels_);
        bufferStart_ += drop;
        // A later request before the kept samples then triggers a seek.
        seekTarget_ = bufferStart_;
    }
    return true;
}

std::optional<int64_t> AudioTrackReader::endSample() const {
    // The end is known only once decoding has reached the end of the track.
    if (!eof_) return std::nullopt;
    // With nothing decoded, the end is taken as the seek target, no lower than 0.
    if (!positioned_) return std::max<int64_t>(seekTarget_, 0);
    return bufferStart_ + int64_t(buffer_.size()) / channels_;
}

FrameConverter::~FrameConverter() { sws_freeContext(sws_); }

PixelBufferRef FrameConverter::convert(const AVFrame& frame, PixelFormat format, int width, int height) {
    if (format != PixelFormat::BGRA && format != PixelFormat::NV12) return nullptr;
    // The output buffer comes from bgra_ or nv12_ at the requested size; null when none can be
    // had.
    auto out = (format == PixelFormat::BGRA ? bgra_ : nv12_).acquire(width, height);
    if (!out) return nullptr;
    // Planar 4:2:0 at the output size, what the recorder writes, converts directly.
    if (frame.format == AV_PIX_FMT_YUV420P && frame.width == width && frame.height == height) {
        if (format == PixelFormat::BGRA)
            libyuv::I420ToARGB(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
                               frame.linesize[2], out->data(0), out->bytesPerRow(0), width, height);
        else
            libyuv::I420ToNV12(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
                               frame.linesize[2], out->data(0), out->bytesPerRow(0), out->data(1), out->bytesPerRow(1),
                               width, height);
        return out;
    }
    const AVPixelFormat target = format == PixelFormat::NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
    // The cached context is rebuilt only when the input or output parameters change. Any other
    // pixel format or size is scaled bilinearly to the output size.
    sws_ = sws_getCachedContext(sws_, frame.width, frame.height, AVPixelFormat(frame.format), width, height, target,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return nullptr;
    // Only NV12 has a second plane.
    uint8_t* planes[4] = {out->data(0), out->planeCount() > 1 ? out->data(1) : nullptr, nullptr, nullptr};
    int strides[4] = {out->bytesPerRow(0), out->planeCount() > 1 ? out->bytesPerRow(1) : 0, 0, 0};
    // Opaque video: the conversion sets every alpha to 255, as the raster layer expects.
    sws_scale(sws_, frame.data, frame.linesize, 0, frame.height, planes, strides);
    return out;
}

}  // namespace qev
