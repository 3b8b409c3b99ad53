/*
 * Implements the live mixer's queue side: each update checks the pixel format on the caller's
 * thread, then enqueues a copy of its arguments on the serial queue, where the field is written
 * and most updates set dirty_. render runs from the start() timer, renderNow or tick, and skips
 * work unless dirty_ is set. It sizes the programme with outputSize, takes a buffer from a pool of
 * that size, composes the camera and cropped screen into it, and passes the sample and layout
 * rectangles to onFrame_. Thumbnails are composed from sample art reduced once, and are rebuilt
 * whenever their configurations change.
 */
#include "Compositor.h"

#include "pipeline/image/Raster.h"
#include "pipeline/image/SampleArt.h"
#include "platform/HostClock.h"

#include <cmath>
#include <cstring>

namespace qev {

const QUuid Compositor::localTileID = QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-00000000C0CA"));

Compositor::Picture Compositor::Picture::of(const PixelBufferRef& buffer) {
    Picture p;
    // A null buffer gives an empty Picture, which tests false, so absent frames can be passed
    // straight in.
    if (!buffer) return p;
    p.owner = buffer;
    p.view = raster::ConstImageView::of(*buffer);
    return p;
}

Compositor::Compositor(int workers)
    : queue_(std::make_unique<SerialQueue>("qev.compositor")),
      workers_(workers),
      clock_([] { return HostClock::nowSeconds(); }) {}

Compositor::~Compositor() {
    // Stop the clock, then let the work already enqueued finish while every field still exists.
    timer_.reset();
    // Skipped when already running on the queue, where waiting on itself would never return.
    if (!queue_->isCurrent()) queue_->sync([] {});
}

void Compositor::setOnFrame(FrameCallback callback) {
    // Setters assign on the queue, so the callbacks and clock are only ever touched by queue code.
    queue_->async([this, callback = std::move(callback)]() mutable { onFrame_ = std::move(callback); });
}

void Compositor::setOnThumbnails(ThumbnailCallback callback) {
    queue_->async([this, callback = std::move(callback)]() mutable { onThumbnails_ = std::move(callback); });
}

void Compositor::setClock(std::function<double()> clock) {
    queue_->async([this, clock = std::move(clock)]() mutable { clock_ = std::move(clock); });
}

void Compositor::start() {
    auto timer = std::make_unique<QueueTimer>(*queue_, [this] { render(); });
    timer->scheduleSeconds(0, 1.0 / kFps, 0.002);
    timer_ = std::move(timer);
}

void Compositor::configure(const RenderConfig& config) {
    queue_->async([this, config] {
        config_ = config;
        dirty_ = true;
    });
}

void Compositor::configureThumbnails(const std::map<std::string, RenderConfig>& configs) {
    queue_->async([this, configs] {
        thumbnailConfigs_ = configs;
        // Thumbnails are rebuilt right away on each configuration change, not on the frame clock.
        renderThumbnails();
    });
}

namespace {

// The pictures the compositor draws are BGRA; anything else is not a picture it can use.
PixelBufferRef bgraOf(const VideoSampleRef& sample) {
    if (!sample || !sample->pixelBuffer() || sample->pixelBuffer()->format() != PixelFormat::BGRA) return nullptr;
    return sample->pixelBuffer();
}

}  // namespace

void Compositor::updateCamera(const VideoSampleRef& sample) {
    PixelBufferRef frame = bgraOf(sample);
    if (!frame) return;
    queue_->async([this, frame] {
        cameraFrame_ = frame;
        dirty_ = true;
    });
}

void Compositor::updateMask(const PixelBufferRef& mask) {
    if (!mask || mask->format() != PixelFormat::Gray8) return;
    // Unlike the other updates this leaves dirty_ alone, so a new mask shows only in the next
    // frame that something else triggers.
    queue_->async([this, mask] { maskFrame_ = mask; });
}

void Compositor::updateScreen(const VideoSampleRef& sample) {
    PixelBufferRef frame = bgraOf(sample);
    if (!frame) return;
    queue_->async([this, frame] {
        screenFrame_ = frame;
        dirty_ = true;
    });
}

void Compositor::updateScreenCrop(const std::optional<QRect>& crop) {
    queue_->async([this, crop] {
        screenCrop_ = crop;
        dirty_ = true;
    });
}

void Compositor::updateParticipant(const QUuid& id, const PixelBufferRef& frame) {
    if (!frame || frame->format() != PixelFormat::BGRA) return;
    queue_->async([this, id, frame] {
        participantFrames_[id] = frame;
        dirty_ = true;
    });
}

void Compositor::removeParticipant(const QUuid& id) {
    queue_->async([this, id] {
        participantFrames_.erase(id);
        dirty_ = true;
    });
}

void Compositor::setParticipants(const std::vector<Participant>& order) {
    queue_->async([this, order] {
        participantOrder_ = order;
        dirty_ = true;
    });
}

void Compositor::clearScreen() {
    queue_->async([this] {
        screenFrame_.reset();
        screenCrop_.reset();
        dirty_ = true;
    });
}

void Compositor::renderNow() {
    queue_->async([this] {
        dirty_ = true;
        render();
    });
}

void Compositor::tick() {
    queue_->sync([this] { render(); });
}

void Compositor::flush() {
    queue_->sync([] {});
}

// Example with a 1280x720 landscape camera, vertical aspect (1080x1920) and fill: f =
// 720*1080/1920 = 405, which is at most 1280, so the width is rounded down to even, 404, giving
// 404x720. With fit the result would be 1080x1920, and with the wide aspect 1280x720.
QSize Compositor::outputSize(const RenderConfig& config, std::optional<QSize> camera, std::optional<QSize> screen) {
    using Aspect = CameraEffects::Aspect;
    const CameraEffects& e = config.effects;
    // Starts at the wide size, which is also used for any aspect value the switch does not list.
    int tableW = 1920, tableH = 1080;
    switch (e.aspect) {
    case Aspect::wide: tableW = 1920, tableH = 1080; break;
    case Aspect::vertical: tableW = 1080, tableH = 1920; break;
    case Aspect::square: tableW = 1080, tableH = 1080; break;
    case Aspect::portrait: tableW = 1080, tableH = 1350; break;
    }
    if (config.scene == SceneKind::camera && camera) {
        int w = camera->width(), h = camera->height();
        if (e.orientation != CameraEffects::Orientation::landscape) std::swap(w, h);
        if (e.aspect == Aspect::wide) return QSize(w, h);
        if (e.fill == CameraEffects::Fill::fit) return QSize(1080, tableH);
        // f is the width that matches the table aspect at the camera's full height; when it
        // exceeds the camera width, the width is kept and the height is derived instead, both made
        // even by clearing the low bit.
        int64_t f = int64_t(h) * 1080 / tableH;
        if (f <= w) return QSize(int(f & ~int64_t(1)), h);
        return QSize(w, int((int64_t(w) * tableH / 1080) & ~int64_t(1)));
    }
    // The screen's own size is used only outside camera scenes, and only when the option is set
    // and a screen frame exists.
    if (config.scene != SceneKind::camera && config.useScreenNativeSize && screen) return *screen;
    return QSize(tableW, tableH);
}

PixelBufferRef Compositor::pixelBuffer(QSize size) {
    // A size change replaces the whole pool, so every buffer a pool hands out has poolSize_.
    if (!pool_ || size != poolSize_) {
        pool_ = std::make_unique<PixelBufferPool>(PixelFormat::BGRA);
        poolSize_ = size;
    }
    return pool_->acquire(size.width(), size.height());
}

void Compositor::render() {
    if (!dirty_) return;
    // Cleared before composing because animatedBox sets dirty_ again while a tile glides, which
    // makes the next tick render once more.
    dirty_ = false;
    std::optional<QSize> camera, screen;
    if (cameraFrame_) camera = QSize(cameraFrame_->width(), cameraFrame_->height());
    if (screenFrame_) screen = QSize(screenFrame_->width(), screenFrame_->height());
    QSize size = outputSize(config_, camera, screen);
    // Skips a degenerate size, such as one derived from a zero-sized camera frame.
    if (size.width() <= 0 || size.height() <= 0) return;
    PixelBufferRef buffer = pixelBuffer(size);
    if (!buffer) return;
    // Emptied here so that compose, with recordLayout true, leaves only this frame's rectangles
    // for onFrame_.
    layout_.clear();
    tileLayout_.clear();
    Inputs inputs;
    inputs.camera = Picture::of(cameraFrame_);
    inputs.screen = croppedScreen();
    compose(raster::ImageView::of(*buffer), config_, inputs, true);
    // Stamped with the host time after composing, lasting 1/30 s.
    VideoSampleRef sample = VideoSample::make(buffer, HostClock::now(), MediaTime(1, int32_t(kFps)));
    if (!sample) return;
    if (onFrame_) onFrame_(sample, size, layout_, tileLayout_);
}

void Compositor::renderThumbnails() {
    // Built only while the reduced person picture is missing, so it is retried on the next call if
    // that reduction failed.
    if (!thumbnailInputs_.camera) {
        // The sample pictures, reduced once to the thumbnail size.
        auto reduce = [](const PixelBufferRef& source) -> PixelBufferRef {
            if (!source) return nullptr;
            auto out = PixelBuffer::create(source->format(), kThumbnailWidth, kThumbnailHeight);
            if (!out) return nullptr;
            raster::scaleImage(raster::ImageView::of(*out), raster::ConstImageView::of(*source));
            return out;
        };
        thumbnailInputs_.camera = Picture::of(reduce(SampleArt::person()));
        thumbnailInputs_.mask = Picture::of(reduce(SampleArt::personMask()));
        thumbnailInputs_.screen = Picture::of(reduce(SampleArt::screen()));
    }
    std::map<std::string, QImage> result;
    for (const auto& [key, config] : thumbnailConfigs_) {
        QImage image(kThumbnailWidth, kThumbnailHeight, QImage::Format_ARGB32_Premultiplied);
        // A failed allocation drops that key from the result rather than reporting a blank image.
        if (image.isNull()) continue;
        raster::ImageView view = raster::ImageView::of(image);
        raster::clear(view, 0);
        // recordLayout is false, so thumbnails never write the programme's layout_ or tileLayout_.
        compose(view, config, thumbnailInputs_, false);
        result.emplace(key, std::move(image));
    }
    if (onThumbnails_) onThumbnails_(result);
}

PixelBufferRef Compositor::workBuffer(QSize size, bool mask) {
    // The mask flag picks the Gray8 pool, and otherwise the BGRA pool.
    return (mask ? workMaskPool_ : workPool_).acquire(size.width(), size.height());
}

}  // namespace qev
