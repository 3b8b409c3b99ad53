/*
 * Writes one recording file, holding main and audio samples in memory until the main format is
 * known and every configured audio slot has a format, or until the grace time since the first
 * arrival has run out. open() then creates the MediaFileWriter. It adds one video or PCM main
 * input and one AAC input per slot whose format is known, and writePending() flushes what was
 * held. After opening, every sample goes straight through writeTo. writeTo counts any sample the
 * writer refuses and remembers the newest refused main sample, so finish() can try it once more
 * before marking the inputs finished. Failures from opening and finishing go through setFailure,
 * while a writing failure on the encoder thread reaches the failure handler directly.
 */
#include "TrackWriter.h"

#include "FinishGroup.h"
#include "MediaFileWriter.h"
#include "platform/SystemLog.h"
#include "settings/NetLog.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qev {

namespace {

// Only the last path component appears in log lines.
std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

}  // namespace

// The media type is kept for every sample. Dimensions come only from a VideoSample, and the audio
// format only from an AudioSample whose format is valid, so an invalid format leaves `audio` empty
// and later falls back to 48000 Hz mono.
FormatDescription FormatDescription::of(const SampleBuffer& sample) {
    FormatDescription d;
    d.mediaType = sample.mediaType();
    if (auto* video = dynamic_cast<const VideoSample*>(&sample)) {
        d.width = video->width();
        d.height = video->height();
    } else if (auto* audio = dynamic_cast<const AudioSample*>(&sample)) {
        if (audio->format().isValid()) d.audio = audio->format();
    }
    return d;
}

// A null budget is replaced by a default-constructed EncoderBudget, so addVideoInput always
// receives one.
TrackWriter::TrackWriter(std::filesystem::path url, MediaTime startTime, double fps, std::vector<AudioSlot> audioSlots,
                         bool isVideoFile, QTransform videoTransform, std::shared_ptr<EncoderBudget> budget)
    : url_(std::move(url)),
      startTime_(startTime),
      fps_(fps),
      audioSlots_(std::move(audioSlots)),
      isVideoFile_(isVideoFile),
      videoTransform_(videoTransform),
      budget_(budget ? std::move(budget) : std::make_shared<EncoderBudget>()) {}

TrackWriter::~TrackWriter() = default;

// Locked because setFailure can run on the encoder thread through the finish completion.
std::optional<RecorderError> TrackWriter::failure() const {
    std::lock_guard lock(failureMutex_);
    return failure_;
}

// Every failure is logged and replaces the stored one, but only the first reaches the handler.
// `first` is decided under the lock and the handler runs after it is released, so a handler that
// calls failure() does not block on the same mutex.
void TrackWriter::setFailure(RecorderError error) {
    SystemLog::write(fileName(url_) + " failed: " + error.localizedDescription());
    // The user reads the short text; the diagnostic log keeps what the system said.
    NetLog::write(fileName(url_) + " failed: " + error.technicalDescription());
    bool first = false;
    {
        std::lock_guard lock(failureMutex_);
        first = !failure_;
        failure_ = error;
    }
    if (first && failureHandler_) failureHandler_(error);
}

// Uses find rather than operator[], so asking about a slot that never queued anything returns 0
// without adding an entry.
size_t TrackWriter::pendingAudioCount(AudioSlot slot) const {
    auto it = pendingAudio_.find(slot);
    return it == pendingAudio_.end() ? 0 : it->second.size();
}

// The writer's own count of frames it took and then let go is added only once the file is open
// with a main input; before that only refusals counted here are reported.
int TrackWriter::droppedFrames() const {
    return droppedFrames_.load() + (writer_ && mainInput_ ? writer_->framesLetGo(*mainInput_) : 0);
}

MediaFileWriter::VideoBacklog TrackWriter::videoBacklog() const {
    return writer_ && mainInput_ ? writer_->videoBacklog(*mainInput_) : MediaFileWriter::VideoBacklog{};
}

std::string TrackWriter::videoEncoder() const { return writer_ ? writer_->videoEncoderName() : std::string(); }
std::string TrackWriter::videoPreset() const { return writer_ ? writer_->videoEncoderPreset() : std::string(); }

// A sample at 9.5 s lasting 0.5 s ends at 10 s and is discarded for a start of 10 s; one ending at
// 10.1 s is kept, so its tail reaches the file.
bool TrackWriter::endsAtOrBefore(const SampleBuffer& sample, const MediaTime& time) {
    const MediaTime end = sample.presentationTime() + sample.duration();
    if (!end.isValid() || end.isIndefinite()) return false;
    return end <= time;
}

