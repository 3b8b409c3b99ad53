#pragma once

#include "EditComposition.h"
#include "editor/core/PreviewPlayer.h"
#include "platform/PixelBuffer.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QTimer;

namespace qev {

class PulseContext;
class PulsePlaybackStream;
class RenderEngine;

// The editor's preview player: plays the edit composition (cuts left out) on edited time.
// Pictures are decoded, converted and drawn on a worker thread a few frames ahead; the sound
// plays through PulseAudio and is the clock while it runs (frames the server has taken, less
// the stream's latency). Without a sound device, or for a recording without sound, the host's
// monotonic clock runs the playback instead. Every public method runs on the main thread.
class MediaPreviewPlayer : public PreviewPlayer {
public:
    struct Options {
        bool audio = true;  // false: never open a sound stream (the host clock runs)
        // Makes the preview's render engine; the default uses the installed models.
        std::function<std::unique_ptr<RenderEngine>(const EditProject&, QSizeF)> engineFactory;
    };
    // Each picture due, with its edited time, on the main thread.
    using FrameHandler = std::function<void(const PixelBufferRef&, double)>;

    MediaPreviewPlayer();
    explicit MediaPreviewPlayer(Options options);
    ~MediaPreviewPlayer() override;

    void observeTime(double interval, std::function<void(double)> report) override;
    bool hasItem() const override { return item_ != nullptr; }
    double rate() const override { return playing_ ? 1.0 : 0.0; }
    double currentTime() const override;
    double itemDuration() const override;
    void seek(double editedTime, bool exact) override;
    void play() override;
    void pause() override;
    std::variant<QSizeF, std::string> replaceItem(const std::filesystem::path& source, const EditProject& project,
                                                  bool render) override;
    void clearItem() override;

    void setFrameHandler(FrameHandler handler) { frameHandler_ = std::move(handler); }
    // The last picture handed to the frame handler.
    PixelBufferRef currentFrame() const { return shown_; }
    double currentFrameTime() const { return shownTime_; }
    // True while PulseAudio's stream is the clock.
    bool audioIsClock() const { return stream_ != nullptr; }

    struct Item;

private:
    struct Frame {
        double time = 0;
        PixelBufferRef pixels;
    };
    void startWorkers(double from);
    void stopWorkers();
    void videoLoop(std::shared_ptr<Item> item, double from, uint64_t generation);
    void audioLoop(std::shared_ptr<Item> item, int64_t fromSample, uint64_t generation);
    void onTick();
    // Shows the last decoded frame due by `now`; the slack absorbs the clock's rounding.
    void showDue(double now, double slack = 1e-3);
    bool startSound();
    void stopSound();
    double clockTime() const;

    Options options_;
    std::shared_ptr<Item> item_;
    QObject context_;  // owns the timers
    QTimer* frameTimer_ = nullptr;
    QTimer* reportTimer_ = nullptr;
    std::function<void(double)> report_;
    FrameHandler frameHandler_;
    PixelBufferRef shown_;
    double shownTime_ = -1;

    // Playback position: `position_` while paused; while playing the clock adds to `playFrom_`.
    bool playing_ = false;
    double position_ = 0;
    double playFrom_ = 0;
    std::chrono::steady_clock::time_point playStart_;

    // Workers. `generation_` changes on every restart, so stale work is dropped.
    std::atomic<uint64_t> generation_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::deque<Frame> frames_;
    std::deque<float> sound_;  // interleaved stereo, edited samples from soundStart_
    int64_t soundStart_ = 0;
    bool soundEnded_ = false;
    bool videoDone_ = false;  // the video worker has stopped (end, failure or stop)
    std::thread video_;
    std::thread audio_;

    std::shared_ptr<PulseContext> pulse_;
    bool pulseTried_ = false;
    std::unique_ptr<PulsePlaybackStream> stream_;
    std::atomic<int64_t> pulled_{0};  // frames the sound server has taken since play()
};

}  // namespace qev
