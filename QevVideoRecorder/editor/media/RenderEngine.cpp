/*
 * Draws one edited frame. The edited time maps to source time through the project's timeline, and
 * a person mask is made only while a title behind the person is on screen. The source is then
 * cropped and scaled into an output-sized picture, or drawn on directly when it already fits. The
 * mask is placed the same way and softened, then the active titles are drawn; behind-person titles
 * are blended back under the mask. Last comes the first caption group that is on screen. Working
 * buffers come from two pools, everything runs under lock_, and the reframing centre carries over
 * from frame to frame, so the order of frames changes the crops.
 */
#include "RenderEngine.h"

#include "MaskRefinement.h"
#include "ShortRangeFaceDetector.h"
#include "editor/core/PreviewPlayer.h"
#include "pipeline/image/GaussianBlur.h"
#include "pipeline/image/Raster.h"
#include "pipeline/segmentation/SegmentationRequest.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qev {

// Caption groups are built once from the project's words, cuts and grouping; later project changes
// need a new engine.
RenderEngine::RenderEngine(const EditProject& project, QSizeF sourceSize, bool accurate,
                           std::shared_ptr<SegmentationRequest> segmentation, std::shared_ptr<FaceDetector> faces)
    : project_(project),
      timeline_(project),
      sourceSize_(sourceSize),
      renderSize_(qev::renderSize(project.exportAspect, sourceSize)),
      accurate_(accurate),
      groups_(CaptionGroup::build(project.words, project.cuts, project.captions.grouping, project.emphasized,
                                  project.captionBreaks, project.captionJoins)),
      segmentation_(std::move(segmentation)),
      faces_(std::move(faces)),
      text_(renderSize_) {}

RenderEngine::~RenderEngine() = default;

std::unique_ptr<RenderEngine> RenderEngine::withInstalledModels(const EditProject& project, QSizeF sourceSize,
                                                                bool accurate) {
    std::shared_ptr<SegmentationRequest> segmentation;
    const bool behind =
        std::any_of(project.titles.begin(), project.titles.end(), [](const TitleClip& t) { return t.behindPerson; });
    // Loading the models costs time and memory; only a title behind the person needs them.
    if (behind)
        segmentation = std::make_shared<SelfieSegmentationRequest>(SelfieSegmentationRequest::installedModelFolder());
    std::shared_ptr<FaceDetector> faces;
    // The face detector only when reframing is on; it reads the same installed model folder.
    if (project.autoReframe)
        faces = std::make_shared<ShortRangeFaceDetector>(SelfieSegmentationRequest::installedModelFolder());
    return std::make_unique<RenderEngine>(project, sourceSize, accurate, std::move(segmentation), std::move(faces));
}

QSize RenderEngine::outputSize() const {
    // Rounded to whole pixels, for example 607.5 wide becomes 608.
    return QSize(int(std::lround(renderSize_.width())), int(std::lround(renderSize_.height())));
}

// The caller's source time is ignored; renderLocked maps the edited time itself.
PixelBufferRef RenderEngine::render(const PixelBufferRef& source, double, double editedTime) {
    return render(source, editedTime);
}

PixelBufferRef RenderEngine::render(const PixelBufferRef& source, double editedTime) {
    std::lock_guard lock(lock_);
    return renderLocked(source, editedTime);
}

// Each detection moves the centre a fraction k of the way to the widest face. For example, centre
// 0.5 with a face at 0.7 and k 0.25 gives 0.55. Frames without a face leave it where it was. The
// result is the centre in pixels of a frame `width` wide.
double RenderEngine::faceCenterX(const PixelBuffer& frame, double width) {
    if (faces_) {
        const std::vector<QRectF> found = faces_->detect(frame);
        if (!found.empty()) {
            // The widest face; among equally wide ones the first the detector gave.
            QRectF widest = found.front();
            for (const QRectF& f : found)
                if (f.width() > widest.width()) widest = f;
            const double m = widest.center().x();
            const double k = accurate_ ? 0.15 : 0.25;
            if (std::isfinite(m)) reframeCenter_ += k * (m - reframeCenter_);
        }
    }
    return reframeCenter_ * width;
}

QRectF RenderEngine::cropRect(QSizeF extent, const PixelBuffer* frame) {
    const QRectF e(QPointF(0, 0), extent);
    // a is the output's shape and r the source's; within 0.005 of each other, the whole frame is
    // used.
    const double a = renderSize_.width() / renderSize_.height();
    const double r = e.width() / e.height();
    if (std::abs(a - r) < 0.005) return e;
    // The output is wider than the source, so top and bottom are cut evenly. For example, a
    // 1080x1920 source into 16:9 keeps h = 1080 / 1.778 ≈ 607.5 rows, centred.
    if (a > r) {
        const double h = e.width() / a;
        return QRectF(e.left(), e.center().y() - h / 2, e.width(), h);
    }
    // The output is narrower, so the sides are cut. For example, a 1920x1080 source into 9:16
    // keeps w = 0.5625 * 1080 = 607.5 columns; only this case asks the face detector.
    const double w = a * e.height();
    double x = e.center().x();
    if (project_.autoReframe && frame) x = e.left() + faceCenterX(*frame, e.width());
    double left = x - w / 2;
    // The crop is pushed back inside the frame, so a face near an edge gives a crop against that
    // edge.
    if (left < e.left()) left = e.left();
    if (left > e.right() - w) left = e.right() - w;
    return QRectF(left, e.top(), w, e.height());
}

