#pragma once

#include "pipeline/image/ImageView.h"
#include "pipeline/image/OverlayCache.h"
#include "pipeline/image/WorkerPool.h"
#include "platform/PixelBuffer.h"
#include "platform/PixelBufferPool.h"
#include "platform/SampleBuffer.h"
#include "platform/SerialQueue.h"
#include "settings/OverlayKind.h"
#include "settings/RenderConfig.h"

#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qev {

// The live mixer: keeps the latest picture of every input (camera, person mask, screen, call
// guests) and the render configuration, and on a fixed 30 fps clock renders one programme
// picture whenever an input other than the mask changed since the last one. Every public
// operation may be called from any thread: it copies its arguments and enqueues the work on
// the compositor's own queue ("qev.compositor"), where all state lives and both callbacks run.
class Compositor final {
public:
    using OverlayRects = std::map<OverlayKind, QRectF>;
    using TileRects = std::map<QUuid, QRectF>;
    // Called on the compositor's queue with every rendered frame: the sample (BGRA, presented at
    // the host-clock time the frame finished, lasting 1/30 s), the programme size, and the
    // overlay and call-tile rectangles as fractions of the frame (origin top left).
    using FrameCallback = std::function<void(const VideoSampleRef& sample, QSize size, const OverlayRects& overlays,
                                             const TileRects& tiles)>;
    // Called on the compositor's queue with the scene thumbnails (256 x 144 each) by key.
    using ThumbnailCallback = std::function<void(const std::map<std::string, QImage>& thumbnails)>;

    // A call participant in tile order.
    struct Participant {
        QUuid id;
        std::string name;
    };

    // A picture to draw: a view into pixels kept alive by `owner`.
    struct Picture {
        PixelBufferRef owner;
        raster::ConstImageView view;
        explicit operator bool() const { return !view.empty(); }
        QSizeF size() const { return QSizeF(view.width, view.height); }
        static Picture of(const PixelBufferRef& buffer);
    };

    // The three optional pictures a composition is made from.
    struct Inputs {
        Picture camera;
        Picture mask;
        Picture screen;
    };

    // One call tile: the participant, the picture (none draws a placeholder) and the label.
    struct Tile {
        QUuid id;
        Picture image;
        std::string name;
    };

    // The local camera among the call participants, the same on every run.
    static const QUuid localTileID;
    static constexpr double kFps = 30;
    static constexpr int kThumbnailWidth = 256;
    static constexpr int kThumbnailHeight = 144;

    // `workers`: threads (the calling queue included) that split the heavy pixel work of a frame.
    explicit Compositor(int workers = 2);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Callbacks are set before start() (they are read on the queue).
    void setOnFrame(FrameCallback callback);
    void setOnThumbnails(ThumbnailCallback callback);

    // Starts the frame clock: first tick now, then every 1/30 s for the compositor's life.
    void start();

    void configure(const RenderConfig& config);
    void configureThumbnails(const std::map<std::string, RenderConfig>& configs);
    // Camera and screen samples without a BGRA picture are ignored.
    void updateCamera(const VideoSampleRef& sample);
    // A Gray8 mask of the camera picture (white = person). Never renders a frame by itself.
    void updateMask(const PixelBufferRef& mask);
    void updateScreen(const VideoSampleRef& sample);
    // Whole pixels of the screen picture, origin top left; none = the whole picture.
    void updateScreenCrop(const std::optional<QRect>& crop);
    void updateParticipant(const QUuid& id, const PixelBufferRef& frame);
    void removeParticipant(const QUuid& id);
    void setParticipants(const std::vector<Participant>& order);
    void clearScreen();

    // Renders one programme picture as soon as the queue gets to it, also when nothing changed:
    // a recording that starts or resumes begins with the picture on show. Does not wait.
    void renderNow();
    // One tick now, on the queue, waiting for it: what the frame clock does every 1/30 s. For
    // tests and tools that drive the compositor without start().
    void tick();
    // Waits until every operation enqueued before it has run.
    void flush();
    // The clock that tile moves are timed by, in seconds (the host clock unless replaced).
    void setClock(std::function<double()> clock);

    // The programme size for a configuration and the current camera and screen picture sizes.
    static QSize outputSize(const RenderConfig& config, std::optional<QSize> camera, std::optional<QSize> screen);

private:
    struct TileMove {
        QRectF from;
        double start = 0;
    };

