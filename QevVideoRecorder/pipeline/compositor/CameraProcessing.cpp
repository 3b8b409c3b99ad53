// The camera look, in a fixed order: colour controls, white balance, colour look, spotlight and
// background through the person mask, zoom, mirror, rotation. Work happens in pooled buffers of
// the camera's size; a camera with every effect at rest is passed through untouched.
#include "Compositor.h"

#include "pipeline/image/ColorOps.h"
#include "pipeline/image/FilterCatalog.h"
#include "pipeline/image/GaussianBlur.h"
#include "pipeline/image/Raster.h"

#include <algorithm>
#include <cmath>

namespace qev {

using raster::Composite;
using raster::ImageView;

namespace {

QSize sizeOf(const raster::ConstImageView& v) { return QSize(v.width, v.height); }

}  // namespace

Compositor::Picture Compositor::processedCamera(const Picture& image, const CameraEffects& e, const Picture& givenMask,
                                                bool temporal) {
    if (e.isIdentity()) return image;
    QSize extent = sizeOf(image.view);
    int w = extent.width(), h = extent.height();
    PixelBufferRef current = workBuffer(extent, false);
    if (!current) return image;
    ImageView cur = ImageView::of(*current);

    // The look is drawn straight from the camera when nothing comes before it: no copy first.
    FilterCatalog::CubeRef cube;
    double intensity = e.filterIntensity;
    if (e.filterID != "none" && intensity > 0.01) {
        cube = FilterCatalog::shared().cube(e.filter());
        if (cube && (!cube->table || cube->table->empty())) cube = nullptr;
    }
    bool colour = e.brightness != 0 || e.contrast != 0 || e.saturation != 0 || e.temperature != 0;
    if (colour || !cube) raster::drawAt(cur, image.view, QPoint(0, 0), Composite::Copy, 1.0f, &workers_);
    if (e.brightness != 0 || e.contrast != 0 || e.saturation != 0)
        raster::colorControls(cur, 0.25 * e.brightness, 1 + 0.5 * e.contrast, 1 + e.saturation, &workers_);
    if (e.temperature != 0) raster::temperature(cur, 6500, 6500 + 2000 * e.temperature, &workers_);
    if (cube) {
        // Below 0.99 the look is mixed with the picture before it, row by row in the same pass.
        raster::ConstImageView before = colour ? raster::ConstImageView(cur) : image.view;
        raster::applyColorCube(cur, before, *cube->table, &workers_, intensity >= 0.99 ? 1.0 : intensity);
    }

    if (e.background != CameraEffects::Background::none || e.spotlight > 0.01) {
        Picture person = givenMask ? givenMask : mask(extent, temporal);
        if (person) {
            if (e.spotlight > 0.01) {
                if (PixelBufferRef bright = workBuffer(extent, false)) {
                    ImageView b = ImageView::of(*bright);
                    raster::drawAt(b, cur, QPoint(0, 0), Composite::Copy, 1.0f, &workers_);
                    raster::exposure(b, 0.5 * e.spotlight, &workers_);
                    raster::exposure(cur, -0.4 * e.spotlight, &workers_);
                    raster::blendWithMask(cur, b, person.view, QPoint(0, 0), &workers_);
                }
            }
            PixelBufferRef backdrop;
            switch (e.background) {
            case CameraEffects::Background::none: break;
            case CameraEffects::Background::blur:
                // Drawn with the person already in front: nothing left to blend.
                if (PixelBufferRef blurred =
                        blurExcludingPerson(Picture::of(current), person, (w / 1920.0) * (40 * e.blurAmount + 6))) {
                    current = blurred;
                    cur = ImageView::of(*current);
                }
                break;
            case CameraEffects::Background::image:
                if (e.backgroundImagePath) {
                    if (PixelBufferRef picture = overlays_.image(*e.backgroundImagePath)) {
                        if ((backdrop = workBuffer(extent, false))) {
                            QRectF all(0, 0, w, h);
                            raster::drawImage(
                                ImageView::of(*backdrop), raster::ConstImageView::of(*picture),
                                raster::fillPlacement(QSizeF(picture->width(), picture->height()), all, 0), all,
                                Composite::Copy, 1.0f, &workers_);
                        }
                        break;
                    }
                }
                [[fallthrough]];
            case CameraEffects::Background::color:
                if ((backdrop = workBuffer(extent, false))) {
                    const ColorRGB& c = e.backgroundColor;
                    raster::clear(ImageView::of(*backdrop),
                                  raster::packPremultiplied(raster::Color{float(c.r), float(c.g), float(c.b), 1}));
                }
                break;
            }
            if (backdrop) {
                // The person from the processed picture, the backdrop everywhere else.
                raster::blendWithMask(ImageView::of(*backdrop), cur, person.view, QPoint(0, 0), &workers_);
                current = backdrop;
                cur = ImageView::of(*current);
            }
        }
    }

    if (e.zoom > 1.01) {
        if (PixelBufferRef zoomed = workBuffer(extent, false)) {
            QRectF placement(w / 2.0 - w * e.zoom / 2, h / 2.0 - h * e.zoom / 2, w * e.zoom, h * e.zoom);
            raster::drawImage(ImageView::of(*zoomed), cur, placement, QRectF(0, 0, w, h), Composite::Copy, 1.0f,
                              &workers_);
            current = zoomed;
            cur = ImageView::of(*current);
        }
    }
    if (e.mirror) {
        if (PixelBufferRef flipped = workBuffer(extent, false)) {
            raster::mirror(ImageView::of(*flipped), cur);
            current = flipped;
            cur = ImageView::of(*current);
        }
    }
    if (temporal && e.orientation != CameraEffects::Orientation::landscape) {
        if (PixelBufferRef turned = workBuffer(QSize(h, w), false)) {
            raster::rotateQuarter(ImageView::of(*turned), cur,
                                  e.orientation == CameraEffects::Orientation::portraitRight);
            current = turned;
        }
    }
    return Picture::of(current);
}

Compositor::Picture Compositor::reducedCamera(const Picture& image, QSizeF drawn) {
    const QSizeF size = image.size();
    if (size.isEmpty() || drawn.isEmpty()) return image;
    // The scale at which the picture covers the place it is drawn in; close to the full size
    // the reduction would cost more than it saves.
    const double scale = std::max(drawn.width() / size.width(), drawn.height() / size.height());
    if (scale > 0.75) return image;
    QSize reduced(std::max(2, int(std::ceil(size.width() * scale)) + 2),
                  std::max(2, int(std::ceil(size.height() * scale)) + 2));
    PixelBufferRef out = workBuffer(reduced, false);
    if (!out) return image;
    raster::scaleImage(ImageView::of(*out), image.view, &workers_);
    return Picture::of(out);
}

Compositor::Picture Compositor::mask(QSize extent, bool temporal) {
    if (temporal) return maskFrame_ ? refinedMask(maskFrame_, extent) : Picture{};
    if (!smoothedMask_) return {};
    if (smoothedMask_->width() == extent.width() && smoothedMask_->height() == extent.height())
        return Picture::of(smoothedMask_);
    PixelBufferRef scaled = workBuffer(extent, true);
    if (!scaled) return {};
    raster::scaleImage(ImageView::of(*scaled), raster::ConstImageView::of(*smoothedMask_), &workers_);
    return Picture::of(scaled);
}

Compositor::Picture Compositor::refinedMask(const PixelBufferRef& raw, QSize extent) {
    // Baked straight into the pooled buffer the next frame's smoothing starts from; without
    // one, a work buffer holds this frame's mask.
    PixelBufferRef baked = bakeMask(extent);
    if (!baked) baked = workBuffer(extent, true);
    if (!baked) return {};
    ImageView m = ImageView::of(*baked);
    // Enlarged and softened (sigma 1.2) in one pass.
    raster::scaleImage(m, raster::ConstImageView::of(*raw), &workers_, 1.2);
    raster::colorControls(m, -0.03, 1.25, 1.0, &workers_);
    if (smoothedMask_ && smoothedMask_->width() == extent.width() && smoothedMask_->height() == extent.height())
        raster::dissolve(m, raster::ConstImageView::of(*smoothedMask_), 0.35, &workers_);
    smoothedMask_ = baked;
    return Picture::of(baked);
}

PixelBufferRef Compositor::bakeMask(QSize extent) {
    if (!maskPool_ || maskPoolSize_ != extent) {
        maskPool_ = std::make_unique<PixelBufferPool>(PixelFormat::Gray8, 3);
        maskPoolSize_ = extent;
    }
    return maskPool_->acquire(extent.width(), extent.height());
}

PixelBufferRef Compositor::blurExcludingPerson(const Picture& image, const Picture& person, double sigma) {
    QSize size = sizeOf(image.view);
    PixelBufferRef result = workBuffer(size, false);
    if (!result) return nullptr;
    raster::ConstImageView mask = person.view;
    PixelBufferRef scaled;
    if (sizeOf(mask) != size) {  // a given mask of another size covers the whole picture
        if (!(scaled = workBuffer(size, true))) return nullptr;
        raster::scaleImage(ImageView::of(*scaled), mask, &workers_);
        mask = raster::ConstImageView::of(*scaled);
    }
    // Background counts fully, the person hardly at all (0.03), so its colours do not bleed
    // outwards; the person is then blended back over the blur through the same mask.
    raster::blurBehindMask(ImageView::of(*result), image.view, mask, sigma, 0.03, &workers_);
    return result;
}

}  // namespace qev
