/*
 * Reads media files back for tests with libavformat and libavcodec. Input and Decoder each own one
 * context and free it when they go out of scope, so every early return cleans up. Each reader
 * opens the file, pulls packets with av_read_frame, sends the wanted stream's packets to its
 * decoder and drains the frames, then sends a null packet to flush the frames the decoder still
 * holds. probe only reads packets; the decode functions turn frames into timings, an average
 * colour or float samples; ffmpegErrors runs the ffmpeg command-line tool instead.
 */
#include "MediaProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qev::test {

namespace {

// Opening succeeds only when the file opens and its stream info is read, so every stream's codec
// parameters are filled in before a caller looks at them.
struct Input {
    AVFormatContext* ctx = nullptr;
    ~Input() { avformat_close_input(&ctx); }
    bool open(const std::filesystem::path& file) {
        return avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) >= 0 &&
               avformat_find_stream_info(ctx, nullptr) >= 0;
    }
};

struct Decoder {
    AVCodecContext* codec = nullptr;
    ~Decoder() { avcodec_free_context(&codec); }
    // `threads`: 0 for as many as the machine has.
    bool open(AVStream* st, int threads = 1) {
        const AVCodec* c = avcodec_find_decoder(st->codecpar->codec_id);
        // A codec id with no decoder leaves `codec` null, and open returns false.
        codec = c ? avcodec_alloc_context3(c) : nullptr;
        if (!codec || avcodec_parameters_to_context(codec, st->codecpar) < 0) return false;
        codec->thread_count = threads;
        return avcodec_open2(codec, c, nullptr) >= 0;
    }
};

// The tag is stored low byte first: 0x31637668 gives 'h' (0x68), 'v', 'c', '1', that is "hvc1".
std::string tagText(uint32_t tag) {
    if (tag == 0) return {};
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(char((tag >> (8 * i)) & 0xff));
    return s;
}

}  // namespace

std::optional<ProbedFile> probe(const std::filesystem::path& file) {
    Input in;
    if (!in.open(file)) return std::nullopt;
    ProbedFile result;
    result.format = in.ctx->iformat->name;
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        AVStream* st = in.ctx->streams[i];
        ProbedStream s;
        // Any stream that is neither video nor audio is "other".
        s.type = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO   ? "video"
                 : st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? "audio"
                                                                  : "other";
        s.codec = avcodec_get_name(st->codecpar->codec_id);
        s.tag = tagText(st->codecpar->codec_tag);
        if (const char* profile = avcodec_profile_name(st->codecpar->codec_id, st->codecpar->profile))
            s.profile = profile;
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        s.sampleRate = st->codecpar->sample_rate;
        s.channels = st->codecpar->ch_layout.nb_channels;
        s.bitsPerSample = st->codecpar->bits_per_coded_sample;
        size_t size = 0;
        // A display matrix is nine 32-bit values (36 bytes); shorter side data is ignored. memcpy
        // copies the bytes without relying on the side data's alignment.
        if (auto* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size); m && size >= 36) {
            std::array<int32_t, 9> matrix{};
            std::memcpy(matrix.data(), m, 36);
            s.displayMatrix = matrix;
        }
        result.streams.push_back(s);
    }
    // INT64_MIN marks a stream with no timed packet yet. `first` keeps the smallest pts, because
    // with B-frames packets arrive out of pts order, and `end` keeps the largest pts plus
    // duration.
    std::vector<int64_t> first(in.ctx->nb_streams, INT64_MIN), end(in.ctx->nb_streams, INT64_MIN);
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in.ctx, pkt) >= 0) {
        const int i = pkt->stream_index;
        auto& s = result.streams[size_t(i)];
        const AVRational tb = in.ctx->streams[i]->time_base;
        // A packet without a pts is counted but adds no time.
        if (pkt->pts != AV_NOPTS_VALUE) {
            if (first[size_t(i)] == INT64_MIN || pkt->pts < first[size_t(i)]) first[size_t(i)] = pkt->pts;
            end[size_t(i)] = std::max(end[size_t(i)], pkt->pts + pkt->duration);
            s.packetTimes.push_back(double(pkt->pts) * av_q2d(tb));
        }
        ++s.packets;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    for (size_t i = 0; i < result.streams.size(); ++i) {
        const AVRational tb = in.ctx->streams[i]->time_base;
        // A stream with no timed packet keeps start and duration 0. Example at 1/90000: first pts
        // 0, end 117000+3000 gives a duration of 120000/90000 = 1.33 s.
        if (first[i] != INT64_MIN) {
            result.streams[i].start = double(first[i]) * av_q2d(tb);
            result.streams[i].duration = double(end[i] - first[i]) * av_q2d(tb);
        }
    }
    return result;
}

