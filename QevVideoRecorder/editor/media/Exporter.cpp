/*
 * Exports an edited movie. It builds the composition of the kept ranges, opens the source's video
 * and audio readers, and writes a hidden temporary QuickTime file beside the target, which is
 * renamed over the target only after the writer completes. run() drives everything on the calling
 * thread. For each output frame it first writes the audio through the end of that frame, then
 * decodes, optionally renders, converts to NV12, waits for the writer's backlog and appends. A
 * ProgressTicker thread reports a shared atomic fraction, and a Cleanup guard deletes the
 * temporary file on any return until the rename succeeds.
 */
#include "Exporter.h"

#include "ExportEncoding.h"
#include "RenderEngine.h"
#include "editor/core/PreviewPlayer.h"
#include "pipeline/recording/EncoderBudget.h"
#include "pipeline/recording/MediaFileWriter.h"
#include "pipeline/recording/TrackWriter.h"
#include "platform/CpuTime.h"
#include "platform/PixelBufferPool.h"
#include "platform/SystemLog.h"
#include "platform/SampleBuffer.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <libyuv/convert_from_argb.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <random>
#include <system_error>
#include <thread>

namespace qev {

namespace {

// The readers resample every track to this rate. Audio is written in chunks of at most kAudioChunk
// samples per track, each chunk one sample timed at audioDone / kAudioRate.
constexpr int kAudioRate = 48000;
constexpr int kAudioChunk = 1024;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// A name beside the target that no other export uses; hidden, so a file manager does not show
// a half-written movie.
std::filesystem::path temporaryBeside(const std::filesystem::path& target) {
    // The random part alone could repeat; the counter's low 16 bits keep names apart within the
    // process. For example, target "Trip.mp4" with random 0x1a2b3c4d and counter 0 gives
    // ".Trip.exporting-1a2b3c4d0000.mov"; the extension is always .mov.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const std::string stem = target.stem().string();
    char tag[48];
    // ".exporting-" plus 8 and 4 hex digits and the terminator is 24 characters, well inside the
    // 48-byte buffer.
    std::snprintf(tag, sizeof tag, ".exporting-%08x%04x", random(), counter.fetch_add(1) & 0xffff);
    return target.parent_path() / ("." + stem + tag + ".mov");
}

// Reports the fraction every 0.25 s from its own thread until stopped.
class ProgressTicker {
public:
    // Without a callback no thread starts, so stop() finds nothing to join. The thread holds a
    // reference to `fraction`, so the atomic must outlive the ticker; in run() it is declared
    // first.
    ProgressTicker(const Exporter::Progress& report, const std::atomic<double>& fraction) {
        if (!report) return;
        thread_ = std::thread([this, report, &fraction] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
                // The lock is dropped while reporting, so a slow callback cannot block stop(). The
                // first report goes out at once.
                lock.unlock();
                report(fraction.load());
                lock.lock();
                wake_.wait_for(lock, kProgressInterval, [this] { return stop_; });
            }
        });
    }
    ~ProgressTicker() { stop(); }
    // Stopping twice is harmless: the flag is set again and the joined thread is no longer
    // joinable. run() calls it explicitly so that no report follows the final progress(1.0).
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

PixelBufferRef toNV12(const PixelBuffer& bgra, PixelBufferPool& pool) {
    // 4:2:0 chroma covers 2x2 blocks, so odd sizes round down. A 1921x1081 BGRA frame gives a
    // 1920x1080 NV12 buffer, and ARGBToNV12 reads only that area. A null from the pool is returned
    // and reported by the caller as out of memory.
    auto out = pool.acquire(bgra.width() & ~1, bgra.height() & ~1);
    if (!out) return nullptr;
    libyuv::ARGBToNV12(bgra.data(), bgra.bytesPerRow(), out->data(0), out->bytesPerRow(0), out->data(1),
                       out->bytesPerRow(1), out->width(), out->height());
    return out;
}

// Both the writer's backlog limit and the NV12 pool size (this plus two) follow this count.
constexpr int kFramesAheadOfTheEncoder = 8;

// What the user reads when an export fails; the technical reason goes to the log.
constexpr const char* kUnavailable = "Экспорт в этом формате недоступен";
constexpr const char* kReadFailed = "Не удалось прочитать запись";
constexpr const char* kWriteFailed = "Не удалось записать файл";
constexpr const char* kNoSpace = "На диске не хватает места";
constexpr const char* kDrawFailed = "Не удалось подготовить кадр";

using Failure = ExportFailure;

Failure failure(const char* text, std::string why) { return {text, std::move(why)}; }

// A failure while the movie is written: a full disk says so, anything else is a write failure.
Failure writeFailure(std::string why, int errorCode) {
    // A full disk is recognised by errno or by the message text, because some reasons arrive only
    // as text with code 0. A fault-injection text containing "No space left" therefore yields
    // kNoSpace.
    const bool full = errorCode == ENOSPC || why.find("No space left") != std::string::npos;
    return {full ? kNoSpace : kWriteFailed, std::move(why)};
}

}  // namespace

