/*
 * Plays an edited composition in the editor's preview, with its sound as the clock when it can.
 * replaceItem builds a shared Item holding the composition, its readers and an optional render
 * engine. startWorkers then launches a video thread and, when there are tracks, an audio thread.
 * The video thread keeps up to kFramesAhead rendered pictures in frames_, and the audio thread
 * keeps about half a second of mixed stereo in sound_, both under mutex_ and woken through wake_.
 * The main-thread frame timer reads clockTime and hands due pictures to the frame handler. Pause
 * and seek stop the workers and start them again with a new generation, so work from an older run
 * is never queued.
 */
#include "MediaPreviewPlayer.h"

#include "EditedVideoReader.h"
#include "RenderEngine.h"
#include "SourceTracks.h"
#include "pipeline/audio/PulseAudio.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qev {

namespace {

// Output sample rate of the mixed sound; clock arithmetic divides by it too.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
// Frames of sound decoded per step of the audio worker; the last step may be shorter.
constexpr int kChunk = 1024;
// Pictures decoded ahead. The next span is prepared beside them by the reader's look-ahead,
// so crossing a cut costs a frame, not a seek and a decode from the key frame before it.
constexpr size_t kFramesAhead = 8;
// 48000 / 2 = 24000 stereo frames, which is half a second of sound queued before the audio worker
// waits.
constexpr int64_t kSoundAhead = kRate / 2;  // frames of sound decoded ahead
// Latency asked of the PulseAudio stream; clockTime subtracts it, 48000 * 60 / 1000 = 2880 frames,
// so the clock follows what is heard rather than what was handed over.
constexpr auto kLatency = std::chrono::milliseconds(60);
constexpr int kFrameTickMs = 10;

}  // namespace

// Shared through shared_ptr by the main thread and both workers, so a replaced item stays alive
// until its workers are joined.
struct MediaPreviewPlayer::Item {
    EditComposition comp;
    std::unique_ptr<RenderEngine> engine;
    std::unique_ptr<EditedVideoReader> video;              // the video worker's only
    std::vector<std::unique_ptr<AudioTrackReader>> audio;  // the audio worker's only
    double fps = 30;
    double duration = 0;
};

MediaPreviewPlayer::MediaPreviewPlayer() : MediaPreviewPlayer(Options{}) {}

// The timers are children of context_ and fire on its thread; the report timer only reports while
// playing.
MediaPreviewPlayer::MediaPreviewPlayer(Options options) : options_(std::move(options)) {
    frameTimer_ = new QTimer(&context_);
    frameTimer_->setTimerType(Qt::PreciseTimer);
    frameTimer_->setInterval(kFrameTickMs);
    QObject::connect(frameTimer_, &QTimer::timeout, &context_, [this] { onTick(); });
    reportTimer_ = new QTimer(&context_);
    reportTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(reportTimer_, &QTimer::timeout, &context_, [this] {
        if (report_ && playing_) report_(currentTime());
    });
}

MediaPreviewPlayer::~MediaPreviewPlayer() {
    // The stream's render handler reads sound_ and pulled_, so sound stops before the workers are
    // joined and the members go.
    stopSound();
    stopWorkers();
}

void MediaPreviewPlayer::observeTime(double interval, std::function<void(double)> report) {
    report_ = std::move(report);
    // The interval is in seconds; for example 0.0004 s rounds to 0 ms and is raised to the 1 ms
    // minimum.
    reportTimer_->setInterval(std::max(1, int(std::lround(interval * 1000))));
    if (report_ && playing_) reportTimer_->start();
    if (!report_) reportTimer_->stop();
}

double MediaPreviewPlayer::itemDuration() const { return item_ ? item_->duration : 0; }

// While paused the stored position is the time. While playing the time is playFrom_ plus what was
// heard: with a stream, pulled 50880 frames gives (50880 - 2880) / 48000 = 1.0 s. Without one, the
// steady clock's time since playStart_ is used.
double MediaPreviewPlayer::clockTime() const {
    if (!playing_) return position_;
    double elapsed;
    if (stream_) {
        const int64_t latency = int64_t(kRate) * kLatency.count() / 1000;
        elapsed = double(std::max<int64_t>(0, pulled_.load() - latency)) / kRate;
    } else {
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - playStart_).count();
    }
    return playFrom_ + elapsed;
}

// The clock may run past the end, since silence after the end still counts, so the reported time
// is capped at the duration.
double MediaPreviewPlayer::currentTime() const { return std::min(clockTime(), itemDuration()); }

