#pragma once

#include "EncoderBudget.h"
#include "MediaFileWriter.h"
#include "RecorderError.h"
#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <QTransform>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace qev {

class FinishGroup;
class MediaFileWriter;

// The audio sources a movie file can carry as extra audio tracks.
enum class AudioSlot { microphone, system, call };

// What a writer learns of a sample's format before it can open its file.
struct FormatDescription {
    SampleBuffer::MediaType mediaType = SampleBuffer::MediaType::Video;
    int width = 0;                     // video
    int height = 0;                    // video
    std::optional<AudioFormat> audio;  // audio stream description, when the sample has one

    static FormatDescription of(const SampleBuffer& sample);
    bool isVideo() const { return mediaType == SampleBuffer::MediaType::Video; }
};

// Writes one file of a recording: a QuickTime movie (one video track and up to three extra
// audio tracks) or a WAVE file (one audio track). It holds samples back until it knows the
// formats it will carry (or 0.7 s have passed), opens the file, writes what it held back and
// then writes each sample as it comes. It never waits for the encoder: a sample the encoder's
// backlog cannot take is dropped and counted.
//
// Thread contract: every method runs on the recording session's serial queue. Only the
// completion of finishing runs elsewhere (the file's encoder thread); it touches `failure`
// (locked) and `droppedFrames` (atomic).
class TrackWriter : public std::enable_shared_from_this<TrackWriter> {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kMaxPendingMain = 120;
    static constexpr size_t kMaxPendingAudio = 400;
    static constexpr double kOpenGraceSeconds = 0.7;

    TrackWriter(std::filesystem::path url, MediaTime startTime, double fps, std::vector<AudioSlot> audioSlots,
                bool isVideoFile, QTransform videoTransform, std::shared_ptr<EncoderBudget> budget);
    ~TrackWriter();

    // Told once, on the thread that saw it, of the writer's first failure: its file could not
    // be opened, or writing failed (a full disk, a device gone). Set before the first sample.
    using FailureHandler = std::function<void(const RecorderError&)>;
    void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }

    // `arrivedAt` is when the sample was handed to the recording, which may be well before this
    // call on a busy machine: the grace time before opening counts from arrivals, so a slow
    // recording queue never costs a file a track whose source delivered in time.
    void append(const SampleRef& sample, Clock::time_point arrivedAt = Clock::now());
    // A still picture written again, restamped, to keep the file in picture: the encoder's
    // backlog takes it past its time bound (MediaFileWriter::isReadyForMoreMediaData).
    void appendRepeat(const SampleRef& sample, Clock::time_point arrivedAt = Clock::now());
    void appendAudio(const SampleRef& sample, AudioSlot slot, Clock::time_point arrivedAt = Clock::now());
    // The format of `slot` (one of the file's slots) is known before its first sample: the file
    // waits for nothing of it, and carries its track from the start however late its sound
    // begins. Called before the first sample.
    void fixAudioFormat(AudioSlot slot, const AudioFormat& format);
    // Closes the file (see MediaFileWriter::finishWriting, which `stop` and `abandon` are passed to).
    void finish(const std::shared_ptr<FinishGroup>& group, std::stop_token stop = {}, std::stop_token abandon = {});

    const std::filesystem::path& url() const { return url_; }
    std::optional<RecorderError> failure() const;
    // Samples refused, and video frames the encoder's backlog let go after it took them.
    int droppedFrames() const;
    // What the video encoder still holds (MediaFileWriter::videoBacklog); none before the file
    // opens.
    MediaFileWriter::VideoBacklog videoBacklog() const;
    bool isOpen() const { return writer_ != nullptr; }
    size_t pendingMainCount() const { return pendingMain_.size(); }
    size_t pendingAudioCount(AudioSlot slot) const;
    // The encoder of the video track once the file is open ("libx265", "libx264" ...).
    std::string videoEncoder() const;
    std::string videoPreset() const;

    // Encoder settings of the files, from the main format and the frame rate.
    struct VideoSettingsValues {
        int width;
        int height;
        int64_t averageBitRate;
        int expectedSourceFrameRate;
        int maxKeyFrameInterval;
        bool allowFrameReordering;
    };
    static VideoSettingsValues videoSettings(const FormatDescription& format, double fps);
    // The same values as the movie writer takes them.
    static MediaFileWriter::VideoSettings writerVideoSettings(const FormatDescription& format, double fps);
    struct AudioSettingsValues {
        int sampleRate;
        int channels;
    };
    static AudioSettingsValues pcmSettings(const FormatDescription& format);
    static AudioSettingsValues aacSettings(const FormatDescription& format);
    // Whether `sample` is over by `time`: a file starting then keeps nothing of it. A sample
    // without a valid end is never over.
    static bool endsAtOrBefore(const SampleBuffer& sample, const MediaTime& time);

private:
    void openIfReady(Clock::time_point arrivedAt);
    void open();                 // throws RecorderError
    bool openAndWritePending();  // false when open() failed (failure set)
    void appendMain(const SampleRef& sample, Clock::time_point arrivedAt, bool repeat);
    void writePending();
    void dropPending();
    void writeTo(int input, bool haveInput, const SampleRef& sample, bool repeat = false);
    void setFailure(RecorderError error);

    // Recording queue.
    std::filesystem::path url_;
    MediaTime startTime_;
    double fps_;
    std::vector<AudioSlot> audioSlots_;
    bool isVideoFile_;
    QTransform videoTransform_;
    std::unique_ptr<MediaFileWriter> writer_;
    std::optional<int> mainInput_;
    std::map<AudioSlot, int> audioInputs_;
    std::optional<FormatDescription> mainFormat_;
    std::map<AudioSlot, FormatDescription> audioFormats_;
    struct HeldFrame {
        SampleRef sample;
        bool repeat = false;
    };
    std::deque<HeldFrame> pendingMain_;
    std::map<AudioSlot, std::deque<SampleRef>> pendingAudio_;
    std::optional<Clock::time_point> firstSampleAt_;
    // The newest main sample the encoder's backlog could not take, while none came after it.
    SampleRef lastDroppedMain_;
    std::shared_ptr<EncoderBudget> budget_;
    FailureHandler failureHandler_;

    // Any thread.
    mutable std::mutex failureMutex_;
    std::optional<RecorderError> failure_;
    std::atomic<int> droppedFrames_{0};
};

}  // namespace qev