    // Everything below runs on the queue.
    void render();
    void renderThumbnails();
    PixelBufferRef pixelBuffer(QSize size);

    // Composition (programme and thumbnails), in top-down pixel coordinates of `dst`.
    void compose(raster::ImageView dst, const RenderConfig& config, const Inputs& inputs, bool recordLayout);
    void background(raster::ImageView dst, const RenderConfig& config);
    bool drawBackground(raster::ImageView dst, const SceneBackground& background);
    Picture croppedScreen() const;
    void placeScreen(raster::ImageView dst, const Picture& screen, const RenderConfig& config, bool recordLayout);
    void applyOverlays(raster::ImageView dst, const RenderConfig& config, bool recordLayout);
    void drawShadow(raster::ImageView dst, const QRectF& box, double sigma);
    void drawCameraScene(raster::ImageView dst, const Picture& cam, const CameraEffects& effects);
    void drawAvatar(raster::ImageView dst, const Picture& cam, const AvatarStyle& avatar, bool recordLayout);
    void drawStage(raster::ImageView dst, const Picture& screen, const Picture& cam, const RenderConfig& config,
                   bool recordLayout);
    void drawGrid(raster::ImageView dst, const Picture& cam, const RenderConfig& config, bool recordLayout);
    void record(OverlayKind kind, const QRectF& rect, QSizeF frame);

    // Participant tiles.
    std::vector<Tile> participantTiles(const Picture& camera, const CallLayout& layout, bool preview) const;
    void placeTiles(raster::ImageView dst, const std::vector<Tile>& tiles, const QRectF& area, int columns,
                    const CallLayout& layout, bool live);
    QRectF animatedBox(const QUuid& id, const QRectF& target);

    // Camera processing.
    Picture processedCamera(const Picture& image, const CameraEffects& effects, const Picture& mask, bool temporal);
    // The camera picture reduced to cover `drawn` (pixels), or itself when it is not much larger.
    Picture reducedCamera(const Picture& image, QSizeF drawn);
    Picture mask(QSize extent, bool temporal);
    Picture refinedMask(const PixelBufferRef& raw, QSize extent);
    PixelBufferRef bakeMask(QSize extent);
    PixelBufferRef blurExcludingPerson(const Picture& image, const Picture& mask, double sigma);
    PixelBufferRef workBuffer(QSize size, bool mask);

    // Declared first: destroyed last, after the timer and every field the queue's work touches.
    std::unique_ptr<SerialQueue> queue_;
    raster::WorkerPool workers_;

    FrameCallback onFrame_;
    ThumbnailCallback onThumbnails_;
    OverlayCache overlays_;
    RenderConfig config_;
    std::map<std::string, RenderConfig> thumbnailConfigs_;
    PixelBufferRef cameraFrame_;
    PixelBufferRef maskFrame_;
    PixelBufferRef screenFrame_;
    std::optional<QRect> screenCrop_;
    std::map<QUuid, PixelBufferRef> participantFrames_;
    std::vector<Participant> participantOrder_;
    PixelBufferRef smoothedMask_;
    std::unique_ptr<PixelBufferPool> maskPool_;
    QSize maskPoolSize_;
    bool dirty_ = false;
    std::unique_ptr<PixelBufferPool> pool_;
    QSize poolSize_;
    PixelBufferPool workPool_{PixelFormat::BGRA, 8};
    PixelBufferPool workMaskPool_{PixelFormat::Gray8, 8};
    OverlayRects layout_;
    TileRects tileLayout_;
    std::map<QUuid, QRectF> tileRest_;
    std::map<QUuid, TileMove> tileAnim_;
    std::function<double()> clock_;
    Inputs thumbnailInputs_;
    // The last gradient or picture background drawn, with the look and size it was drawn for.
    PixelBufferRef backdrop_;
    QSize backdropSize_;
    SceneBackground backdropLook_;
    // The last soft shadow made, for a box at that place within its picture and that blur.
    PixelBufferRef shadow_;
    QRectF shadowBox_;
    double shadowSigma_ = 0;

    std::unique_ptr<QueueTimer> timer_;
};

}  // namespace qev