// The bit rate is 0.3 bits per pixel per frame with the unrounded rate: 1920x1080 at 30 fps gives
// 1920*1080*30*0.3 = 18,662,400 bit/s. The frame rate is rounded (29.97 becomes 30), and the
// key-frame interval equals it but is never below 1, so a rate under 0.5 still gives 1.
TrackWriter::VideoSettingsValues TrackWriter::videoSettings(const FormatDescription& format, double fps) {
    const int w = format.width;
    const int h = format.height;
    const int r = int(std::lround(fps));
    // A key frame every second: the movie is written in short fragments, cut at every key
    // frame, so a file cut short loses at most about a second and still seeks well.
    return {w, h, int64_t(double(h) * double(w) * fps * 0.3), r, std::max(1, r), false};
}

MediaFileWriter::VideoSettings TrackWriter::writerVideoSettings(const FormatDescription& format, double fps) {
    const auto v = videoSettings(format, fps);
    return {
        v.width, v.height, v.averageBitRate, v.expectedSourceFrameRate, v.maxKeyFrameInterval, v.allowFrameReordering};
}

// Without a known format the main WAVE track uses 48000 Hz mono; otherwise the rate is rounded and
// every channel is kept.
TrackWriter::AudioSettingsValues TrackWriter::pcmSettings(const FormatDescription& format) {
    if (!format.audio) return {48000, 1};
    return {int(std::lround(format.audio->sampleRate)), format.audio->channels};
}

// Channels are capped at two for the extra AAC tracks: a six-channel source becomes stereo, while
// a PCM main track keeps all six.
TrackWriter::AudioSettingsValues TrackWriter::aacSettings(const FormatDescription& format) {
    if (!format.audio) return {48000, 1};
    return {int(std::lround(format.audio->sampleRate)), std::min(format.audio->channels, 2)};
}

// A sample is silently ignored while the file is not open or not Writing, and when there is no
// input for it. Otherwise it counts as dropped if the writer is not ready or the append fails. For
// the main input a success clears lastDroppedMain_ and a refusal replaces it, so it only ever
// holds the newest refused main sample with nothing written after it.
void TrackWriter::writeTo(int input, bool haveInput, const SampleRef& sample, bool repeat) {
    if (!writer_ || writer_->status() != MediaFileWriter::Status::Writing) return;
    if (!haveInput) return;
    const bool main = mainInput_ && input == *mainInput_;
    if (writer_->isReadyForMoreMediaData(input, repeat) && writer_->append(input, sample, repeat)) {
        if (main) lastDroppedMain_.reset();
        return;
    }
    droppedFrames_.fetch_add(1);
    if (main) lastDroppedMain_ = sample;
}

void TrackWriter::append(const SampleRef& sample, Clock::time_point arrivedAt) { appendMain(sample, arrivedAt, false); }

void TrackWriter::appendRepeat(const SampleRef& sample, Clock::time_point arrivedAt) {
    appendMain(sample, arrivedAt, true);
}

void TrackWriter::appendMain(const SampleRef& sample, Clock::time_point arrivedAt, bool repeat) {
    // Nothing is held or written once a failure is recorded, nor anything wholly before the start
    // time.
    if (!sample || failure()) return;
    if (endsAtOrBefore(*sample, startTime_)) return;
    if (writer_) {
        // Without a main input haveInput is false, and the sample is ignored without being
        // counted.
        writeTo(mainInput_.value_or(-1), mainInput_.has_value(), sample, repeat);
        return;
    }
    // The first main sample fixes the format and starts the grace clock.
    if (!mainFormat_) mainFormat_ = FormatDescription::of(*sample);
    if (!firstSampleAt_) firstSampleAt_ = arrivedAt;
    // At most kMaxPendingMain (120) frames are held. The 121st and later are counted as dropped
    // rather than queued, so the oldest frames survive.
    if (pendingMain_.size() > kMaxPendingMain - 1) {
        droppedFrames_.fetch_add(1);
    } else {
        pendingMain_.push_back({sample, repeat});
    }
    // Every arrival may be the one that makes the file ready to open.
    openIfReady(arrivedAt);
}