std::optional<std::array<double, 3>> averageColourOfFirstFrame(const std::filesystem::path& file) {
    Input in;
    if (!in.open(file)) return std::nullopt;
    int index = av_find_best_stream(in.ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    Decoder dec;
    if (!dec.open(in.ctx->streams[index])) return std::nullopt;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::optional<std::array<double, 3>> result;
    // Takes at most one frame. It converts the frame to RGB24 at its own size with point sampling,
    // then averages each channel over width*height pixels, on a scale of 0 to 255.
    auto take = [&]() {
        if (avcodec_receive_frame(dec.codec, frame) < 0) return false;
        SwsContext* sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                         frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        std::vector<uint8_t> rgb(size_t(frame->width) * size_t(frame->height) * 3);
        uint8_t* dst[1] = {rgb.data()};
        // The stride is exactly width*3 with no padding, so the buffer is read as packed triples.
        int stride[1] = {frame->width * 3};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        sws_freeContext(sws);
        std::array<double, 3> sum{};
        for (size_t i = 0; i < rgb.size(); i += 3)
            for (int c = 0; c < 3; ++c) sum[size_t(c)] += rgb[i + size_t(c)];
        const double n = double(frame->width) * frame->height;
        result = std::array<double, 3>{sum[0] / n, sum[1] / n, sum[2] / n};
        return true;
    };
    // The loop stops at the first frame. A decoder that holds frames back gives none until
    // flushed, so once the packets run out the null packet is sent and one more frame is taken.
    while (!result && av_read_frame(in.ctx, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(dec.codec, pkt) >= 0) take();
        av_packet_unref(pkt);
    }
    if (!result) {
        avcodec_send_packet(dec.codec, nullptr);
        take();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return result;
}

// If any stream has no decoder, the whole result is none. Every stream that is not video is called
// "audio".
std::optional<std::vector<DecodedStream>> decodeEveryStream(const std::filesystem::path& file) {
    Input in;
    if (!in.open(file)) return std::nullopt;
    std::vector<DecodedStream> result(in.ctx->nb_streams);
    std::vector<std::unique_ptr<Decoder>> decoders(in.ctx->nb_streams);
    std::vector<bool> begun(in.ctx->nb_streams, false);
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        AVStream* st = in.ctx->streams[i];
        result[i].type = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
        decoders[i] = std::make_unique<Decoder>();
        if (!decoders[i]->open(st)) return std::nullopt;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Every frame is counted, but only frames with a timestamp get times. The duration comes from
    // the packet, except for sound, which uses samples / rate: 1024 samples at 48000 Hz last
    // 0.0213 s.
    auto drain = [&](unsigned i) {
        const AVRational tb = in.ctx->streams[i]->time_base;
        while (avcodec_receive_frame(decoders[i]->codec, frame) >= 0) {
            ++result[i].frames;
            const int64_t pts = frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE) continue;
            double duration = double(frame->pkt_duration) * av_q2d(tb);
            if (frame->nb_samples > 0 && frame->sample_rate > 0)
                duration = double(frame->nb_samples) / frame->sample_rate;
            const double at = double(pts) * av_q2d(tb);
            // Packets read from fragments may carry no duration: a picture lasts a frame.
            const AVRational rate = av_guess_frame_rate(in.ctx, in.ctx->streams[i], nullptr);
            // When a picture carries no duration, it lasts one frame at the guessed rate (1/30 s
            // at 30 fps). This fallback only decides `shown`; `end` still uses `duration`.
            const double lasts = duration > 0 || rate.num <= 0 ? duration : av_q2d(av_inv_q(rate));
            // A frame counts as shown only if it ends after time 0. A priming frame at pts -1024
            // of 1024 samples ends at 0 and is left out.
            if (at + lasts > 1e-9) result[i].shown.push_back(pts);
            // `begun` lets `begin` start from the first timed frame instead of its default 0.
            // `end` starts at 0, so it is never negative.
            result[i].begin = begun[i] ? std::min(result[i].begin, at) : at;
            begun[i] = true;
            result[i].end = std::max(result[i].end, at + duration);
        }
    };
    while (av_read_frame(in.ctx, pkt) >= 0) {
        const unsigned i = unsigned(pkt->stream_index);
        // Packets of a stream with no decoder slot are skipped. A packet the decoder refuses is
        // dropped without a mark.
        if (i < decoders.size() && avcodec_send_packet(decoders[i]->codec, pkt) >= 0) drain(i);
        av_packet_unref(pkt);
    }
    // Each decoder is flushed in stream order, so the frames it held back are counted too.
    for (unsigned i = 0; i < decoders.size(); ++i) {
        avcodec_send_packet(decoders[i]->codec, nullptr);
        drain(i);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return result;
}

WholeDecode decodeToTheEnd(const std::filesystem::path& file) {
    WholeDecode result;
    Input in;
    if (!in.open(file)) {
        result.error = "does not open";
        return result;
    }
    std::vector<std::unique_ptr<Decoder>> decoders(in.ctx->nb_streams);
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        decoders[i] = std::make_unique<Decoder>();
        // Long recordings, many of them: every core helps.
        if (!decoders[i]->open(in.ctx->streams[i], 0)) {
            result.error = "no decoder for stream " + std::to_string(i);
            return result;
        }
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::optional<double> begin;
    double end = 0;
    // Only the first error is kept; later failures leave it as it is.
    const auto fail = [&](const std::string& what, int code) {
        if (!result.error.empty()) return;
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(code, text, sizeof text);
        result.error = what + " (" + text + ")";
    };
    const auto drain = [&](unsigned i) {
        const AVRational tb = in.ctx->streams[i]->time_base;
        for (;;) {
            const int got = avcodec_receive_frame(decoders[i]->codec, frame);
            // EAGAIN means the decoder wants more input, and EOF comes after the flush; neither is
            // an error.
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) return fail("stream " + std::to_string(i) + " gave no frame", got);
            // A damaged frame is recorded as an error but still timed.
            if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
                fail("stream " + std::to_string(i) + " decoded a damaged frame", 0);
            const int64_t pts = frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE) continue;
            const double at = double(pts) * av_q2d(tb);
            double lasts = double(frame->pkt_duration) * av_q2d(tb);
            if (frame->nb_samples > 0 && frame->sample_rate > 0) lasts = double(frame->nb_samples) / frame->sample_rate;
            // `begin` is optional so that it is the earliest start over all streams. `end` starts
            // at 0.
            begin = begin ? std::min(*begin, at) : at;
            end = std::max(end, at + lasts);
        }
    };
    for (;;) {
        const int read = av_read_frame(in.ctx, pkt);
        if (read == AVERROR_EOF) break;
        // A read error other than EOF stops reading and is recorded, but the decoders are still
        // flushed below.
        if (read < 0) {
            fail("a packet could not be read", read);
            break;
        }
        const unsigned i = unsigned(pkt->stream_index);
        // A packet marked corrupt is recorded, yet still sent to its decoder.
        if (pkt->flags & AV_PKT_FLAG_CORRUPT) fail("packet of stream " + std::to_string(i) + " is damaged", 0);
        if (i < decoders.size()) {
            const int sent = avcodec_send_packet(decoders[i]->codec, pkt);
            if (sent < 0) fail("stream " + std::to_string(i) + " refused a packet", sent);
            drain(i);
        }
        av_packet_unref(pkt);
    }
    for (unsigned i = 0; i < decoders.size(); ++i) {
        avcodec_send_packet(decoders[i]->codec, nullptr);
        drain(i);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    // With no timed frame, `seconds` stays 0.
    if (begin) result.seconds = end - *begin;
    return result;
}

std::vector<float> decodeAudio(const std::filesystem::path& file, int* channels, int* sampleRate) {
    std::vector<float> out;
    Input in;
    if (!in.open(file)) return out;
    int index = av_find_best_stream(in.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return out;
    Decoder dec;
    if (!dec.open(in.ctx->streams[index])) return out;
    // The channel count and rate come from the codec context at open, not from the frames.
    if (channels) *channels = dec.codec->ch_layout.nb_channels;
    if (sampleRate) *sampleRate = dec.codec->sample_rate;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(dec.codec, frame) >= 0) {
            const int ch = frame->ch_layout.nb_channels;
            for (int i = 0; i < frame->nb_samples; ++i) {
                for (int c = 0; c < ch; ++c) {
                    float v = 0;
                    // A sample format not listed pushes 0 for every sample, so the count still
                    // matches samples × channels. Planar float reads plane `c`; the others are
                    // interleaved, read at i*ch+c.
                    switch (frame->format) {
                    case AV_SAMPLE_FMT_S32:
                        // Dividing by 2^31 (or by 2^15 for 16 bits) maps full scale into [-1, 1).
                        v = float(reinterpret_cast<int32_t*>(frame->data[0])[i * ch + c] / 2147483648.0);
                        break;
                    case AV_SAMPLE_FMT_S16:
                        v = float(reinterpret_cast<int16_t*>(frame->data[0])[i * ch + c] / 32768.0);
                        break;
                    case AV_SAMPLE_FMT_FLTP: v = reinterpret_cast<float*>(frame->data[c])[i]; break;
                    case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<float*>(frame->data[0])[i * ch + c]; break;
                    default: break;
                    }
                    out.push_back(v);
                }
            }
        }
    };
    while (av_read_frame(in.ctx, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(dec.codec, pkt) >= 0) drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec.codec, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return out;
}

std::optional<double> DecodedSound::firstReaching(float level, double from) const {
    // The first index is rounded up and kept at or above 0. With begin 0.5 s, from 1.0 s and 48000
    // Hz it starts at sample 24000, and the result is begin + i / rate.
    const double skip = std::max(0.0, std::ceil((from - begin) * sampleRate));
    for (size_t i = size_t(skip); i < samples.size(); ++i)
        if (std::abs(samples[i]) >= level) return begin + double(i) / sampleRate;
    return std::nullopt;
}

float DecodedSound::peak(double from, double to) const {
    if (sampleRate <= 0) return 0;
    // Each time becomes an index rounded up and clamped to [0, size]. If `to` is not after `from`,
    // the range is empty and the result is 0. From 1.0 to 1.5 s at 48000 Hz with begin 0 covers
    // samples 48000 to 71999.
    const auto index = [&](double t) {
        return size_t(std::clamp<double>(std::ceil((t - begin) * sampleRate), 0, double(samples.size())));
    };
    float loudest = 0;
    for (size_t i = index(from); i < index(to); ++i) loudest = std::max(loudest, std::abs(samples[i]));
    return loudest;
}

std::optional<DecodedSound> decodeSound(const std::filesystem::path& file, int stream) {
    Input in;
    if (!in.open(file)) return std::nullopt;
    if (stream < 0 || unsigned(stream) >= in.ctx->nb_streams) return std::nullopt;
    AVStream* st = in.ctx->streams[stream];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return std::nullopt;
    Decoder dec;
    if (!dec.open(st)) return std::nullopt;
    DecodedSound sound;
    sound.sampleRate = dec.codec->sample_rate;
    // A rate of 0 is refused, so firstReaching and peak never divide by zero for a sound made
    // here.
    if (sound.sampleRate <= 0) return std::nullopt;
    bool begun = false;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(dec.codec, frame) >= 0) {
            const int ch = frame->ch_layout.nb_channels;
            const int64_t pts = frame->best_effort_timestamp;
            if (pts != AV_NOPTS_VALUE) {
                const double at = double(pts) * av_q2d(st->time_base);
                // The first timed frame sets `begin`. Each later frame is placed by its rounded
                // time, and a gap is filled with zeros: a frame at 0.1 s after 3840 samples at
                // 48000 Hz adds 960 zeros. A frame that overlaps earlier samples is appended, not
                // moved back.
                if (!begun) sound.begin = at;
                const auto index = int64_t(std::llround((at - sound.begin) * sound.sampleRate));
                if (index > int64_t(sound.samples.size())) sound.samples.resize(size_t(index), 0.0f);
            }
            begun = true;
            // Only the first channel is kept: interleaved formats are read at i*ch, and planar
            // float reads plane 0.
            for (int i = 0; i < frame->nb_samples; ++i) {
                float v = 0;
                switch (frame->format) {
                case AV_SAMPLE_FMT_S32:
                    v = float(reinterpret_cast<int32_t*>(frame->data[0])[i * ch] / 2147483648.0);
                    break;
                case AV_SAMPLE_FMT_S16: v = float(reinterpret_cast<int16_t*>(frame->data[0])[i * ch] / 32768.0); break;
                case AV_SAMPLE_FMT_FLTP: v = reinterpret_cast<float*>(frame->data[0])[i]; break;
                case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<float*>(frame->data[0])[i * ch]; break;
                default: break;
                }
                sound.samples.push_back(v);
            }
        }
    };
    while (av_read_frame(in.ctx, pkt) >= 0) {
        if (pkt->stream_index == stream && avcodec_send_packet(dec.codec, pkt) >= 0) drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec.codec, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return sound;
}

std::string ffmpegErrors(const std::filesystem::path& file) {
    // The path is put in single quotes for the shell, and each quote inside it becomes '\''
    // (close, escaped quote, reopen): it's.mov becomes 'it'\''s.mov'.
    std::string quoted = "'";
    for (char c : file.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::string out;
    // Every frame is decoded; the null output keeps them at their own times. At the output's
    // constant rate, two frames of a camera's varying rate that round to one slot would make the
    // null muxer complain about its own input, which says nothing about the file.
    FILE* p =
        popen(("ffmpeg -nostdin -hide_banner -v error -i " + quoted + " -fps_mode vfr -f null - 2>&1").c_str(), "r");
    if (!p) return "ffmpeg did not start";
    char buffer[256];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int status = pclose(p);
    // A nonzero status with no output still returns text, so a caller that expects "" sees the
    // failure. The number shown is the raw status pclose gives.
    if (status != 0 && out.empty()) out = "ffmpeg exited with " + std::to_string(status);
    return out;
}

}  // namespace qev::test