// The mutex is needed because run() sets these fields from the exporting thread while another
// thread may read them.
std::string Exporter::videoEncoder() const {
    std::lock_guard lock(mutex_);
    return videoEncoder_;
}

std::string Exporter::videoPreset() const {
    std::lock_guard lock(mutex_);
    return videoPreset_;
}

// With no filter set, every encoder counts as available; the filter can only narrow that set.
bool Exporter::encoderAvailable(const std::string& name) const { return encoderFilter_ ? encoderFilter_(name) : true; }

std::string Exporter::choosePreset(const EditComposition& comp, VideoTrackReader& video, const std::string& encoder,
                                   int crf, int width, int height) {
    // A few consecutive frames from the middle of the edit, decoded and converted as the export
    // does it: the encoder is timed on them, and the decoding tells what the rest of the
    // export costs beside the encoder.
    constexpr int kFrames = 10;
    const double fps = comp.info.frameRate;
    const double middle = comp.duration() / 2;
    FrameConverter converter;
    std::vector<PixelBufferRef> frames;
    double pipelineSeconds = 0;
    int timedFrames = 0;
    // Each iteration times decoding plus conversion in this thread's CPU time, so other load on
    // the machine is not counted.
    for (int k = 0; k < kFrames; ++k) {
        const double start = threadCpuSeconds();
        const AVFrame* frame = video.frameAt(comp.sourceTime(middle + double(k) / fps), nullptr);
        if (!frame) break;
        auto pixels = converter.convert(*frame, PixelFormat::NV12, width, height);
        if (!pixels) break;
        // The first frame after the seek decodes from the key frame before it.
        if (k > 0) {
            pipelineSeconds += threadCpuSeconds() - start;
            ++timedFrames;
        }
        frames.push_back(std::move(pixels));
    }
    // When nothing could be decoded, no measurement is possible and the fastest preset is taken.
    if (frames.empty()) return ExportEncoding::presets().back();
    // Average CPU seconds per frame times fps gives the cores the rest of the pipeline needs. For
    // example, 0.01 s per frame at 30 fps is 0.3 cores. With only one frame decoded, nothing is
    // timed and the cost counts as zero.
    const double pipelineCores = timedFrames > 0 ? pipelineSeconds / timedFrames * fps : 0.0;
    const double usable = coresForTest_.value_or(EncoderBudget::usableCores());
    // With 8 usable cores, 0.85 × 8 − 0.3 leaves 6.5 cores for the encoder. The result is clamped
    // at zero when decoding alone exceeds the share; then no preset fits and the fastest is used.
    const double cores = std::max(0.0, ExportEncoding::kEncoderShare * usable - pipelineCores);
    return ExportEncoding::choosePreset(encoder, crf, frames, fps, cores);
}

std::optional<std::string> Exporter::exportMovie(const std::filesystem::path& source, const EditProject& project,
                                                 const std::filesystem::path& to, Preset preset,
                                                 const Progress& progress) {
    auto failed = run(source, project, to, preset, progress);
    if (!failed) return std::nullopt;
    // Cancellation is not an error worth logging; the user's description is still returned.
    if (failed->text != cancelledDescription())
        SystemLog::write("export of " + to.filename().string() + " failed: " + failed->why);
    return failed->text;
}