std::variant<QSizeF, std::string> MediaPreviewPlayer::replaceItem(const std::filesystem::path& source,
                                                                  const EditProject& project, bool render) {
    // Everything is built on a new Item first, so any failure returns its message and leaves the
    // current item untouched.
    auto built = EditComposition::build(source, project.keptRanges());
    if (auto* error = std::get_if<std::string>(&built)) return *error;
    auto item = std::make_shared<Item>();
    item->comp = std::move(std::get<EditComposition>(built));
    item->fps = item->comp.info.frameRate;
    item->duration = item->comp.duration();
    std::string error;
    if (item->comp.info.hasVideo) {
        item->video = EditedVideoReader::open(item->comp, &error);
        if (!item->video) return error;
    }
    for (int i = 0; i < item->comp.info.audioTracks; ++i) {
        auto reader = AudioTrackReader::open(source, i, kRate, &error);
        if (!reader) return error;
        item->audio.push_back(std::move(reader));
    }
    // A render engine only when asked and there is a picture; the default is the balanced (not
    // accurate) quality.
    if (render && item->video)
        item->engine = options_.engineFactory
                           ? options_.engineFactory(project, item->comp.renderSize)
                           : RenderEngine::withInstalledModels(project, item->comp.renderSize, false);

    // The new item starts paused at its beginning; the session seeks and plays as it needs.
    pause();
    // Any workers still hold the old item; they must be joined before item_ is replaced and new
    // threads are assigned.
    stopWorkers();
    item_ = std::move(item);
    position_ = 0;
    shown_ = nullptr;
    shownTime_ = -1;
    startWorkers(0);
    return item_->comp.renderSize;
}

void MediaPreviewPlayer::clearItem() {
    playing_ = false;
    stopSound();
    frameTimer_->stop();
    reportTimer_->stop();
    // The workers hold the item too: once they are joined its readers close their files.
    stopWorkers();
    item_.reset();
    position_ = 0;
    shown_ = nullptr;
    shownTime_ = -1;
    std::lock_guard lock(mutex_);
    frames_.clear();
    sound_.clear();
}

// Must follow stopWorkers: assigning to a std::thread that is still joinable terminates the
// program.
void MediaPreviewPlayer::startWorkers(double from) {
    if (!item_) return;
    // The new generation makes any loop still finishing from an earlier run drop its work.
    const uint64_t generation = ++generation_;
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
        frames_.clear();
        sound_.clear();
        soundStart_ = std::llround(from * kRate);
        // With no tracks there is no sound to wait for, so sound counts as ended from the start.
        soundEnded_ = item_->audio.empty();
        videoDone_ = false;
    }
    // The video thread is started even without video; it returns at once and marks videoDone_,
    // which seek waits on.
    video_ = std::thread([this, item = item_, from, generation] { videoLoop(item, from, generation); });
    if (!item_->audio.empty())
        audio_ = std::thread([this, item = item_, generation, start = std::llround(from * kRate)] {
            audioLoop(item, start, generation);
        });
}

// Setting stop_ under the lock, then notifying, wakes workers blocked on a full queue so the joins
// cannot hang.
void MediaPreviewPlayer::stopWorkers() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (video_.joinable()) video_.join();
    if (audio_.joinable()) audio_.join();
}

void MediaPreviewPlayer::videoLoop(std::shared_ptr<Item> item, double from, uint64_t generation) {
    // Sets videoDone_ on every way out, including a stop and a failed decode, so seek's wait ends.
    struct Done {
        MediaPreviewPlayer* self;
        ~Done() {
            {
                std::lock_guard lock(self->mutex_);
                self->videoDone_ = true;
            }
            self->wake_.notify_all();
        }
    } done{this};
    if (!item->video) return;
    FrameConverter converter;
    // Converted size rounded down to even, for example 1281 x 721 becomes 1280 x 720.
    const int w = item->comp.info.width & ~1;
    const int h = item->comp.info.height & ~1;
    // The first picture is the one at the asked time itself, then the frame grid after it.
    double t = from;
    // Index of the first grid frame after from. At 30 fps, from 1.0 gives floor(30 + 1e-6) + 1 =
    // 31, so the next picture is at 31 / 30 ≈ 1.033 s. The epsilon keeps a time just under a grid
    // point from counting as the frame before it.
    int64_t k = int64_t(std::floor(from * item->fps + 1e-6)) + 1;
    while (t < item->duration || (t == from && from <= item->duration)) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || frames_.size() < kFramesAhead; });
            // Waits while kFramesAhead pictures are queued; showDue and stopWorkers wake it.
            if (stop_ || generation != generation_.load()) return;
        }
        std::string error;
        const AVFrame* frame = item->video->frameAt(std::min(t, item->duration - 1e-6), &error);
        // A decode or render failure ends the loop quietly; the Done guard still reports it as
        // finished.
        if (!frame) return;
        // The preview shows the picture upright; only the plain export keeps the stored turn.
        PixelBufferRef pixels =
            upright(converter.convert(*frame, PixelFormat::BGRA, w, h), item->comp.info.quarterTurns());
        if (pixels && item->engine) pixels = item->engine->render(pixels, t);
        if (!pixels) return;
        {
            std::lock_guard lock(mutex_);
            // Checked again because a stop or restart may have come during the decode and render.
            if (stop_ || generation != generation_.load()) return;
            frames_.push_back({t, std::move(pixels)});
        }
        wake_.notify_all();
        t = double(k++) / item->fps;
        if (t >= item->duration) break;
    }
}

