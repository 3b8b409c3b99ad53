// The source handlers: every camera frame, microphone buffer, screen frame, system-audio
// buffer, mask, programme frame and thumbnail set flows through here. Installed once, in this
// order, during construction; each does nothing once the studio is being torn down.

#include "Studio.h"

#include "platform/HostClock.h"
#include "platform/MainQueue.h"

namespace qev {

namespace {

using Track = RecordingSession::Track;

void appendTo(const std::shared_ptr<RecordingSession>& recording, const SampleRef& sample, Track track) {
    if (recording && sample) recording->append(sample, track);
}

}  // namespace

void Studio::wireSources() {
    auto alive = alive_;

    // Camera frame, on the camera sample queue. The call and the programme may show black while
    // the camera is off in a call, but the camera track always gets the real picture.
    camera_->onVideo = [this, alive](VideoSampleRef raw) {
        if (!*alive) return;
        VideoSampleRef sample = cameraAligner_->align(raw);
        VideoSampleRef blank = call_->cameraOff() ? blankCameraSample(sample) : nullptr;
        if (blank) {
            compositor_->updateCamera(blank);
        } else {
            compositor_->updateCamera(sample);
            if (wantsPersonMask_.load() && sample && sample->pixelBuffer()) segmenter_->submit(sample->pixelBuffer());
        }
        appendTo(recording_.load(), sample, Track::camera);
    };

    // Person mask, on the segmenter's queue.
    segmenter_->setOnMask([this, alive](const PixelBufferRef& mask) {
        if (*alive) compositor_->updateMask(mask);
    });

    // Microphone buffer, on the camera sample queue: recorded and monitored also while muted.
    camera_->onAudio = [this, alive](AudioSampleRef raw) {
        if (!*alive) return;
        lastMicSampleAt_.store(HostClock::nowNanoseconds());
        AudioSampleRef sample = micAligner_->align(raw);
        micMonitor_->monitor(sample);
        appendTo(recording_.load(), sample, Track::microphone);
        if (!call_->micMuted()) {
            if (std::shared_ptr<CallSession> session = call_->session()) session->sendAudio(sample);
        }
    };

    // Microphone level, on the camera sample queue (every second buffer).
    camera_->onAudioLevel = [this, alive](float level) {
        onMain([this, alive, level] {
            if (*alive) live_->setAudioLevel(level);
        });
    };

    // Screen frame, on the screen sample queue.
    screen_->onVideo = [this, alive](VideoSampleRef raw) {
        if (!*alive) return;
        VideoSampleRef sample = screenAligner_->align(raw);
        compositor_->updateScreen(sample);
        std::shared_ptr<RecordingSession> recording = recording_.load();
        appendTo(recording, sample, Track::screen);
        noteScreenFrameFor(recording, sample);
    };

    // An unchanged screen frame, on the screen sample queue: a recording that has no screen
    // frame yet begins with it, so its screen track starts with the recording even while the
    // screen stands still.
    screen_->onUnchanged = [this, alive](VideoSampleRef raw) {
        if (!*alive) return;
        std::shared_ptr<RecordingSession> recording = recording_.load();
        if (!recording || recording == screenFramesFor_.lock()) return;
        VideoSampleRef sample = screenAligner_->align(raw);
        appendTo(recording, sample, Track::screen);
        noteScreenFrameFor(recording, sample);
    };

    // Screen frames lost before this handler (capture too late, its queue full), on the screen
    // sample queue: a running recording counts them with its writer's drops.
    screen_->onLost = [this, alive](int frames) {
        if (!*alive) return;
        if (std::shared_ptr<RecordingSession> recording = recording_.load())
            recording->countLost(Track::screen, frames);
    };

    // Screen crop, on the screen sample queue: whole pixels of the delivered frame.
    screen_->onCrop = [this, alive](std::optional<QRectF> crop) {
        if (!*alive) return;
        std::optional<QRect> pixels;
        if (crop) pixels = crop->toAlignedRect();
        compositor_->updateScreenCrop(pixels);
    };

    // System audio, on the screen sample queue: only into a running recording, so the aligner's
    // offset is fixed by the first buffer that reaches one.
    screen_->onAudio = [this, alive](AudioSampleRef raw) {
        if (!*alive) return;
        std::shared_ptr<RecordingSession> recording = recording_.load();
        if (!recording) return;
        appendTo(recording, screenAudioAligner_->align(raw), Track::systemAudio);
    };

    // Screen capture ended by the system, on any thread.
    screen_->onStop = [this, alive](const std::string& error) {
        onMain([this, alive, error] {
            if (!*alive) return;
            setScreenActive(false);
            setScreenEnabled(false);
            if (!error.empty()) setErrorMessage("Захват экрана остановлен: " + error);
        });
    };

    // Programme frame, on the compositor's queue.
    compositor_->setOnFrame([this, alive](const VideoSampleRef& sample, QSize size,
                                          const Compositor::OverlayRects& overlays,
                                          const Compositor::TileRects& tiles) {
        if (*alive) programFrame(sample, size, overlays, tiles);
    });

    // Thumbnails, on the compositor's queue.
    compositor_->setOnThumbnails([this, alive](const std::map<std::string, QImage>& images) {
        onMain([this, alive, images] {
            if (*alive) setThumbnails(images);
        });
    });
}

// A frame grabbed before the recording started but handed over after it (the screen's queue
// was behind) is not in its file: it never stands for the track's first picture, or every
// unchanged frame after it would be left out until the screen next changed.
void Studio::noteScreenFrameFor(const std::shared_ptr<RecordingSession>& recording, const VideoSampleRef& sample) {
    if (!recording || (sample && recording->reaches(*sample))) screenFramesFor_ = recording;
}

// The call gets the frame first; the main thread hears of tile rectangles, the programme size
// and overlay rectangles only when they changed, in the order the frames were rendered.
void Studio::programFrame(const VideoSampleRef& sample, QSize size, const Compositor::OverlayRects& overlays,
                          const Compositor::TileRects& tiles) {
    auto alive = alive_;
    callSendVideo(sample);

    if (tiles != lastTileLayout_) {
        lastTileLayout_ = tiles;
        onMain([this, alive, tiles] {
            if (*alive) live_->setTileLayout(tiles);
        });
    }

    if (displayLayer_->failed()) displayLayer_->flush();
    displayLayer_->enqueue(sample);

    miniPreview_->enqueue(sample);

    appendTo(recording_.load(), sample, Track::program);

    if (size != lastProgramSize_) {
        lastProgramSize_ = size;
        onMain([this, alive, size] {
            if (!*alive) return;
            setProgramSize(QSizeF(size));
            double height = size.height() <= 1 ? 1.0 : double(size.height());
            miniPreview_->setAspect(double(size.width()) / height);
        });
    }

    if (overlays != lastLayout_) {
        lastLayout_ = overlays;
        onMain([this, alive, overlays] {
            if (*alive) live_->setOverlayLayout(overlays);
        });
    }
}

}  // namespace qev
