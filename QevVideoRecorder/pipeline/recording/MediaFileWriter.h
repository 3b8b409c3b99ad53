#pragma once

#include "EncoderBudget.h"
#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <QTransform>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qev {

class SerialQueue;

// One media file written with FFmpeg: a QuickTime movie (one video track, AAC audio tracks)
// or a WAVE file (one 24-bit PCM track). Appending only queues the sample: conversion,
// encoding and muxing run on the writer's own encoder threads (one for the video, one for the
// audio), so the caller never waits for an encoder; it asks isReadyForMoreMediaData() first
// and drops what the backlog cannot take. A recording's video backlog also lets go of frames it
// took before its encoder showed how slow it is (see kVideoBacklogSeconds).
//
// A movie is written in fragments of half a second (one also opens at every key frame), each
// reaching the file as soon as it is complete, and a WAVE file's header is kept up to date
// with its data: a file cut short by a crash, a kill or a power cut plays up to about its last
// second. Finished, a movie becomes an ordinary one with its index at the end (MovieIndex),
// without copying its media. A file that could not be started is removed again, so no empty
// file stays behind.
//
// Thread contract: every method except status(), error() and errorCode() is called on one
// thread (the recording queue). The completion of finishWriting() and the failure handler run
// on an encoder thread.
class MediaFileWriter {
public:
    // As the "finished" log line reports them.
    enum class Status { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };
    enum class FileType { QuickTimeMovie, Wave };

    struct VideoSettings {
        int width = 0;
        int height = 0;
        int64_t averageBitRate = 0;
        int expectedFrameRate = 30;
        int maxKeyFrameInterval = 60;
        bool allowFrameReordering = false;

        // A file that need not keep pace with its source (an export) is encoded for quality
        // instead of in real time: the encoders named are tried in order, hardware HEVC ones
        // only when the budget allows hardware, a software one at the constant quality `crf`
        // with `preset` and up to `bFrames` B-frames. None: the recorder's real-time plan.
        struct Quality {
            std::vector<std::string> encoders;
            std::string preset = "medium";
            int crf = 20;
            int bFrames = 3;
        };
        std::optional<Quality> quality = std::nullopt;
    };

    struct AudioSettings {
        enum class Codec { LinearPCM24, AAC };
        Codec codec = Codec::AAC;
        int sampleRate = 48000;
        int channels = 1;
    };

    // Creates the file, never replacing one that exists. Fails with the file system's error
    // (`errorCode` takes its errno). The file is removed again when the writer goes before
    // startWriting() succeeded.
    static std::unique_ptr<MediaFileWriter> create(const std::filesystem::path& url, FileType type, std::string* error,
                                                   int* errorCode = nullptr);
    ~MediaFileWriter();

    MediaFileWriter(const MediaFileWriter&) = delete;
    MediaFileWriter& operator=(const MediaFileWriter&) = delete;

    // Adds the video track and opens its encoder (hardware HEVC when one opens, else the
    // budget's software choice; with `settings.quality`, the first of its encoders that opens).
    // Returns the input index, or -1 with `error` set.
    int addVideoInput(const VideoSettings& settings, const QTransform& transform,
                      const std::shared_ptr<EncoderBudget>& budget, std::string* error);
    int addAudioInput(const AudioSettings& settings, std::string* error);

    // Writes the file header; false with error() set when it cannot.
    bool startWriting();
    // Time zero of the file: every sample is placed at its presentation time minus `time`.
    void startSession(const MediaTime& time);

    Status status() const { return Status(status_.load()); }
    std::optional<std::string> error() const;
    // The system's errno behind error() (ENOSPC ...), or 0 when the failure has no such cause.
    int errorCode() const;
    // Called once, on the thread that failed, when writing first fails (a full disk, a device
    // gone, an encoder error). Set before startWriting().
    void setFailureHandler(std::function<void()> handler);

    // `repeat`: a video frame that shows the picture of the frame before it again, restamped
    // (a still picture written again to keep its file in picture): the backlog's time bound
    // never refuses it nor lets it go, only its count bound holds it.
    bool isReadyForMoreMediaData(int input, bool repeat = false) const;
    // Queues `sample` for encoding. False when it cannot be placed: it would not advance the
    // track's time (FFmpeg needs strictly increasing timestamps), or it lies wholly before time
    // zero, or the writer is not writing.
    bool append(int input, const SampleRef& sample, bool repeat = false);
    void markAsFinished(int input);
    // Drains the encoders, completes the file and closes it; `completion` runs on the encoder
    // thread afterwards, whatever the outcome (see status() and error()). A movie is then made
    // regular (MovieIndex::makeRegular); `stop` (a quit) ends its wait for another process's
    // finish of the same movie, which is then left for a later start to finish. `abandon` (a
    // quit that waits no longer) stops a movie not yet complete where its last whole fragment
    // ends, on the thread that asks, with the record beside it that a later start finishes it by
    // (MovieIndex::leaveForLater); its status is then Cancelled.
    void finishWriting(std::function<void()> completion, std::stop_token stop = {}, std::stop_token abandon = {});

    // Names of the hardware HEVC encoders a file may use, in the order they are tried.
    static std::vector<std::string> hardwareHevcEncoders();

    // The encoder that serves the video input ("libx265", "hevc_vaapi", "libx264" ...).
    std::string videoEncoderName() const;
    std::string videoEncoderNote() const;
    // The software encoder's preset ("ultrafast" ...); empty for a hardware encoder.
    std::string videoEncoderPreset() const;

    // Samples the backlog of one input may hold before the writer reports not ready. The video
    // backlog takes every frame a file holds back before opening (120) at once (a recording's
    // then keeps what its time bound allows), and otherwise lets an encoder that keeps pace fall
    // four seconds behind before a frame is lost; its memory is bounded like the frames held
    // back before opening. Audio shares the encoder thread with the video,
    // so its backlog covers more than the video's four seconds (10 ms buffers are usual).
    static constexpr int kVideoBacklogLimit = 120;
    static constexpr int kAudioBacklogLimit = 1000;
    // A recording's video backlog is also held to what its encoder gets through in this long,
    // at the pace it has kept lately: a machine too busy for the encoder loses frames while it
    // records, instead of encoding a backlog of minutes after the stop. A frame is refused when
    // the backlog with it would take longer (the frame under way counted for at least as long as
    // it has taken), and each time the encoder ends a frame, the frames waiting beyond this time
    // at its pace are let go, oldest first: those taken before a take's first frame showed the
    // pace, or before the encoder slowed down. The newest frame and a still picture's repeats
    // always stay. Every frame the file still holds is written within about this time of the stop.
    static constexpr double kVideoBacklogSeconds = 2.0;
    // A shorter backlog for an input whose producer can wait, as an export's can: it bounds
    // the memory queued frames take when frames come faster than the encoder takes them. Such
    // an input's backlog is bounded by this count alone.
    void setBacklogLimit(int input, int samples);
    // What a video input holds for its encoder: the frames (the one under way included) and the
    // wall time per frame the encoder has taken lately, 0 before it ended its first frame. Read
    // together, as the bound reads them. Any thread.
    struct VideoBacklog {
        int frames = 0;
        double secondsPerFrame = 0;
    };
    VideoBacklog videoBacklog(int input) const;
    // Frames of a video input let go from its backlog after they were taken. Any thread.
    int framesLetGo(int input) const;

private:
    MediaFileWriter() = default;
    struct Impl;
    struct Input;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> status_{int(Status::Unknown)};
};

}  // namespace qev
