#include "RecordingSession.h"

#include "FinishGroup.h"
#include "MovieIndex.h"
#include "PCMSampleBuilder.h"
#include "platform/HostClock.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLog.h"
#include "platform/ThreadRank.h"

#include <algorithm>
#include <system_error>

namespace qev {

const char* RecordingSession::rawValue(Track track) {
    switch (track) {
    case Track::camera: return "camera.mov";
    case Track::screen: return "screen.mov";
    case Track::program: return "program.mov";
    case Track::microphone: return "microphone.wav";
    case Track::systemAudio: return "system_audio.wav";
    case Track::callAudio: return "call_audio.wav";
    }
    return "";
}

std::optional<RecordingSession::Track> RecordingSession::trackFromRawValue(std::string_view raw) {
    for (Track track : allTracks)
        if (raw == rawValue(track)) return track;
    return std::nullopt;
}

std::string RecordingSession::fileName(Track track, int part) {
    if (part <= 1) return rawValue(track);
    const std::filesystem::path name = rawValue(track);
    return name.stem().string() + "-" + std::to_string(part) + name.extension().string();
}

namespace {

// The first part of `folder` none of whose track files exist (as a name: a link or a folder
// counts too); past a bound the last one tried, which the writers refuse to overwrite.
int freePart(const std::filesystem::path& folder) {
    constexpr int kMaxParts = 1000;
    for (int part = 1; part < kMaxParts; ++part) {
        const bool taken = std::any_of(
            RecordingSession::allTracks.begin(), RecordingSession::allTracks.end(), [&](RecordingSession::Track track) {
                std::error_code ec;
                return std::filesystem::exists(
                    std::filesystem::symlink_status(folder / RecordingSession::fileName(track, part), ec));
            });
        if (!taken) return part;
    }
    return kMaxParts;
}

}  // namespace

RecordingSession::RecordingSession(std::filesystem::path folder, std::set<Track> tracks)
    : folder_(std::move(folder)), tracks_(std::move(tracks)), queue_(std::make_unique<SerialQueue>("qev.recording")) {
    // Encoding is the batch work of a recording: the writers, their encoder queues and the
    // codecs' own threads are all started from this queue and take its rank. Capture and the
    // compositor must get a core the moment they wake, or frames are lost before anything is
    // written; a nicer value alone still lets a waking encoder preempt the compositor's tick.
    // The writers' backlog absorbs the encoders' delays, and when the cores suffice they still
    // get all they use.
    queue_->async([] { setCurrentThreadRank(ThreadRank::batch); });
}

RecordingSession::~RecordingSession() {
    // The timer and the writers go before the queue that ran them.
    programTimer_.reset();
    writers_.clear();
}

std::shared_ptr<RecordingSession> RecordingSession::create(const std::filesystem::path& folder, std::set<Track> tracks,
                                                           double fps, const QTransform& cameraTransform,
                                                           std::shared_ptr<EncoderBudget> budget) {
    std::filesystem::create_directories(folder);  // throws the file system's error
    // A reused folder may hold the record of a finish cut short whose movie was deleted since:
    // a movie of this recording could take that name, and its finish must not meet another's.
    for (const auto& dropped : MovieIndex::dropOrphanedRecords(folder)) SystemLog::write(dropped.describe());
    std::shared_ptr<RecordingSession> session(new RecordingSession(folder, std::move(tracks)));
    session->part_ = freePart(folder);
    session->startTime_ = HostClock::now();
    if (!budget) budget = std::make_shared<EncoderBudget>();

    auto planned = [&](Track t) { return session->tracks_.count(t) > 0; };
    // Every video file draws on the budget; each plans knowing how many share it.
    int videoFiles = 0;
    for (Track track : session->tracks_) videoFiles += std::filesystem::path(rawValue(track)).extension() == ".mov";
    budget->expectVideoStreams(videoFiles);
    for (Track track : session->tracks_) {
        std::vector<AudioSlot> extraAudio;
        switch (track) {
        case Track::camera:
            if (planned(Track::microphone)) extraAudio.push_back(AudioSlot::microphone);
            break;
        case Track::screen:
            if (planned(Track::systemAudio)) extraAudio.push_back(AudioSlot::system);
            break;
        case Track::program:
            if (planned(Track::microphone)) extraAudio.push_back(AudioSlot::microphone);
            if (planned(Track::systemAudio)) extraAudio.push_back(AudioSlot::system);
            if (planned(Track::callAudio)) extraAudio.push_back(AudioSlot::call);
            break;
        default: break;
        }
        const std::filesystem::path url = folder / fileName(track, session->part_);
        const bool isVideoFile = url.extension() == ".mov";
        auto writer = std::make_shared<TrackWriter>(url, session->startTime_, fps, std::move(extraAudio), isVideoFile,
                                                    track == Track::camera ? cameraTransform : QTransform(), budget);
        // The call's sound may begin at any moment of the take (a guest who joins late), or never
        // (a host alone): its format is the call mix's, known now, so the programme carries its
        // track from the start and never waits for it.
        if (track == Track::program && planned(Track::callAudio))
            writer->fixAudioFormat(AudioSlot::call, PCMSampleBuilder::format());
        // From the recording queue or an encoder thread; the session sorts it out on its queue.
        std::weak_ptr<RecordingSession> weak = session;
        writer->setFailureHandler([weak](const RecorderError& error) {
            if (auto self = weak.lock()) self->queue_->async([self, error] { self->writerFailed(error); });
        });
        session->writers_.emplace(track, std::move(writer));
    }
    if (planned(Track::program)) {
        session->programFrom_ = session->startTime_;
        std::weak_ptr<RecordingSession> weak = session;
        session->programTimer_ = std::make_unique<QueueTimer>(*session->queue_, [weak] {
            auto self = weak.lock();
            if (!self || !self->active_ || !self->programTimer_) return;
            // Up to when the firing was due, not to when the queue got to it: a pause asked for
            // meanwhile may not have reached the queue yet, and the picture would be held into it.
            const MediaTime due = HostClock::at(self->programTimer_->due());
            if (std::optional<MediaTime> cut = self->pausedBefore(due)) self->holdProgramUntil(due - *cut);
        });
        session->programTimer_->scheduleSeconds(kStillProgramSeconds / 2, kStillProgramSeconds / 2);
    }
    return session;
}

void RecordingSession::append(SampleRef sample, Track track) {
    if (!sample) return;
    // Stamped on arrival, like a pause: the queue runs nicer than the sources and may get to the
    // sample much later, and the writers' grace time must not count that delay.
    queue_->async([self = shared_from_this(), sample = std::move(sample), track, at = TrackWriter::Clock::now()] {
        self->handle(sample, track, at);
    });
}

void RecordingSession::countLost(Track track, int frames) {
    if (frames <= 0) return;
    queue_->async([self = shared_from_this(), track, frames] {
        if (self->active_ && !self->paused_ && self->writers_.count(track)) self->lostBeforeWriter_[track] += frames;
    });
}

int RecordingSession::lostBeforeWriter(Track track) const {
    int lost = 0;
    queue_->sync([&] {
        auto it = lostBeforeWriter_.find(track);
        if (it != lostBeforeWriter_.end()) lost = it->second;
    });
    return lost;
}

std::optional<MediaTime> RecordingSession::pausedBefore(const MediaTime& time) const {
    if (pausedAt_ && time >= *pausedAt_) return std::nullopt;
    MediaTime before = MediaTime::zero();
    for (const PauseSpan& pause : pauses_) {
        if (time < pause.from) break;
        if (time < pause.to) return std::nullopt;
        before = before + (pause.to - pause.from);
    }
    return before;
}

std::vector<AudioSampleRef> RecordingSession::outsidePauses(const AudioSampleRef& sound) const {
    const MediaTime begin = sound->presentationTime();
    const MediaTime end = begin + sound->duration();
    if (!begin.isNumeric() || !end.isNumeric() || sound->frameCount() <= 0) return {sound};
    std::vector<PauseSpan> pauses = pauses_;
    if (pausedAt_) pauses.push_back({*pausedAt_, std::max(end, *pausedAt_)});
    // The stretches of the sound between the pauses.
    std::vector<PauseSpan> kept;
    MediaTime from = begin;
    for (const PauseSpan& pause : pauses) {
        if (pause.to <= from) continue;
        if (pause.from >= end) break;
        if (pause.from > from) kept.push_back({from, pause.from});
        from = pause.to;
    }
    if (from < end) kept.push_back({from, end});
    if (kept.size() == 1 && kept[0].from == begin && kept[0].to == end) return {sound};
    const double rate = sound->format().sampleRate;
    const auto frameAt = [&](const MediaTime& time) {
        return std::clamp<int64_t>(std::llround((time - begin).seconds() * rate), 0, sound->frameCount());
    };
    std::vector<AudioSampleRef> parts;
    for (const PauseSpan& stretch : kept) {
        // Stamped with the stretch's own start (within a frame of its first frame's), which
        // lies outside every pause.
        if (AudioSampleRef part = sound->part(frameAt(stretch.from), frameAt(stretch.to), stretch.from))
            parts.push_back(std::move(part));
    }
    return parts;
}

void RecordingSession::handle(const SampleRef& given, Track track, TrackWriter::Clock::time_point arrivedAt) {
    if (!active_) return;
    // Sound is cut exactly at a pause's edges: none from within a pause is kept, and the sound
    // after a pause does not run ahead of its picture by what a buffer held past the pause's
    // start (a busy machine's buffers are long).
    if (auto sound = std::dynamic_pointer_cast<const AudioSample>(given)) {
        for (const AudioSampleRef& part : outsidePauses(sound)) place(part, track, arrivedAt);
        return;
    }
    place(given, track, arrivedAt);
}

void RecordingSession::place(const SampleRef& given, Track track, TrackWriter::Clock::time_point arrivedAt) {
    // The queue runs nicer than the sources and may get to a sample long after it was captured,
    // a pause or a resume having come meanwhile: the sample's own time says which side of a
    // pause it lies on. A sample without a time goes by the queue's state.
    const MediaTime captured = given->presentationTime();
    std::optional<MediaTime> cut;
    if (captured.isNumeric())
        cut = pausedBefore(captured);
    else if (!paused_)
        cut = pausedTotal_;
    if (!cut) return;
    SampleRef sample = given;
    if (*cut != MediaTime::zero()) {
        if (auto moved = given->retimed(-*cut)) sample = std::move(moved);
    }
    if (track == Track::program) {
        appendProgram(sample, arrivedAt);
        return;
    }
    auto writer = [&](Track t) -> TrackWriter* {
        auto it = writers_.find(t);
        return it == writers_.end() ? nullptr : it->second.get();
    };
    if (auto* main = writer(track)) main->append(sample, arrivedAt);
    switch (track) {
    case Track::microphone:
        if (auto* w = writer(Track::camera)) w->appendAudio(sample, AudioSlot::microphone, arrivedAt);
        if (auto* w = writer(Track::program)) w->appendAudio(sample, AudioSlot::microphone, arrivedAt);
        break;
    case Track::systemAudio:
        if (auto* w = writer(Track::screen)) w->appendAudio(sample, AudioSlot::system, arrivedAt);
        if (auto* w = writer(Track::program)) w->appendAudio(sample, AudioSlot::system, arrivedAt);
        break;
    case Track::callAudio:
        if (auto* w = writer(Track::program)) w->appendAudio(sample, AudioSlot::call, arrivedAt);
        break;
    default: break;
    }
}

void RecordingSession::appendProgram(const SampleRef& sample, TrackWriter::Clock::time_point arrivedAt) {
    auto it = writers_.find(Track::program);
    if (it == writers_.end()) return;
    auto frame = std::dynamic_pointer_cast<const VideoSample>(sample);
    const MediaTime duration = sample->duration();
    // What the writer will not keep (no picture, no length, over before the start) is passed on
    // as it is and never held.
    if (!frame || !frame->pixelBuffer() || !duration.isNumeric() || duration <= MediaTime::zero() ||
        frame->presentationTime() + duration <= startTime_) {
        it->second->append(sample, arrivedAt);
        return;
    }
    const MediaTime given = frame->presentationTime();
    MediaTime at = given;
    // The frame asked for at the start or a resume shows the picture from that moment on.
    if (programFrom_ && *programFrom_ < at) at = *programFrom_;
    programFrom_.reset();
    holdProgramUntil(at);
    if (programLast_) {
        // Never at or before the last frame, and never over one written again here: the copy
        // may have been made while this frame was on its way.
        const MediaTime lastAt = programLast_->presentationTime();
        const MediaTime lastEnd = lastAt + programLast_->duration();
        if (at <= lastAt || ((programLastRepeated_ || at != given) && at < lastEnd)) at = lastEnd;
    }
    VideoSampleRef placed = at == given ? frame : frame->retimedVideo(at - given);
    if (placed) writeProgram(placed, false, arrivedAt);
}

void RecordingSession::holdProgramUntil(const MediaTime& time) {
    const MediaTime step = MediaTime::fromSeconds(kStillProgramSeconds, 1000);
    while (programLast_) {
        const MediaTime at = programLast_->presentationTime() + step;
        if (at + programLast_->duration() > time) return;
        VideoSampleRef again = programLast_->retimedVideo(step);
        if (!again) return;
        writeProgram(again, true, TrackWriter::Clock::now());
        // The picture already stands past a resume: the frame asked for then keeps its time.
        if (programFrom_ && *programFrom_ <= at) programFrom_.reset();
    }
}

void RecordingSession::writeProgram(const VideoSampleRef& frame, bool repeated,
                                    TrackWriter::Clock::time_point arrivedAt) {
    auto it = writers_.find(Track::program);
    if (it == writers_.end()) return;
    if (repeated)
        it->second->appendRepeat(frame, arrivedAt);
    else
        it->second->append(frame, arrivedAt);
    programLast_ = frame;
    programLastRepeated_ = repeated;
}

void RecordingSession::endProgram(const MediaTime& stoppedAt) {
    programTimer_.reset();
    if (active_ && programLast_) {
        const MediaTime stop = (paused_ && pausedAt_ ? *pausedAt_ : stoppedAt) - pausedTotal_;
        holdProgramUntil(stop);
        const MediaTime lastEnd = programLast_->presentationTime() + programLast_->duration();
        const MediaTime from = stop - programLast_->duration();
        if (from >= lastEnd) {
            if (VideoSampleRef last = programLast_->retimedVideo(from - programLast_->presentationTime()))
                writeProgram(last, true, TrackWriter::Clock::now());
        }
    }
    // The writer holds what it still has to encode; the picture goes back to its pool after.
    programLast_.reset();
}

void RecordingSession::setFailureHandler(std::function<void(RecorderError)> handler) {
    queue_->async([self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->failureHandler_ = std::move(handler);
    });
}

void RecordingSession::writerFailed(const RecorderError& error) {
    // Only the first failure, and only while recording: failures met while finishing reach the
    // owner through finish's completion.
    if (!active_ || failureSeen_) return;
    failureSeen_ = true;
    if (!failureHandler_) return;
    onMain([self = shared_from_this(), handler = failureHandler_, error] {
        self->failureReported_ = true;
        handler(error);
    });
}

// The moments are taken when asked, not when the queue gets to them: the queue runs nicer than
// the rest of the program and may be late by a good part of a second on a busy machine, which
// would leave that much of the pause in every file as a frozen stretch.
void RecordingSession::pause() {
    queue_->async([self = shared_from_this(), at = HostClock::now()] {
        if (!self->active_ || self->paused_) return;
        self->paused_ = true;
        self->pausedAt_ = at;
    });
}

void RecordingSession::resume() {
    queue_->async([self = shared_from_this(), at = HostClock::now()] {
        if (!self->paused_ || !self->pausedAt_) return;
        self->pauses_.push_back({*self->pausedAt_, at});
        self->pausedTotal_ = self->pausedTotal_ + (at - *self->pausedAt_);
        self->pausedAt_.reset();
        self->paused_ = false;
        // Still set, it is the start: no programme frame has come since.
        if (self->writers_.count(Track::program) && !self->programFrom_) self->programFrom_ = at - self->pausedTotal_;
    });
}

void RecordingSession::finish(Completion completion, std::stop_token stop, std::stop_token abandon) {
    // The stop is when it was asked for, like a pause.
    queue_->async([self = shared_from_this(), completion = std::move(completion), at = HostClock::now(), stop,
                   abandon]() mutable {
        self->endProgram(at);
        self->active_ = false;
        // Next to each writer's own "finished ..., dropped N" line.
        for (const auto& [track, lost] : self->lostBeforeWriter_)
            SystemLog::write(std::string(rawValue(track)) + " lost before the writer " + std::to_string(lost));
        auto group = std::make_shared<FinishGroup>();
        group->enter();  // held until every writer has had its turn
        for (auto& [track, writer] : self->writers_) writer->finish(group, stop, abandon);
        group->notify([self, completion = std::move(completion)]() mutable {
            onMain([self, completion = std::move(completion)] {
                std::optional<RecorderError> first;
                for (auto& [track, writer] : self->writers_) {
                    if (auto failure = writer->failure()) {
                        first = std::move(failure);
                        break;
                    }
                }
                if (completion) completion(std::move(first));
            });
        });
        group->leave();
    });
}

MediaTime RecordingSession::pausedTotal() const {
    MediaTime total;
    queue_->sync([&] { total = pausedTotal_; });
    return total;
}

std::shared_ptr<TrackWriter> RecordingSession::writer(Track track) const {
    std::shared_ptr<TrackWriter> found;
    queue_->sync([&] {
        auto it = writers_.find(track);
        if (it != writers_.end()) found = it->second;
    });
    return found;
}

std::filesystem::path RecordingSession::freshFolder(const std::filesystem::path& root, const QDateTime& startedAt) {
    const std::string base = startedAt.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")).toStdString();
    std::filesystem::path candidate = root / base;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(candidate, ec); ++n) candidate = root / (base + "_" + std::to_string(n));
    return candidate;
}

}  // namespace qev