PixelBufferRef RenderEngine::renderLocked(const PixelBufferRef& source, double editedTime) {
    // Anything but an upright BGRA frame of at least 2x2 passes through unchanged.
    if (!source || source->format() != PixelFormat::BGRA || source->width() < 2 || source->height() < 2) return source;
    const QSize out = outputSize();
    // Titles and captions are timed in source time.
    const double t = timeline_.sourceTime(editedTime);

    // A person mask only when a title behind the person is on screen.
    PixelBufferRef mask;
    for (const TitleClip& title : project_.titles) {
        if (title.behindPerson && title.start <= t && t < title.end) {
            if (segmentation_) mask = segmentation_->perform(*source);
            break;
        }
    }
    // A mask in any other format is dropped, so behind-person titles are drawn plainly.
    if (mask && mask->format() != PixelFormat::Gray8) mask = nullptr;
    // The export's accurate quality: the model's mask refined onto the picture's own edges;
    // the preview keeps the model's (balanced) mask.
    if (mask && accurate_)
        if (auto refined = refinePersonMask(*mask, *source)) mask = std::move(refined);

    const QSizeF extent(source->width(), source->height());
    const QRectF c = cropRect(extent, source.get());
    // Output pixels per source pixel, and the source placed so the crop fills the output. For
    // example, a crop at x 656.25 and 607.5 wide into 1080 gives s ≈ 1.778 and the source's left
    // edge at about -1166.7.
    const double s = renderSize_.width() / c.width();
    // The whole source placed so that the crop fills the output.
    const QRectF placement(-c.left() * s, -c.top() * s, extent.width() * s, extent.height() * s);
    PixelBufferRef frame;
    // True only when the crop is the whole frame at scale 1, that is when the source is already
    // the output size.
    if (placement == QRectF(QPointF(0, 0), QSizeF(out))) {
        // The source is the picture: draw straight onto it rather than copy a whole frame.
        frame = source;
    } else {
        frame = pictures_.acquire(out.width(), out.height());
        // Without a working picture, the source is returned undrawn.
        if (!frame) return source;
        raster::ImageView view = raster::ImageView::of(*frame);
        raster::clear(view, 0xff000000u);
        raster::drawImage(view, raster::ConstImageView::of(*source), placement, QRectF(view.bounds()),
                          raster::Composite::Copy);
    }
    raster::ImageView dst = raster::ImageView::of(*frame);

    PixelBufferRef soft;
    if (mask) {
        // The mask is drawn with the frame's placement so it lines up pixel for pixel, then
        // blurred by 1.5 into `soft`. If either buffer is missing, behind-person titles are drawn
        // plainly.
        auto placed = masks_.acquire(out.width(), out.height());
        soft = masks_.acquire(out.width(), out.height());
        if (placed && soft) {
            raster::ImageView m = raster::ImageView::of(*placed);
            raster::clear(m, 0);
            // The mask covers the whole source frame whatever its own resolution.
            raster::drawImage(m, raster::ConstImageView::of(*mask), placement, QRectF(m.bounds()),
                              raster::Composite::Copy);
            raster::gaussianBlur(raster::ImageView::of(*soft), m, 1.5);
        } else {
            soft = nullptr;
        }
    }

    // Titles are drawn in project order, so later ones cover earlier ones.
    for (const TitleClip& title : project_.titles) {
        if (!(title.start <= t && t < title.end)) continue;
        auto image = text_.titleImage(title);
        if (!image || image->isNull()) continue;
        const QPointF centre(renderSize_.width() * title.position.x, renderSize_.height() * title.position.y);
        if (title.behindPerson && soft) {
            // The person shows through: where the mask is bright the picture before the title stays.
            auto before = pictures_.acquire(out.width(), out.height());
            // The picture before the title is kept, the title is drawn, then the kept picture is
            // blended back where the mask is bright. If the copy fails, the title is drawn plainly
            // below.
            if (before && before->copyPixelsFrom(*frame)) {
                drawAnimated(dst, *image, centre, title.animation, t - title.start, title.opacity);
                raster::blendWithMask(dst, raster::ConstImageView::of(*before), raster::ConstImageView::of(*soft));
                continue;
            }
        }
        drawAnimated(dst, *image, centre, title.animation, t - title.start, title.opacity);
    }

    if (project_.captionsEnabled) {
        for (std::size_t i = 0; i < groups_.size(); ++i) {
            const CaptionGroup& group = groups_[i];
            if (group.words.empty()) continue;
            // A group stays on screen from its start until 0.15 s after its last word ends.
            if (!(group.start() <= t && t < group.words.back().end + 0.15)) continue;
            auto image = text_.captionImage(i, group, project_.captions, project_.captionLineBreaks, t);
            if (image && !image->isNull()) {
                const QPointF centre(renderSize_.width() * 0.5, renderSize_.height() * project_.captions.position);
                drawAnimated(dst, *image, centre, project_.captions.animation, t - group.start());
            }
            // Only the first group on screen is drawn, even when its image is empty.
            break;
        }
    }
    return frame;
}

}  // namespace qev