void MediaPreviewPlayer::audioLoop(std::shared_ptr<Item> item, int64_t fromSample, uint64_t generation) {
    // Length of the edited composition in 48 kHz frames; decoding stops there.
    const int64_t total = item->comp.sampleCount(kRate);
    int64_t position = fromSample;
    std::vector<float> track, mixed;
    while (position < total) {
        {
            std::unique_lock lock(mutex_);
            // sound_ holds interleaved floats, so its size / kChannels is frames; the worker waits
            // while half a second is queued.
            wake_.wait(lock, [&] { return stop_ || int64_t(sound_.size()) / kChannels < kSoundAhead; });
            if (stop_ || generation != generation_.load()) return;
        }
        const int64_t count = std::min<int64_t>(kChunk, total - position);
        mixed.assign(size_t(count) * kChannels, 0.f);
        for (auto& reader : item->audio) {
            const int channels = reader->channels();
            track.assign(size_t(count) * size_t(channels), 0.f);
            std::string error;
            // samplePieces splits the edited span into source runs across cuts; each lands at its
            // own offset in the chunk. A failed read leaves the rest of the track's chunk as
            // zeros, that is silence.
            for (const auto& piece : item->comp.samplePieces(position, count, kRate))
                if (!reader->read(piece.sourceSample, piece.count, track.data() + piece.offset * channels, &error))
                    break;
            // Every track is heard, as the export keeps them; mono goes to both sides.
            for (int64_t i = 0; i < count; ++i)
                for (int c = 0; c < kChannels; ++c)
                    mixed[size_t(i * kChannels + c)] += track[size_t(i * channels + std::min(c, channels - 1))];
        }
        // Summed tracks can exceed full scale and are clipped to [-1, 1].
        for (float& s : mixed) s = std::clamp(s, -1.f, 1.f);
        {
            std::lock_guard lock(mutex_);
            if (stop_ || generation != generation_.load()) return;
            sound_.insert(sound_.end(), mixed.begin(), mixed.end());
        }
        position += count;
    }
    std::lock_guard lock(mutex_);
    // Only the current run may mark the end, or a stale worker would end the sound of a newer run.
    if (generation == generation_.load()) soundEnded_ = true;
}

bool MediaPreviewPlayer::startSound() {
    if (!options_.audio || !item_ || item_->audio.empty()) return false;
    // The server is tried once per player, for up to 2 s; after a failure the host clock runs
    // every later playback.
    if (!pulseTried_) {
        pulseTried_ = true;
        pulse_ = PulseContext::connect("Qev Recorder", nullptr, std::chrono::seconds(2));
    }
    if (!pulse_ || !pulse_->isConnected()) return false;
    AudioFormat format{double(kRate), kChannels, SampleFormat::Float32, true};
    auto stream = std::make_unique<PulsePlaybackStream>(pulse_, std::string(), format, kLatency);
    pulled_.store(0);
    // Called by the stream for each buffer it wants: it takes what is queued and fills the rest
    // with silence.
    stream->setRenderHandler([this](void* out, size_t frames) {
        auto* samples = static_cast<float*>(out);
        size_t taken = 0;
        bool ended = false;
        {
            std::lock_guard lock(mutex_);
            taken = std::min(frames, sound_.size() / kChannels);
            std::copy_n(sound_.begin(), taken * kChannels, samples);
            sound_.erase(sound_.begin(), sound_.begin() + ptrdiff_t(taken * kChannels));
            ended = soundEnded_ && sound_.empty();
        }
        std::fill(samples + taken * kChannels, samples + frames * kChannels, 0.f);
        // A gap while decoding catches up holds the clock; silence past the end runs it on.
        pulled_.fetch_add(int64_t(ended ? frames : taken));
        // Taking sound freed queue space, so the audio worker may go on.
        wake_.notify_all();
    });
    stream->setStartImmediately(true);
    if (!stream->start(nullptr)) return false;
    stream_ = std::move(stream);
    return true;
}