void TrackWriter::appendAudio(const SampleRef& sample, AudioSlot slot, Clock::time_point arrivedAt) {
    if (!sample || failure()) return;
    if (std::find(audioSlots_.begin(), audioSlots_.end(), slot) == audioSlots_.end()) return;
    if (endsAtOrBefore(*sample, startTime_)) return;
    if (writer_) {
        auto it = audioInputs_.find(slot);
        if (it == audioInputs_.end()) return;  // no track for this slot: ignored, not counted
        writeTo(it->second, true, sample);
        return;
    }
    // Only the first sample of a slot sets its format, unless fixAudioFormat already supplied one.
    if (!audioFormats_.count(slot)) audioFormats_.emplace(slot, FormatDescription::of(*sample));
    if (!firstSampleAt_) firstSampleAt_ = arrivedAt;
    auto& list = pendingAudio_[slot];
    list.push_back(sample);
    // Audio keeps the newest kMaxPendingAudio (400) buffers per slot. The oldest one is discarded
    // and, unlike a main frame, is not counted as dropped.
    if (list.size() > kMaxPendingAudio) list.pop_front();
    openIfReady(arrivedAt);
}

// Replaces any format learned from a sample, so that slot counts as known in openIfReady from then
// on.
void TrackWriter::fixAudioFormat(AudioSlot slot, const AudioFormat& format) {
    if (std::find(audioSlots_.begin(), audioSlots_.end(), slot) == audioSlots_.end() || !format.isValid()) return;
    FormatDescription description;
    description.mediaType = SampleBuffer::MediaType::Audio;
    description.audio = format;
    audioFormats_[slot] = description;
}

// Audio alone never opens the file. With every slot's format known it opens at once; otherwise it
// opens only when this arrival is more than 0.7 s after the first. For example, with the first
// sample at t=0 and the microphone format still unknown, an arrival at t=0.71 opens the file
// without a microphone track, and later microphone samples find no input and are ignored.
void TrackWriter::openIfReady(Clock::time_point arrivedAt) {
    if (!mainFormat_) return;
    // Between arrivals, not until now: samples handed over together stay together however late
    // the recording queue gets to them.
    const double elapsed = firstSampleAt_ ? std::chrono::duration<double>(arrivedAt - *firstSampleAt_).count() : 0.0;
    const bool allKnown =
        std::all_of(audioSlots_.begin(), audioSlots_.end(), [&](AudioSlot s) { return audioFormats_.count(s) > 0; });
    if (!allKnown && !(elapsed > kOpenGraceSeconds)) return;
    openAndWritePending();
}

// On a thrown RecorderError the held samples are released and the error is recorded. writer_ stays
// null, and because failure() is now set, later appends return at once.
bool TrackWriter::openAndWritePending() {
    try {
        open();
    } catch (const RecorderError& error) {
        setFailure(error);
        dropPending();
        return false;
    }
    writePending();
    return true;
}

void TrackWriter::dropPending() {
    // A failed writer never writes what it held; let the pictures go back to their pools.
    pendingMain_.clear();
    pendingAudio_.clear();
}

// Main frames go first, then each slot's audio in AudioSlot order. Held audio of a slot without an
// input is discarded. The encoder may refuse part of this burst, and each refusal counts as a
// drop.
void TrackWriter::writePending() {
    for (const auto& held : pendingMain_)
        writeTo(mainInput_.value_or(-1), mainInput_.has_value(), held.sample, held.repeat);
    for (const auto& [slot, list] : pendingAudio_) {
        auto it = audioInputs_.find(slot);
        if (it == audioInputs_.end()) continue;
        for (const auto& sample : list) writeTo(it->second, true, sample);
    }
    dropPending();
}

