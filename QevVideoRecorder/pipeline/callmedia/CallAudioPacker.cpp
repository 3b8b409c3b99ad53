/*
 * Converts capture buffers in any supported sample layout into mono 16-bit 24 kHz call packets
 * through libswresample, then applies gain. pack() checks the buffer, rebuilds the converter and
 * logs the format whenever the input format differs from the last one, points swr_convert at the
 * interleaved or per-channel data, and shrinks the output to what was produced. The resampler
 * keeps delayed samples between calls, so one call's output can include input from an earlier one.
 * formatRate() and describe() produce the text used in log lines and errors.
 */
#include "CallAudioPacker.h"

#include "settings/NetLog.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace qev {

namespace {

// Any other enum value maps to AV_SAMPLE_FMT_NONE, which pack() rejects as unsupported.
AVSampleFormat toAV(const AudioFormat& f) {
    switch (f.sampleFormat) {
    case SampleFormat::Float32: return f.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    case SampleFormat::Int16: return f.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
    case SampleFormat::Int32: return f.interleaved ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
    }
    return AV_SAMPLE_FMT_NONE;
}

// The numeric sample-format code of the log line: 1 float32, 3 int16, 4 int32.
int formatCode(SampleFormat f) {
    switch (f) {
    case SampleFormat::Float32: return 1;
    case SampleFormat::Int16: return 3;
    case SampleFormat::Int32: return 4;
    }
    return 0;
}

const char* formatName(SampleFormat f) {
    switch (f) {
    case SampleFormat::Float32: return "Float32";
    case SampleFormat::Int16: return "Int16";
    case SampleFormat::Int32: return "Int32";
    }
    return "?";
}

SwrContext* makeConverter(const AudioFormat& in) {
    // The rates a microphone really has. Below them one buffer would become a packet many times
    // its length (at 1 Hz, 200 frames make 8.8 MB, more than a frame may carry and the peer
    // closes the link); above them nothing real delivers.
    if (!(in.sampleRate >= CallAudioPacker::kMinInputRate && in.sampleRate <= CallAudioPacker::kMaxInputRate))
        return nullptr;
    AVChannelLayout inLayout{}, outLayout{};
    // The default layout for the channel count, which the resampler downmixes to the mono layout.
    av_channel_layout_default(&inLayout, in.channels);
    av_channel_layout_default(&outLayout, 1);
    SwrContext* swr = nullptr;
    int r = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, CallAudioPacker::kOutputRate, &inLayout, toAV(in),
                                int(std::lround(in.sampleRate)), 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    // Any failure frees the context and returns none, which pack() reports as "no converter for
    // ...".
    if (r < 0 || !swr || swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

}  // namespace

std::string formatRate(double rate) {
    char buf[64];
    // Whole values print with one decimal, 48000 as "48000.0"; the 1e16 bound keeps the %.1f text
    // within the 64-byte buffer.
    if (std::isfinite(rate) && std::fabs(rate) < 1e16 && rate == std::trunc(rate)) {
        std::snprintf(buf, sizeof buf, "%.1f", rate);
        return buf;
    }
    // Other values use the shortest round-trip form, 22050.5 as "22050.5"; ".0" is appended only
    // when no point, exponent or "inf"/"nan" letter is present.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

const AudioFormat& CallAudioPacker::outputFormat() {
    static const AudioFormat format{double(kOutputRate), 1, SampleFormat::Int16, true};
    return format;
}

std::string CallAudioPacker::describe(const AudioFormat& f) {
    return formatRate(f.sampleRate) + " Hz, " + std::to_string(f.channels) + " ch, " + formatName(f.sampleFormat) +
           (f.interleaved ? ", interleaved" : ", non-interleaved");
}

CallAudioPacker::~CallAudioPacker() { swr_free(&converter_); }

std::optional<std::vector<uint8_t>> CallAudioPacker::pack(const AudioSampleRef& buffer) {
    if (!buffer) {
        lastError_ = "no format description";
        return std::nullopt;
    }
    const AudioFormat& format = buffer->format();
    if (!format.isValid() || toAV(format) == AV_SAMPLE_FMT_NONE) {
        lastError_ = "unsupported format";
        return std::nullopt;
    }
    // The converter is rebuilt on any format change, which drops the samples buffered inside the
    // old one.
    if (!inputFormat_ || *inputFormat_ != format) {
        inputFormat_ = format;
        swr_free(&converter_);
        converter_ = makeConverter(format);
        NetLog::write("audio: mic format " + formatRate(format.sampleRate) + " Hz, " + std::to_string(format.channels) +
                      " ch, " + std::to_string(formatCode(format.sampleFormat)) + ", interleaved=" +
                      (format.interleaved ? "true" : "false") + "; converter=" + (converter_ ? "true" : "false"));
    }
    if (!converter_) {
        lastError_ = "no converter for " + describe(format);
        return std::nullopt;
    }
    const int64_t n = buffer->frameCount();
    const size_t bytesPerSample = size_t(qev::bytesPerSample(format.sampleFormat));
    // The byte count must cover n frames on every channel; a negative or oversized count is
    // refused before it is cast to int for swr_convert.
    if (n < 0 || n > INT32_MAX || buffer->byteCount() < size_t(n) * bytesPerSample * size_t(format.channels)) {
        lastError_ = "no input buffer";
        return std::nullopt;
    }
    const uint8_t* in[32] = {};
    if (format.interleaved) {
        in[0] = buffer->data();
    } else {
        // Planar channels are taken as stored back to back: channel c starts c * n *
        // bytesPerSample bytes in.
        for (int c = 0; c < format.channels; ++c) in[c] = buffer->data() + size_t(c) * size_t(n) * bytesPerSample;
    }
    static const uint8_t kNoInput[8] = {};
    if (!in[0]) in[0] = kNoInput;  // a non-null pointer with no frames converts without flushing

    // The converted length plus 64 frames of headroom for samples the resampler held back: 960
    // frames at 48 kHz give 480 + 64 = 544 frames, 1088 bytes.
    const int64_t capacity = int64_t(std::floor(double(kOutputRate) / format.sampleRate * double(n))) + 64;
    if (capacity > INT32_MAX / 2) return std::nullopt;
    std::vector<uint8_t> out(size_t(capacity) * 2);
    uint8_t* outPlanes[1] = {out.data()};
    const int produced = swr_convert(converter_, outPlanes, int(capacity), in, int(n));
    if (produced < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(produced, text, sizeof text);
        lastError_ = std::string("convert: ") + text;
        return std::nullopt;
    }
    // Zero frames produced counts as a failure too, so an empty packet is never returned.
    if (produced == 0) {
        lastError_ = "convert: 0 frames";
        return std::nullopt;
    }
    out.resize(size_t(produced) * 2);
    // The packet is little-endian on the wire; this machine is too.
    static_assert(std::endian::native == std::endian::little);
    applyGain(reinterpret_cast<int16_t*>(out.data()), size_t(produced));
    return out;
}

void CallAudioPacker::applyGain(int16_t* samples, size_t count) {
    int peak = 0;
    // The peak of the converted block drives the automatic gain.
    for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int(samples[i])));
    float gain;
    if (autoGain.load()) {
        float target = agcGain_;
        // The target scales the peak to a fixed level within 1x to 8x: peak 4000 gives 4.915, peak
        // 1000 gives 19.66, clamped to 8; a peak of 0 or 1 keeps the current gain as its target.
        if (peak > 1) target = std::clamp(19660.2f / float(peak), 1.0f, 8.0f);
        // Gain rises slowly and falls fast: from 1.0 toward 4.915 one block moves it to 1.157,
        // while a drop closes a quarter of the gap each block.
        const float k = agcGain_ < target ? 0.04f : 0.25f;
        agcGain_ += (target - agcGain_) * k;
        gain = agcGain_;
    } else {
        // The default inputVolume of 0.5 gives unity gain, which the check below skips.
        gain = float(inputVolume.load()) * 2.0f;
    }
    // Gains within 1% of unity leave the samples untouched.
    if (count == 0 || std::fabs(gain - 1.0f) <= 0.01f) return;
    for (size_t i = 0; i < count; ++i) {
        const float v = std::clamp(gain * float(samples[i]), -32768.0f, 32767.0f);
        samples[i] = int16_t(v);  // truncates toward zero
    }
}

}  // namespace qev