void MediaPreviewPlayer::stopSound() {
    if (!stream_) return;
    stream_->stop();
    stream_.reset();
}

void MediaPreviewPlayer::play() {
    // At the end, play does nothing until a seek moves the position back.
    if (!item_ || playing_ || position_ >= item_->duration) return;
    playFrom_ = position_;
    playing_ = true;
    playStart_ = std::chrono::steady_clock::now();
    startSound();
    // Set again after startSound, so time spent connecting to the server (up to 2 s) does not
    // count on the host clock.
    playStart_ = std::chrono::steady_clock::now();
    frameTimer_->start();
    if (report_) reportTimer_->start();
}

void MediaPreviewPlayer::pause() {
    if (!playing_) return;
    // Read before playing_ goes false, since clockTime returns the stored position once paused.
    position_ = currentTime();
    playing_ = false;
    stopSound();
    frameTimer_->stop();
    reportTimer_->stop();
    // Decoding starts again from where the sound stopped.
    stopWorkers();
    // Queued sound and pictures belong past the pause point; the workers restart from the paused
    // position.
    startWorkers(position_);
}

void MediaPreviewPlayer::seek(double editedTime, bool exact) {
    if (!item_) return;
    (void)exact;  // every seek lands on the asked time: the first picture decoded is that one
    // A non-finite time becomes 0; the time is held within [0, duration].
    const double t = std::clamp(std::isfinite(editedTime) ? editedTime : 0.0, 0.0, item_->duration);
    const bool wasPlaying = playing_;
    if (wasPlaying) {
        playing_ = false;
        stopSound();
    }
    stopWorkers();
    // What the look-ahead prepared belongs to where the playing was.
    if (item_->video) item_->video->cancelLookahead();
    position_ = t;
    startWorkers(t);
    if (item_->video) {
        // Returns with the picture at the asked time on screen.
        std::unique_lock lock(mutex_);
        // Waits up to 5 s for the first picture, or for the video worker to end, before showing.
        wake_.wait_for(lock, std::chrono::seconds(5), [&] { return !frames_.empty() || videoDone_; });
    }
    // No slack here: the next frame on the grid may be less than the playing slack away, and
    // it can already be decoded; a seek shows the picture at the asked time itself.
    showDue(t, 0);
    // The frame timer kept running through the seek; only the sound and the clock start again.
    if (wasPlaying && t < item_->duration) {
        playFrom_ = t;
        playing_ = true;
        startSound();
        playStart_ = std::chrono::steady_clock::now();
    } else if (wasPlaying) {
        frameTimer_->stop();
        reportTimer_->stop();
    }
}

// Takes every queued frame due by now + slack and shows only the last, so late frames are skipped.
// For example, with 1.000, 1.033 and 1.067 queued and now 1.05, the frames at 1.000 and 1.033 are
// popped and 1.033 is shown.
void MediaPreviewPlayer::showDue(double now, double slack) {
    std::optional<Frame> due;
    {
        std::lock_guard lock(mutex_);
        while (!frames_.empty() && frames_.front().time <= now + slack) {
            due = std::move(frames_.front());
            frames_.pop_front();
        }
    }
    if (!due) return;
    // Popping freed queue space for the video worker. The handler is called outside the lock.
    wake_.notify_all();
    shown_ = due->pixels;
    shownTime_ = due->time;
    if (frameHandler_) frameHandler_(shown_, shownTime_);
}

void MediaPreviewPlayer::onTick() {
    if (!playing_ || !item_) return;
    const double now = clockTime();
    showDue(now);
    if (now >= item_->duration) {
        // The player stops at the end of its item.
        position_ = item_->duration;
        playing_ = false;
        stopSound();
        frameTimer_->stop();
        reportTimer_->stop();
        // The report timer has stopped, so the final position is reported here once.
        if (report_) report_(position_);
    }
}

}  // namespace qev