// Any throw here happens before writer_, mainInput_ and audioInputs_ are assigned, so the object
// stays unopened and the local writer is destroyed. They are assigned only after startWriting and
// startSession succeed.
void TrackWriter::open() {
    if (!mainFormat_) return;
    const std::string name = fileName(url_);
    std::string error;
    int code = 0;
    auto writer = MediaFileWriter::create(
        url_, isVideoFile_ ? MediaFileWriter::FileType::QuickTimeMovie : MediaFileWriter::FileType::Wave, &error,
        &code);
    if (!writer) throw RecorderError::platform(error, code);

    // -1 means no input; a negative result from the add calls means failure, with `error` filled.
    int mainInput = -1;
    if (mainFormat_->isVideo()) {
        mainInput = writer->addVideoInput(writerVideoSettings(*mainFormat_, fps_), videoTransform_, budget_, &error);
        if (mainInput >= 0) {
            std::string line = name + " video encoder " + writer->videoEncoderName();
            const std::string note = writer->videoEncoderNote();
            if (!note.empty()) line += " (" + note + ")";
            SystemLog::write(line);
            // The diagnostic log is where a user looks for why a track is H.264.
            NetLog::write(line);
        }
    } else {
        const auto a = pcmSettings(*mainFormat_);
        mainInput = writer->addAudioInput(
            {MediaFileWriter::AudioSettings::Codec::LinearPCM24, a.sampleRate, a.channels}, &error);
    }
    // An empty error text falls back to the file name, so the message still names the file.
    if (mainInput < 0) throw RecorderError::cannotStart(error.empty() ? name : error);

    std::map<AudioSlot, int> audioInputs;
    for (AudioSlot slot : audioSlots_) {
        auto format = audioFormats_.find(slot);
        // A slot whose format never became known gets no track.
        if (format == audioFormats_.end()) continue;
        const auto a = aacSettings(format->second);
        int input =
            writer->addAudioInput({MediaFileWriter::AudioSettings::Codec::AAC, a.sampleRate, a.channels}, &error);
        if (input < 0) throw RecorderError::cannotStart(error.empty() ? name : error);
        audioInputs.emplace(slot, input);
    }

    // The moment writing fails, the recording hears of it (the file itself keeps its failure
    // until it is finished, as before). Runs on the writer's encoder thread.
    MediaFileWriter* file = writer.get();
    // The handler is captured by value at this point, so setting another one after opening does
    // not affect writing failures. This path calls the handler directly and does not set failure_.
    writer->setFailureHandler([file, name, handler = failureHandler_] {
        const RecorderError failure = RecorderError::platform(file->error().value_or(name), file->errorCode());
        NetLog::write(name + " write failed: " + failure.technicalDescription());
        if (handler) handler(failure);
    });
    // A failed start throws with the writer's own error text when there is any, otherwise with the
    // file name.
    if (!writer->startWriting()) {
        auto why = writer->error();
        throw RecorderError::cannotStart(why && !why->empty() ? *why : name, writer->errorCode());
    }
    writer->startSession(startTime_);
    writer_ = std::move(writer);
    mainInput_ = mainInput;
    audioInputs_ = std::move(audioInputs);
    // Logged before writePending runs, so the count is of frames still held.
    SystemLog::write(name + " opened with " + std::to_string(audioInputs_.size()) + " audio track(s), " +
                     std::to_string(pendingMain_.size()) + " queued frames");
}

// A file still unopened is opened now with whatever formats are known, so a recording shorter than
// the grace time still gets its file. With a failure or no main format, the group is never
// entered.
void TrackWriter::finish(const std::shared_ptr<FinishGroup>& group, std::stop_token stop, std::stop_token abandon) {
    if (!writer_) {
        // A writer whose file could not be opened is never opened a second time: the first
        // attempt may have got as far as making the file.
        if (failure() || !mainFormat_ || !openAndWritePending()) return;
    }
    const auto status = writer_->status();
    if (status == MediaFileWriter::Status::Failed) {
        // The writer's error becomes the recorded failure only when it has text.
        if (auto error = writer_->error()) setFailure(RecorderError::platform(*error, writer_->errorCode()));
        // Still closed before the session reports back: what reached the disk stays playable,
        // and a file that got nothing at all is removed rather than left empty.
        group->enter();
        // Entering before finishWriting keeps the group waiting even if the completion runs at
        // once. `self` keeps this object alive until the writer calls back.
        writer_->finishWriting([self = shared_from_this(), group] { group->leave(); }, stop, abandon);
        return;
    }
    // Any other status returns without entering the group, so the group does not wait for this
    // file.
    if (status != MediaFileWriter::Status::Writing) {
        SystemLog::write(fileName(url_) + " finish skipped, status " + std::to_string(int(status)));
        return;
    }
    // The newest picture, when the encoder's backlog could not take it, still closes the file:
    // one frame more to encode, and the track reaches the stop instead of ending where a busy
    // encoder last took a frame.
    if (mainInput_ && lastDroppedMain_ && writer_->append(*mainInput_, lastDroppedMain_)) droppedFrames_.fetch_sub(1);
    lastDroppedMain_.reset();
    // Every input is marked finished before finishWriting: main first, then audio in slot order.
    if (mainInput_) writer_->markAsFinished(*mainInput_);
    for (const auto& [slot, input] : audioInputs_) writer_->markAsFinished(input);
    group->enter();
    auto self = shared_from_this();
    // The completion runs on the encoder thread and reaches writer_ through `self`, which keeps
    // the object and its writer alive until then.
    writer_->finishWriting(
        [self, group] {
            MediaFileWriter& writer = *self->writer_;
            if (auto error = writer.error()) self->setFailure(RecorderError::platform(*error, writer.errorCode()));
            SystemLog::write(fileName(self->url_) + " finished, status " + std::to_string(int(writer.status())) +
                             ", dropped " + std::to_string(self->droppedFrames()));
            group->leave();
        },
        stop, abandon);
}

}  // namespace qev
