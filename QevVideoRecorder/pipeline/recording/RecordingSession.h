#pragma once

#include "EncoderBudget.h"
#include "RecorderError.h"
#include "TrackWriter.h"
#include "platform/MediaTime.h"
#include "platform/SampleBuffer.h"

#include <QDateTime>
#include <QTransform>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace qev {

class QueueTimer;
class SerialQueue;

// One recording in progress: one TrackWriter per planned track, all writing into one folder
// and sharing one start time on the host clock, so every file starts at the same instant.
// Paused time is cut out of every file; finishing closes all files together. A sample is
// placed by the time it was captured, not by when the session's queue gets to it: one captured
// before a pause is kept however late it comes, one captured during a pause is in no file.
//
// The programme is drawn only when its picture changes, yet its file shows the picture from
// the start to the stop: the first programme frame (of the recording, and after a resume)
// begins where the recording did, a still picture is written again every
// kStillProgramSeconds, and at the finish the last picture lasts until the stop.
//
// Thread contract: append, pause, resume and finish may be called from any thread and never
// block; their work runs in call order on the session's serial queue "qev.recording", which
// alone touches the session's state and its writers. The finish completion runs on the main
// thread.
class RecordingSession : public std::enable_shared_from_this<RecordingSession> {
public:
    // The raw value of a track is its file name inside the recording folder.
    enum class Track { camera, screen, program, microphone, systemAudio, callAudio };
    static constexpr std::array<Track, 6> allTracks{Track::camera,     Track::screen,      Track::program,
                                                    Track::microphone, Track::systemAudio, Track::callAudio};
    static const char* rawValue(Track track);
    // Exact, case-sensitive match with one of the six file names.
    static std::optional<Track> trackFromRawValue(std::string_view raw);
    // The file name of `track` in part `part` of a folder: a folder recorded into again (a
    // guest told to record the rest of a take whose files it holds) gets its later parts
    // beside the first, "microphone-2.wav", "camera-2.mov" ...; part 1 is the track's name.
    static std::string fileName(Track track, int part);

    using Completion = std::function<void(std::optional<RecorderError>)>;

    // How long a still programme picture goes before it is written again: every fragment of
    // the crash-safe movie then carries picture.
    static constexpr double kStillProgramSeconds = 0.25;

    // Creates the folder (with its parents; an existing folder is reused) and the writers. In a
    // folder that holds a file of a track already, the recording is the folder's next part:
    // the first part number none of whose files are there, so nothing there is overwritten.
    // Throws std::filesystem::filesystem_error when the folder cannot be created. `budget`
    // shares processor cores among the video encoders; none makes one for this machine.
    static std::shared_ptr<RecordingSession> create(const std::filesystem::path& folder, std::set<Track> tracks,
                                                    double fps, const QTransform& cameraTransform,
                                                    std::shared_ptr<EncoderBudget> budget = nullptr);
    ~RecordingSession();

    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    void append(SampleRef sample, Track track);
    // `frames` of the track were lost before they reached the session (capture too late, a
    // source queue full). Counted while recording and not paused, and reported with the
    // writers' own drops when the recording finishes.
    void countLost(Track track, int frames);
    void pause();
    void resume();
    // `completion` is called once on the main thread, after every file being written has been
    // closed, with the first failure found. `stop` (a quit) ends a file's wait for another
    // process's finish of its movie: that movie is left in fragments, for a later start.
    // `abandon` (a quit that waits no longer for the files) leaves every movie not yet complete
    // where its last whole fragment ends, with the record a later start finishes it by; the
    // completion may then never come.
    void finish(Completion completion, std::stop_token stop = {}, std::stop_token abandon = {});
    // `handler` hears, once and on the main thread, of the first file that fails while the
    // session records (its file could not be opened, or writing failed): the recording cannot
    // go on as planned, and whoever owns it stops it. Set right after creation.
    void setFailureHandler(std::function<void(RecorderError)> handler);
    // Whether the failure handler was called (main thread, once it has run).
    bool failureReported() const { return failureReported_.load(); }

    const std::filesystem::path& folder() const { return folder_; }
    // Which part of its folder this recording writes (fileName()); 1 in a new folder.
    int part() const { return part_; }
    const MediaTime& startTime() const { return startTime_; }
    const std::set<Track>& tracks() const { return tracks_; }
    // Whether the files keep anything of `sample`: it ends after the start (as the writers see
    // it, a sample without an end does). Any thread.
    bool reaches(const SampleBuffer& sample) const { return !TrackWriter::endsAtOrBefore(sample, startTime_); }

    // Waits for the queue and reads (tests, diagnostics).
    MediaTime pausedTotal() const;
    std::shared_ptr<TrackWriter> writer(Track track) const;
    int lostBeforeWriter(Track track) const;

    // A new folder for a locally started recording inside `root`, named by `startedAt` as
    // "yyyy-MM-dd_HH-mm-ss"; when that name is taken, "_2", "_3" ... is appended so an earlier
    // recording's files are never touched.
    static std::filesystem::path freshFolder(const std::filesystem::path& root, const QDateTime& startedAt);

private:
    RecordingSession(std::filesystem::path folder, std::set<Track> tracks);

    // Queue only.
    void handle(const SampleRef& sample, Track track, TrackWriter::Clock::time_point arrivedAt);
    // Hands a sample that lies outside every pause on to its writers, moved earlier by the paused
    // time before it.
    void place(const SampleRef& sample, Track track, TrackWriter::Clock::time_point arrivedAt);
    // The parts of `sound` that lie outside every pause, cut at the pauses' edges.
    std::vector<AudioSampleRef> outsidePauses(const AudioSampleRef& sound) const;
    void writerFailed(const RecorderError& error);
    // How much paused time lies before `time` (host clock), or none when `time` falls in a
    // pause: the one going on or one that has ended.
    std::optional<MediaTime> pausedBefore(const MediaTime& time) const;
    void appendProgram(const SampleRef& sample, TrackWriter::Clock::time_point arrivedAt);
    // Writes the last programme picture again, every kStillProgramSeconds, as long as each
    // copy ends by `time`.
    void holdProgramUntil(const MediaTime& time);
    void writeProgram(const VideoSampleRef& frame, bool repeated, TrackWriter::Clock::time_point arrivedAt);
    // The last picture lasts until `stoppedAt` (host clock), paused time cut out.
    void endProgram(const MediaTime& stoppedAt);

    std::filesystem::path folder_;
    int part_ = 1;
    MediaTime startTime_;
    std::set<Track> tracks_;
    std::unique_ptr<SerialQueue> queue_;
    std::map<Track, std::shared_ptr<TrackWriter>> writers_;
    std::map<Track, int> lostBeforeWriter_;
    bool active_ = true;
    bool paused_ = false;
    std::optional<MediaTime> pausedAt_;
    MediaTime pausedTotal_ = MediaTime::zero();
    // Every pause that has ended, in order, [from, to) on the host clock; pausedTotal_ is
    // their sum.
    struct PauseSpan {
        MediaTime from;
        MediaTime to;
    };
    std::vector<PauseSpan> pauses_;
    std::function<void(RecorderError)> failureHandler_;
    bool failureSeen_ = false;
    std::atomic<bool> failureReported_{false};
    // The programme's last frame as written (times with the paused time cut out), whether it
    // was one written again here, and where the next frame begins when it comes later (the
    // start, a resume).
    VideoSampleRef programLast_;
    bool programLastRepeated_ = false;
    std::optional<MediaTime> programFrom_;
    std::unique_ptr<QueueTimer> programTimer_;
};

}  // namespace qev
