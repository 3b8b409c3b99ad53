/*
 * Writes the numbered-bar test recording through the recorder's MediaFileWriter and reads
 * recordings back with FFmpeg. write sets up inputs, starts the session, feeds audio and video
 * frame by frame while waiting on the writer, and only then finishes the file; the calls must come
 * in that order. decodeFrames turns every frame of the best video stream into grey pixels labelled
 * by readBars, and burstOnsets finds where the decoded audio's tone bursts start.
 */
#include "GeneratedRecording.h"

#include "editor/media/SourceTracks.h"
#include "pipeline/recording/EncoderBudget.h"
#include "pipeline/recording/MediaFileWriter.h"
#include "pipeline/recording/MediaProbe.h"
#include "platform/SampleBuffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

namespace qev::test {

namespace {

// Polls every millisecond; the status check ends the wait once the writer is no longer Writing,
// rather than spinning on an input that will not take more.
void waitReady(MediaFileWriter& writer, int input) {
    while (!writer.isReadyForMoreMediaData(input) && writer.status() == MediaFileWriter::Status::Writing)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

std::optional<std::string> GeneratedRecording::write(const std::filesystem::path& file) const {
    std::string error;
    auto writer = MediaFileWriter::create(file, MediaFileWriter::FileType::QuickTimeMovie, &error);
    if (!writer) return error;
    MediaFileWriter::VideoSettings video;
    video.width = width;
    video.height = height;
    // One bit per pixel per frame: 320 x 240 at 30 fps gives 2,304,000. The key-frame interval is
    // two seconds of frames, 60 at 30 fps.
    video.averageBitRate = int64_t(width) * height * fps;
    video.expectedFrameRate = fps;
    video.maxKeyFrameInterval = 2 * fps;
    // With video off the index stays -1, which later skips every picture and leaves video out of
    // the finishing count.
    const int v =
        this->video ? writer->addVideoInput(video, transform, std::make_shared<EncoderBudget>(0.0, false), &error) : -1;
    if (this->video && v < 0) return error;
    // This producer waits for the writer, and every frame must be in the file: a recording's
    // time bound would let taken frames go whenever a busy machine slows the encoder, leaving
    // the frame before them on screen where the tests read numbered pictures.
    if (v >= 0) writer->setBacklogLimit(v, 8);
    std::vector<int> audioInputs;
    for (int t = 0; t < audioTracks; ++t) {
        MediaFileWriter::AudioSettings audio;
        audio.channels = 1;
        const int a = writer->addAudioInput(audio, &error);
        if (a < 0) return error;
        audioInputs.push_back(a);
    }
    std::vector<int> emptyInputs;
    for (int t = 0; t < emptyAudioTracks; ++t) {
        MediaFileWriter::AudioSettings audio;
        audio.channels = 1;
        const int a = writer->addAudioInput(audio, &error);
        if (a < 0) return error;
        emptyInputs.push_back(a);
    }
    if (!writer->startWriting()) return writer->error().value_or("start failed");
    writer->startSession(MediaTime::zero());

    // Integer division: 1600 samples at 30 fps, so audio chunk i starts at sample i x 1600, the
    // same instant as video frame i.
    const int samplesPerFrame = 48000 / fps;
    AudioFormat format{48000, 1, SampleFormat::Float32, true};
    for (int i = 0; i < frames; ++i) {
        for (size_t t = 0; t < audioInputs.size(); ++t) {
            // Each track gets one frame's worth of mono samples before that frame's picture. Every
            // 15th frame's chunk is a 0.5-amplitude 1 kHz sine; the rest are silence, so a burst
            // lasts one frame.
            std::vector<uint8_t> bytes(size_t(samplesPerFrame) * sizeof(float));
            auto* s = reinterpret_cast<float*>(bytes.data());
            for (int n = 0; n < samplesPerFrame; ++n)
                s[n] = i % kBurstEvery == 0 ? float(0.5 * std::sin(2 * M_PI * 1000.0 * n / 48000.0)) : 0.f;
            waitReady(*writer, audioInputs[t]);
            writer->append(audioInputs[t],
                           AudioSample::make(format, std::move(bytes), MediaTime(int64_t(i) * samplesPerFrame, 48000)));
        }
        if (v < 0) continue;
        auto pixels = PixelBuffer::create(PixelFormat::BGRA, width, height);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = pixels->data() + size_t(y) * size_t(pixels->bytesPerRow());
            for (int x = 0; x < width; ++x) {
                // Bars are width / kBars wide (32 at 320), each showing bit kBars-1-bar of the
                // frame number: frame 5, binary 0000000101, lights bars 7 and 9. Levels are
                // video-range 235 and 16 on all colour bytes, alpha opaque.
                const int bar = x * kBars / width;
                const bool on = (i >> (kBars - 1 - bar)) & 1;
                const uint8_t value = on ? 235 : 16;
                row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = value;
                row[4 * x + 3] = 255;
            }
        }
        waitReady(*writer, v);
        auto sample = VideoSample::make(pixels, {{MediaTime(1, fps), MediaTime(i, fps), MediaTime::invalid()}});
        if (!writer->append(v, sample)) return "frame refused";
    }
    // Finishes input ids 0 up to the total of audio, never-fed and video inputs, so every declared
    // input is marked before the file closes.
    for (int input = 0; input < int(audioInputs.size() + emptyInputs.size()) + (v >= 0 ? 1 : 0); ++input)
        writer->markAsFinished(input);
    // The promise blocks until finishWriting's callback runs, which also keeps the captured
    // promise alive for it.
    std::promise<void> done;
    writer->finishWriting([&] { done.set_value(); });
    done.get_future().wait();
    if (writer->status() != MediaFileWriter::Status::Completed) return writer->error().value_or("not completed");
    // A completed file is not enough: any frame let go fails the write, since the tests expect
    // every numbered picture.
    if (v >= 0 && writer->framesLetGo(v) > 0) return std::to_string(writer->framesLetGo(v)) + " frames let go";
    return std::nullopt;
}

// Each bar is averaged over its middle half, trimming a quarter of the bar width per side and the
// picture's top and bottom quarters, so blur where bars meet stays out. At 320 x 240, bar 0
// averages x 8..23 over rows 60..179.
int readBars(const uint8_t* luma, int width, int height, int stride) {
    int number = 0;
    for (int bar = 0; bar < GeneratedRecording::kBars; ++bar) {
        const int x0 = bar * width / GeneratedRecording::kBars + width / GeneratedRecording::kBars / 4;
        const int x1 = (bar + 1) * width / GeneratedRecording::kBars - width / GeneratedRecording::kBars / 4;
        int64_t sum = 0, count = 0;
        for (int y = height / 4; y < height * 3 / 4; ++y)
            for (int x = x0; x < x1; ++x, ++count) sum += luma[size_t(y) * size_t(stride) + size_t(x)];
        const double mean = double(sum) / double(count);
        if (mean > 60 && mean < 190) return -1;  // neither black nor white: not a bar picture
        // Most significant bar first; 128 splits the 16 and 235 levels, so frame 5's bars read
        // back as 5.
        number = number * 2 + (mean >= 128 ? 1 : 0);
    }
    return number;
}

// An empty list when the file cannot be opened or has no video stream. Only the chosen stream's
// packets reach the decoder, and take drains every ready frame after each.
std::vector<DecodedFrame> decodeFrames(const std::filesystem::path& file) {
    std::vector<DecodedFrame> frames;
    std::string error;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return frames;
    avformat_find_stream_info(ctx, nullptr);
    const int stream = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        avformat_close_input(&ctx);
        return frames;
    }
    AVStream* st = ctx->streams[stream];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, st->codecpar);
    avcodec_open2(c, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    auto take = [&] {
        while (avcodec_receive_frame(c, frame) == 0) {
            DecodedFrame d;
            d.time = double(frame->best_effort_timestamp) * av_q2d(st->time_base);
            d.width = frame->width;
            d.height = frame->height;
            d.luma.resize(size_t(d.width) * size_t(d.height));
            // Same size in and out with point sampling: only the format changes, to 8-bit grey
            // with a stride equal to the width, as readBars is then told.
            sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), d.width,
                                       d.height, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
            uint8_t* planes[4] = {d.luma.data(), nullptr, nullptr, nullptr};
            int strides[4] = {d.width, 0, 0, 0};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
            d.number = readBars(d.luma.data(), d.width, d.height, d.width);
            frames.push_back(std::move(d));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(ctx, packet) >= 0) {
        if (packet->stream_index == stream) avcodec_send_packet(c, packet);
        av_packet_unref(packet);
        take();
    }
    // A null packet flushes the decoder so frames it still holds are taken too.
    avcodec_send_packet(c, nullptr);
    take();
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&c);
    avformat_close_input(&ctx);
    std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    return frames;
}

std::vector<double> burstOnsets(const std::filesystem::path& file) {
    int channels = 1, rate = 48000;
    const std::vector<float> samples = decodeAudio(file, &channels, &rate);
    std::vector<double> onsets;
    // A burst begins where the level rises after at least 10 ms of silence.
    const int64_t quiet = rate / 100;
    // Starting at the quiet length lets a burst at the very first sample count. At 48 kHz quiet is
    // 480 samples.
    int64_t silent = quiet;
    for (size_t i = 0; i < samples.size() / size_t(channels); ++i) {
        // Only the first channel is read. Inside a burst the level dips under 0.1 just for about
        // three samples around each zero crossing, far under 10 ms, so one burst gives one onset;
        // frame 15's starts at sample 24000, 0.5 s.
        const float s = std::abs(samples[i * size_t(channels)]);
        if (s > 0.1f) {
            if (silent >= quiet) onsets.push_back(double(i) / rate);
            silent = 0;
        } else {
            ++silent;
        }
    }
    return onsets;
}

}  // namespace qev::test
