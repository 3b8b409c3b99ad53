// How one programme picture is put together: the base, the scene's layout, the screen layer and
// the overlays. Geometry is computed in the top-down pixel coordinates of the frame; layouts
// whose rules are stated from the bottom edge (the call stage) are computed bottom-up and
// flipped. Every length is a fraction of the programme width, so one layout serves every size.
#include "Compositor.h"

#include "pipeline/image/ColorOps.h"
#include "pipeline/image/GaussianBlur.h"
#include "pipeline/image/Raster.h"

#include <algorithm>
#include <cmath>

namespace qev {

using raster::Color;
using raster::Composite;
using raster::ImageView;

namespace {

const Color kBaseColor{0.05f, 0.05f, 0.06f, 1.0f};

Color colorOf(const ColorRGB& c, double alpha = 1.0) { return Color{float(c.r), float(c.g), float(c.b), float(alpha)}; }

QRectF frameRect(const ImageView& dst) { return QRectF(0, 0, dst.width, dst.height); }

// The picture scaled to cover r (moved by `shift` of its overflow), cropped to r, over dst.
void drawFilled(ImageView dst, const Compositor::Picture& pic, const QRectF& r, double shift,
                raster::WorkerPool* pool) {
    raster::drawImage(dst, pic.view, raster::fillPlacement(pic.size(), r, shift), r, Composite::SourceOver, 1.0f, pool);
}

// Rounded placement: the picture filled into r, shown through a rounded rectangle over dst.
void drawRoundedIn(ImageView dst, const Compositor::Picture& pic, const QRectF& r, double radius,
                   raster::WorkerPool* pool) {
    raster::drawRounded(dst, pic.view, raster::fillPlacement(pic.size(), r, 0), r, radius, pool);
}

QPoint roundedPoint(QPointF p) { return QPoint(int(std::lround(p.x())), int(std::lround(p.y()))); }

// Where picture in picture draws the camera in a W x H frame, and the corner radius.
QRectF avatarRect(double W, double H, const AvatarStyle& avatar, double* radius) {
    double side = avatar.size * W, height = side;
    *radius = 0;
    switch (avatar.shape) {
    case AvatarStyle::Shape::circle: *radius = side * 0.5; break;
    case AvatarStyle::Shape::rounded: height = side * 9 / 16, *radius = side * 0.09; break;
    case AvatarStyle::Shape::rect: height = side * 9 / 16; break;
    }
    return QRectF(avatar.position.x * W, avatar.position.y * H, side, height);
}

}  // namespace

void Compositor::record(OverlayKind kind, const QRectF& r, QSizeF frame) {
    layout_[kind] =
        QRectF(r.x() / frame.width(), r.y() / frame.height(), r.width() / frame.width(), r.height() / frame.height());
}

void Compositor::compose(ImageView dst, const RenderConfig& config, const Inputs& inputs, bool recordLayout) {
    if (config.scene == SceneKind::camera) {
        raster::clear(dst, raster::packPremultiplied(kBaseColor));
    } else {
        background(dst, config);
    }
    Picture cam;
    if (inputs.camera) {
        Picture source = inputs.camera;
        // Drawn small, the camera is processed at the size it is drawn at: the look, the mask
        // and the blur then cost a fraction of what they cost on the full camera picture. (Not
        // when it is turned: its placement is then worked out on the turned picture.)
        const CameraEffects& e = config.effects;
        if (config.scene == SceneKind::pip && !e.isIdentity() &&
            e.orientation == CameraEffects::Orientation::landscape) {
            double radius = 0;
            QSizeF drawn = avatarRect(dst.width, dst.height, config.avatar, &radius).size();
            source = reducedCamera(source, drawn * std::max(1.0, e.zoom));
        }
        cam = processedCamera(source, e, inputs.mask, recordLayout);
    }

    switch (config.scene) {
    case SceneKind::camera:
        if (cam) drawCameraScene(dst, cam, config.effects);
        break;
    case SceneKind::screen:
        if (inputs.screen) placeScreen(dst, inputs.screen, config, recordLayout);
        break;
    case SceneKind::pip:
        if (inputs.screen) placeScreen(dst, inputs.screen, config, recordLayout);
        if (cam) drawAvatar(dst, cam, config.avatar, recordLayout);
        break;
    case SceneKind::split: {
        double W = dst.width, H = dst.height, m = 0.02 * W, radius = 0.012 * W;
        QRectF left(m, m, (W - 3 * m) * 0.68, H - 2 * m);
        QRectF right(2 * m + left.width(), m, W - 3 * m - left.width(), H - 2 * m);
        if (inputs.screen) {
            QRectF f = raster::fitPlacement(inputs.screen.size(), left);
            raster::drawRounded(dst, inputs.screen.view, f, f, radius, &workers_);
        }
        if (cam) drawRoundedIn(dst, cam, right, radius, &workers_);
        break;
    }
    case SceneKind::grid: drawGrid(dst, cam, config, recordLayout); break;
    case SceneKind::callStage: drawStage(dst, inputs.screen, cam, config, recordLayout); break;
    }
    applyOverlays(dst, config, recordLayout);
}

void Compositor::drawCameraScene(ImageView dst, const Picture& cam, const CameraEffects& effects) {
    QRectF all = frameRect(dst);
    if (effects.fill == CameraEffects::Fill::crop || effects.aspect == CameraEffects::Aspect::wide) {
        drawFilled(dst, cam, all, effects.framingOffset, &workers_);
        return;
    }
    // Fitted into a taller frame: a blurred, darkened copy of the picture fills the bars. It is
    // made at a quarter of the frame size and enlarged.
    double W = dst.width, H = dst.height;
    QRectF quarter(0, 0, W / 4, H / 4);
    QSize small(int(std::ceil(quarter.width())), int(std::ceil(quarter.height())));
    PixelBufferRef backdrop = workBuffer(small, false);
    if (backdrop) {
        ImageView b = ImageView::of(*backdrop);
        raster::drawImage(b, cam.view, raster::fillPlacement(cam.size(), quarter, 0), frameRect(b), Composite::Copy,
                          1.0f, &workers_);
        raster::gaussianBlur(b, b, 0.01 * W, &workers_);
        raster::exposure(b, -0.8, &workers_);
        raster::drawImage(dst, b, QRectF(0, 0, small.width() * 4.0, small.height() * 4.0), all, Composite::Copy, 1.0f,
                          &workers_);
    }
    QRectF f = raster::fitPlacement(cam.size(), all);
    raster::drawImage(dst, cam.view, f, f, Composite::SourceOver, 1.0f, &workers_);
}

void Compositor::drawAvatar(ImageView dst, const Picture& cam, const AvatarStyle& avatar, bool recordLayout) {
    double W = dst.width, H = dst.height, radius = 0;
    QRectF a = avatarRect(W, H, avatar, &radius);
    drawRoundedIn(dst, cam, a, radius, &workers_);
    if (recordLayout) record(OverlayKind::avatar, a, QSizeF(W, H));
}

void Compositor::drawGrid(ImageView dst, const Picture& cam, const RenderConfig& config, bool recordLayout) {
    double W = dst.width, H = dst.height, inset = 0.015 * W;
    const CallLayout& layout = config.callLayout;
    // Bottom-up, like the tile placement; the area is symmetric so it is the same both ways.
    QRectF area(inset, inset, W - 2 * inset, H - 2 * inset);
    std::vector<Tile> tiles = participantTiles(cam, layout, !recordLayout);
    int n = int(tiles.size());
    switch (layout.style) {
    case CallLayout::Style::grid: placeTiles(dst, tiles, area, n < 2 ? 1 : n <= 4 ? 2 : 3, layout, recordLayout); break;
    case CallLayout::Style::spotlight:
        if (n >= 2) {
            double strip = 0.24 * area.width(), gap = layout.gap * W;
            QRectF main(area.left(), area.top(), area.width() - strip - gap, area.height());
            QRectF side(main.right() + gap, area.top(), strip, area.height());
            placeTiles(dst, {tiles.front()}, main, 1, layout, recordLayout);
            placeTiles(dst, std::vector<Tile>(tiles.begin() + 1, tiles.end()), side, 1, layout, recordLayout);
        } else {
            placeTiles(dst, tiles, area, 1, layout, recordLayout);
        }
        break;
    case CallLayout::Style::row: placeTiles(dst, tiles, area, std::max(n, 1), layout, recordLayout); break;
    }
}

void Compositor::drawStage(ImageView dst, const Picture& screen, const Picture& cam, const RenderConfig& config,
                           bool recordLayout) {
    double W = dst.width, H = dst.height, m = 0.015 * W;
    const CallLayout& layout = config.callLayout;
    double s = std::clamp(layout.stageStrip, 0.1, 0.5);
    // Bottom-up rectangles, as the strip's sides are named.
    QRectF stage, strip;
    switch (layout.stageSide) {
    case CallLayout::StageSide::right: {
        double sw = s * W;
        stage = QRectF(m, m, W - sw - 3 * m, H - 2 * m);
        strip = QRectF(2 * m + stage.width(), m, sw, H - 2 * m);
        break;
    }
    case CallLayout::StageSide::left: {
        double sw = s * W;
        strip = QRectF(m, m, sw, H - 2 * m);
        stage = QRectF(2 * m + sw, m, W - sw - 3 * m, H - 2 * m);
        break;
    }
    case CallLayout::StageSide::bottom: {
        double sh = s * H;
        strip = QRectF(m, m, W - 2 * m, sh);
        stage = QRectF(m, 2 * m + sh, W - 2 * m, H - sh - 3 * m);
        break;
    }
    case CallLayout::StageSide::top: {
        double sh = s * H;
        stage = QRectF(m, m, W - 2 * m, H - sh - 3 * m);
        strip = QRectF(m, 2 * m + stage.height(), W - 2 * m, sh);
        break;
    }
    }
    if (screen) {
        QRectF f = raster::fitPlacement(screen.size(), raster::flipRect(stage, H));
        raster::drawRounded(dst, screen.view, f, f, 0.012 * W, &workers_);
    }
    std::vector<Tile> tiles = participantTiles(cam, layout, !recordLayout);
    int columns = isVertical(layout.stageSide) ? 1 : std::max(int(tiles.size()), 1);
    placeTiles(dst, tiles, strip, columns, layout, recordLayout);
}

void Compositor::background(ImageView dst, const RenderConfig& config) {
    QRectF all = frameRect(dst);
    const SceneBackground& bg = config.sceneBackground;
    switch (bg.kind) {
    case SceneBackground::Kind::plain: raster::clear(dst, raster::packPremultiplied(kBaseColor)); return;
    case SceneBackground::Kind::gradient:
    case SceneBackground::Kind::image: {
        // A gradient or picture depends only on the look and the frame size: drawn once,
        // copied into every frame after.
        QSize size(dst.width, dst.height);
        if (!backdrop_ || backdropSize_ != size || !(backdropLook_ == bg)) {
            backdrop_.reset();
            if (PixelBufferRef made = PixelBuffer::create(PixelFormat::BGRA, size.width(), size.height())) {
                if (drawBackground(ImageView::of(*made), bg)) {
                    backdrop_ = made;
                    backdropSize_ = size;
                    backdropLook_ = bg;
                }
            }
        }
        if (backdrop_) {
            raster::drawImage(dst, raster::ConstImageView::of(*backdrop_), all, all, Composite::Copy, 1.0f, &workers_);
            return;
        }
        if (bg.kind == SceneBackground::Kind::gradient) {
            raster::fillRect(dst, all, colorOf(bg.gradient().to), Composite::Copy);
            return;
        }
        break;
    }
    case SceneBackground::Kind::color: break;
    }
    raster::clear(dst, raster::packPremultiplied(colorOf(bg.color)));
}

bool Compositor::drawBackground(ImageView dst, const SceneBackground& bg) {
    QRectF all = frameRect(dst);
    if (bg.kind == SceneBackground::Kind::gradient) {
        const GradientPreset& preset = bg.gradient();
        raster::fillLinearGradient(dst, all, QPointF(0, 0), colorOf(preset.from), QPointF(dst.width, dst.height),
                                   colorOf(preset.to), Composite::Copy);
        return true;
    }
    if (!bg.imagePath) return false;
    PixelBufferRef image = overlays_.image(*bg.imagePath);
    if (!image) return false;
    // The picture is the base: it replaces whatever the buffer held.
    raster::drawImage(dst, raster::ConstImageView::of(*image),
                      raster::fillPlacement(QSizeF(image->width(), image->height()), all, 0), all, Composite::Copy,
                      1.0f, &workers_);
    return true;
}

Compositor::Picture Compositor::croppedScreen() const {
    Picture p = Picture::of(screenFrame_);
    if (!p || !screenCrop_) return p;
    QRect r = screenCrop_->intersected(p.view.bounds());
    if (r.isEmpty() || r.width() <= 1 || r.height() <= 1) return p;
    p.view = p.view.sub(r);
    return p;
}

void Compositor::placeScreen(ImageView dst, const Picture& screen, const RenderConfig& config, bool recordLayout) {
    double W = dst.width, H = dst.height;
    const ScreenLayer& layer = config.screenLayer;
    if (layer.fullscreen) {
        QRectF f = raster::fitPlacement(screen.size(), frameRect(dst));
        if (recordLayout) record(OverlayKind::screen, f, QSizeF(W, H));
        raster::drawImage(dst, screen.view, f, f, Composite::SourceOver, 1.0f, &workers_);
        return;
    }
    double width = layer.size * W, height = width * screen.size().height() / screen.size().width();
    QRectF s(layer.position.x * W, layer.position.y * H, width, height);
    if (recordLayout) record(OverlayKind::screen, s, QSizeF(W, H));
    double grow = 0.004 * W;
    QRectF shadow = s.adjusted(-grow, -grow, grow, grow).translated(0, 0.006 * W);
    drawShadow(dst, shadow, 0.01 * W);
    raster::drawRounded(dst, screen.view, raster::fitPlacement(screen.size(), s), s, layer.rounded ? 0.012 * W : 0,
                        &workers_);
}

void Compositor::drawShadow(ImageView dst, const QRectF& box, double sigma) {
    // The soft shadow of a box depends only on the box and the blur: made once, composited
    // every frame. It lies in a picture grown by the blur's reach, at a whole-pixel origin.
    double reach = 3.5 * sigma;
    QPoint origin(int(std::floor(box.left() - reach)), int(std::floor(box.top() - reach)));
    QRectF local = box.translated(-origin);
    if (!shadow_ || shadowBox_ != local || shadowSigma_ != sigma) {
        shadow_ = PixelBuffer::create(PixelFormat::BGRA, int(std::ceil(local.right() + reach)),
                                      int(std::ceil(local.bottom() + reach)));
        if (!shadow_) return;
        ImageView v = ImageView::of(*shadow_);
        raster::clear(v, 0);
        raster::fillBlurredRect(v, local, Color{0, 0, 0, 0.45f}, sigma, &workers_);
        shadowBox_ = local;
        shadowSigma_ = sigma;
    }
    raster::drawAt(dst, raster::ConstImageView::of(*shadow_), origin, Composite::SourceOver, 1.0f, &workers_);
}

void Compositor::applyOverlays(ImageView dst, const RenderConfig& config, bool recordLayout) {
    double W = dst.width, H = dst.height;
    const Watermark& logo = config.watermark;
    if (logo.enabled && logo.imagePath) {
        if (PixelBufferRef image = overlays_.image(*logo.imagePath); image && image->width() > 0) {
            double width = logo.size * W, height = image->height() * width / image->width();
            QRectF r(logo.position.x * W, logo.position.y * H, width, height);
            raster::drawImage(dst, raster::ConstImageView::of(*image), r, r, Composite::SourceOver,
                              float(std::clamp(logo.opacity, 0.0, 1.0)), &workers_);
            if (recordLayout) record(OverlayKind::logo, r, QSizeF(W, H));
        }
    }
    const LowerThird& plate = config.lowerThird;
    if (plate.enabled && !plate.name.empty()) {
        if (PixelBufferRef image = overlays_.lowerThird(plate, plate.scale * W)) {
            QRectF r(plate.position.x * W, plate.position.y * H, image->width(), image->height());
            // Whole-pixel placement keeps the text sharp; the reported corner is the exact one.
            raster::drawAt(dst, raster::ConstImageView::of(*image), roundedPoint(r.topLeft()), Composite::SourceOver);
            if (recordLayout) record(OverlayKind::plate, r, QSizeF(W, H));
        }
    }
}

}  // namespace qev