std::optional<ExportFailure> Exporter::run(const std::filesystem::path& source, const EditProject& project,
                                           const std::filesystem::path& to, Preset preset, const Progress& progress) {
    // Both fields hold the cancel description, so exportMovie can recognise it by its text.
    const Failure cancelled{cancelledDescription(), cancelledDescription()};
    // A cancel that arrived before the export started ends it here, before any work, since
    // cancelled_ is never reset.
    if (cancelled_.load()) return cancelled;
    auto built = composition(source, project.keptRanges());
    if (auto* error = std::get_if<std::string>(&built)) return failure(kReadFailed, *error);
    const EditComposition& comp = std::get<EditComposition>(built);

    std::error_code ec;
    // The failure is classified by ec.value(), so a full disk while creating folders reports
    // kNoSpace.
    std::filesystem::create_directories(to.parent_path(), ec);
    if (ec) return writeFailure(to.parent_path().string() + ": " + ec.message(), ec.value());

    std::unique_ptr<FrameRenderer> renderer;
    // Without a renderer, frames are decoded straight to NV12 at output size and the source's
    // transform goes into the file instead.
    if (needsRender(project))
        renderer = rendererFactory_ ? rendererFactory_(project, comp.renderSize)
                                    : RenderEngine::withInstalledModels(project, comp.renderSize, true);

    // Readers first: a source that cannot be decoded fails before any file is made.
    std::string error;
    // All readers open before the writer creates anything, so an undecodable source leaves no
    // file.
    std::unique_ptr<VideoTrackReader> video;
    if (comp.info.hasVideo) {
        video = VideoTrackReader::open(source, &error);
        if (!video) return failure(kReadFailed, error);
    }
    std::vector<std::unique_ptr<AudioTrackReader>> audio;
    for (int i = 0; i < comp.info.audioTracks; ++i) {
        auto reader = AudioTrackReader::open(source, i, kAudioRate, &error);
        if (!reader) return failure(kReadFailed, error);
        audio.push_back(std::move(reader));
    }

    const std::filesystem::path temporary = temporaryBeside(to);
    int createErrno = 0;
    auto writer = MediaFileWriter::create(temporary, MediaFileWriter::FileType::QuickTimeMovie, &error, &createErrno);
    if (!writer) return writeFailure(error, createErrno);
    // Cleanup holds references to the path and to this flag. Every return from here on deletes the
    // temporary file until the flag is set after the rename; removal errors are ignored.
    bool keepTemporary = false;
    struct Cleanup {
        const std::filesystem::path& file;
        bool& keep;
        ~Cleanup() {
            std::error_code ignored;
            if (!keep) std::filesystem::remove(file, ignored);
        }
    } cleanup{temporary, keepTemporary};

    const double fps = comp.info.frameRate;
    // -1 means no video input. finish() counts the inputs to mark as the audio inputs plus one
    // when this is set.
    int videoInput = -1;
    int outWidth = 0, outHeight = 0;
    if (video) {
        QTransform transform;
        // The renderer receives upright frames, so the transform stays identity on this path.
        if (renderer) {
            outWidth = renderer->outputSize().width();
            outHeight = renderer->outputSize().height();
        } else {
            outWidth = comp.info.width;
            outHeight = comp.info.height;
            transform = comp.info.transform;
        }
        // The encoders take even sizes.
        outWidth &= ~1;
        outHeight &= ~1;
        FormatDescription format;
        format.width = outWidth;
        format.height = outHeight;
        MediaFileWriter::VideoSettings settings = TrackWriter::writerVideoSettings(format, fps);
        settings.maxKeyFrameInterval = ExportEncoding::kKeyFrameInterval;
        // An export need not keep pace with a camera: it encodes for quality. HEVC goes
        // through a hardware encoder when one opens; the compatible preset always writes H.264.
        const bool hevc = preset == Preset::hevcMax;
        auto budget = std::make_shared<EncoderBudget>(1e6, hevc);
        if (hevc) {
            MediaFileWriter::VideoSettings::Quality hardware;
            // Only hardware encoders the filter allows are offered. Their error text is ignored
            // because a refusal falls through to the software encoder below.
            for (const auto& name : MediaFileWriter::hardwareHevcEncoders())
                if (encoderAvailable(name)) hardware.encoders.push_back(name);
            if (!hardware.encoders.empty()) {
                settings.quality = hardware;
                std::string ignored;
                videoInput = writer->addVideoInput(settings, transform, budget, &ignored);
            }
        }
        // Also reached for H.264 and when no hardware encoder opened. If the software encoder is
        // filtered out, the settings carry no encoder name or preset, and a refusal by the writer
        // fails as unavailable.
        if (videoInput < 0) {
            MediaFileWriter::VideoSettings::Quality software;
            const std::string name = hevc ? "libx265" : "libx264";
            software.crf = hevc ? ExportEncoding::kHevcCrf : ExportEncoding::kH264Crf;
            software.bFrames = ExportEncoding::kBFrames;
            if (encoderAvailable(name)) {
                software.encoders = {name};
                // The preset is measured only for an encoder this machine offers.
                software.preset = choosePreset(comp, *video, name, software.crf, outWidth, outHeight);
            }
            settings.quality = software;
            videoInput = writer->addVideoInput(settings, transform, budget, &error);
        }
        if (videoInput < 0) return failure(kUnavailable, std::string(hevc ? "HEVC" : "H.264") + ": " + error);
        // The writer's own backlog is four seconds, for a camera that cannot wait; drawing
        // can, and a few frames keep the encoder busy (1080p 4:2:0 frames are 3 MB each).
        writer->setBacklogLimit(videoInput, kFramesAheadOfTheEncoder);
        // The names come from the writer, so they reflect whichever encoder actually opened.
        std::lock_guard lock(mutex_);
        videoEncoder_ = writer->videoEncoderName();
        videoPreset_ = writer->videoEncoderPreset();
    }
    std::vector<int> audioInputs;
    for (const auto& reader : audio) {
        MediaFileWriter::AudioSettings settings;
        settings.codec = MediaFileWriter::AudioSettings::Codec::AAC;
        settings.sampleRate = kAudioRate;
        settings.channels = std::min(reader->channels(), 2);
        const int input = writer->addAudioInput(settings, &error);
        if (input < 0) return failure(kUnavailable, error);
        audioInputs.push_back(input);
    }
    if (!writer->startWriting())
        return writeFailure(writer->error().value_or("the movie could not be started"), writer->errorCode());
    // All sample times are edited time counted from zero.
    writer->startSession(MediaTime::zero());

    // Declared before the ticker, so it is destroyed after the ticker's thread has been joined.
    std::atomic<double> fraction{0};
    ProgressTicker ticker(progress, fraction);

    // On success every input is marked finished; the call waits on the promise until the writer's
    // callback fires. On failure it still finishes writing, so the writer stops before Cleanup
    // deletes the file, and the writer's status is not checked.
    auto finish = [&](bool complete) -> std::optional<Failure> {
        if (complete)
            for (int input = 0; input < int(audioInputs.size()) + (videoInput >= 0 ? 1 : 0); ++input)
                writer->markAsFinished(input);
        std::promise<void> done;
        writer->finishWriting([&done] { done.set_value(); });
        done.get_future().wait();
        if (!complete) return std::nullopt;
        if (writer->status() != MediaFileWriter::Status::Completed)
            return writeFailure(writer->error().value_or("the movie could not be completed"), writer->errorCode());
        return std::nullopt;
    };
    // The ticker stops first, so no report follows a failure; the original reason is returned in
    // place of finish()'s result.
    auto fail = [&](Failure why) -> std::optional<Failure> {
        ticker.stop();
        finish(false);
        return why;
    };
    // Waits until the input's backlog takes a sample; an export never drops one.
    auto waitReady = [&](int input) -> std::optional<Failure> {
        // Polls every millisecond and gives up when the writer leaves Writing or the export is
        // cancelled.
        while (!writer->isReadyForMoreMediaData(input)) {
            if (writer->status() != MediaFileWriter::Status::Writing)
                return writeFailure(writer->error().value_or("the movie could not be written"), writer->errorCode());
            if (cancelled_.load()) return cancelled;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    };

    const double duration = comp.duration();
    const int64_t audioTotal = comp.sampleCount(kAudioRate);
    int64_t audioDone = 0;

    // Writes the audio of edited samples [audioDone, until) of every track.
    auto writeAudio = [&](int64_t until) -> std::optional<Failure> {
        // Each chunk maps its edited sample range to source pieces, each with an offset inside the
        // chunk. The buffer is zero-filled, so any gap stays silent. With 1024 samples in stereo
        // that is 2048 floats, and a piece at offset 300 starts at float 600.
        until = std::min(until, audioTotal);
        while (audioDone < until) {
            const int64_t count = std::min(int64_t(kAudioChunk), until - audioDone);
            const auto pieces = comp.samplePieces(audioDone, count, kAudioRate);
            for (size_t t = 0; t < audio.size(); ++t) {
                const int channels = audio[t]->channels();
                std::vector<float> samples(size_t(count) * size_t(channels), 0.f);
                for (const auto& piece : pieces)
                    if (!audio[t]->read(piece.sourceSample, piece.count, samples.data() + piece.offset * channels,
                                        &error))
                        return failure(kReadFailed, error);
                AudioFormat format;
                format.sampleRate = kAudioRate;
                format.channels = channels;
                format.sampleFormat = SampleFormat::Float32;
                format.interleaved = true;
                std::vector<uint8_t> bytes(samples.size() * sizeof(float));
                std::memcpy(bytes.data(), samples.data(), bytes.size());
                auto sample = AudioSample::make(format, std::move(bytes), MediaTime(audioDone, kAudioRate));
                if (auto why = waitReady(audioInputs[t])) return why;
                if (!writer->append(audioInputs[t], sample))
                    return writeFailure(writer->error().value_or("an audio sample was refused"), writer->errorCode());
            }
            audioDone += count;
        }
        return std::nullopt;
    };

    if (video) {
        FrameConverter converter;
        // Frames wait in the writer's backlog, so the pool holds as many as are in flight.
        PixelBufferPool encoderFrames(PixelFormat::NV12, kFramesAheadOfTheEncoder + 2);
        // For example, 10.5 s at 30 fps gives 315 frames.
        const int64_t frames = std::llround(duration * fps);
        // At 30 fps one frame lasts 3000 ticks of the 90 kHz timescale.
        const MediaTime frameDuration = MediaTime::fromSeconds(1.0 / fps, 90000);
        // A renderer needs BGRA at the source size; without one, the decoder converts directly to
        // the encoder's NV12 at output size.
        const PixelFormat pixelFormat = renderer ? PixelFormat::BGRA : PixelFormat::NV12;
        const int decodeWidth = renderer ? comp.info.width : outWidth;
        const int decodeHeight = renderer ? comp.info.height : outHeight;
        for (int64_t k = 0; k < frames; ++k) {
            if (cancelled_.load()) return fail(cancelled);
            const double edited = double(k) / fps;
            // Audio is written up to the end of this frame before the frame itself, which keeps
            // both inputs interleaved. At 30 fps, frame 0 writes through llround(1/30 × 48000) =
            // 1600 samples.
            if (auto why = writeAudio(std::llround((double(k) + 1) / fps * kAudioRate))) return fail(*why);
            const double sourceTime = comp.sourceTime(edited);
            const AVFrame* frame = video->frameAt(sourceTime, &error);
            if (!frame) return fail(failure(kReadFailed, error.empty() ? "the source has no picture" : error));
            PixelBufferRef pixels = converter.convert(*frame, pixelFormat, decodeWidth & ~1, decodeHeight & ~1);
            if (!pixels) return fail(failure(kDrawFailed, "out of memory for a frame"));
            // The renderer expects an upright source. A null from upright skips rendering and
            // fails just below.
            if (renderer) pixels = upright(pixels, comp.info.quarterTurns());
            if (renderer && pixels) pixels = renderer->render(pixels, sourceTime, edited);
            if (!pixels) return fail(failure(kDrawFailed, "a frame could not be drawn"));
            // The encoder takes 4:2:0; converting here keeps that work off the encoder's thread
            // and the writer's backlog of frames at well under half the memory of BGRA.
            if (pixels->format() == PixelFormat::BGRA) pixels = toNV12(*pixels, encoderFrames);
            if (!pixels) return fail(failure(kDrawFailed, "out of memory for a frame"));
            if (fault_)
                if (auto why = fault_(k)) return fail(writeFailure(*why, 0));
            // Duration and presentation time use the 90 kHz timescale; the decode time is left
            // invalid.
            auto sample = VideoSample::make(
                pixels, {{frameDuration, MediaTime::fromSeconds(edited, 90000), MediaTime::invalid()}});
            if (auto why = waitReady(videoInput)) return fail(*why);
            if (!writer->append(videoInput, sample))
                return fail(writeFailure(writer->error().value_or("a frame was refused"), writer->errorCode()));
            // For example, edited 5 s of 10 s stores 0.5. A zero duration stores 0, avoiding a
            // division by zero.
            fraction.store(duration > 0 ? std::min(1.0, edited / duration) : 0.0);
        }
    }
    // Writes whatever audio remains after the last frame, or all of it when there is no video.
    if (auto why = writeAudio(audioTotal)) return fail(*why);
    if (cancelled_.load()) return fail(cancelled);

    // Stopping before finish() keeps every thread report ahead of the final progress(1.0).
    ticker.stop();
    if (auto why = finish(true)) return why;
    // The target is replaced only after the writer reports Completed. If the rename fails, the
    // temporary file is still deleted.
    std::filesystem::rename(temporary, to, ec);
    if (ec) return writeFailure(to.string() + ": " + ec.message(), ec.value());
    keepTemporary = true;
    if (progress) progress(1.0);
    return std::nullopt;
}

}  // namespace qev
