#pragma once

#include "Exporter.h"
#include "TextDrawing.h"
#include "editor/core/CaptionGroup.h"
#include "editor/core/EditProject.h"
#include "platform/PixelBuffer.h"
#include "platform/PixelBufferPool.h"

#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <memory>
#include <mutex>
#include <vector>

namespace qev {

class SegmentationRequest;

// Finds faces in a frame. Called under the render engine's frame lock, one frame at a time.
class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    // Face boxes as fractions of the frame, origin at the top-left corner, in the detector's
    // order (best first); empty when it finds none or cannot run.
    virtual std::vector<QRectF> detect(const PixelBuffer& frame) = 0;
};

// Draws every frame of the edited picture for the preview and the export: the source cropped and
// scaled to the project's frame shape (following the speaker's face sideways when reframing is
// on), the titles active at that moment (those behind the person hidden where the segmenter
// finds the speaker), and the caption screen on top. `accurate` (the export) refines the
// person mask onto the picture's edges (refinePersonMask) and follows faces more smoothly; the
// preview (balanced) uses the model's mask as it is. An engine draws one fixed copy of the
// project; frames are drawn one at a time under one lock, from any thread.
class RenderEngine : public FrameRenderer {
public:
    // `segmentation` and `faces` may be null: no person mask, crops stay centred.
    RenderEngine(const EditProject& project, QSizeF sourceSize, bool accurate,
                 std::shared_ptr<SegmentationRequest> segmentation, std::shared_ptr<FaceDetector> faces);
    ~RenderEngine() override;

    // The engine the exporter and the preview use: the installed segmentation models and the
    // face detector when they are there.
    static std::unique_ptr<RenderEngine> withInstalledModels(const EditProject& project, QSizeF sourceSize,
                                                             bool accurate);

    QSizeF renderSize() const { return renderSize_; }
    QSize outputSize() const override;
    // A BGRA source frame (upright) and its edited time; the source time the caller worked
    // out is not used: the engine maps the edited time itself, through the project's kept ranges.
    // When the frame shape needs no crop or scaling the engine draws onto `source` itself and
    // returns it, so the caller hands over a frame nobody else reads.
    PixelBufferRef render(const PixelBufferRef& source, double sourceTime, double editedTime) override;
    PixelBufferRef render(const PixelBufferRef& source, double editedTime);

    // Where the crop for a frame of `extent` lies (pixels, y downwards); moves the reframing
    // centre when it asks the face detector. Called within render(); public for tests.
    QRectF cropRect(QSizeF extent, const PixelBuffer* frame);
    double reframeCenter() const { return reframeCenter_; }
    const std::vector<CaptionGroup>& groups() const { return groups_; }
    TextImages& textImages() { return text_; }

private:
    PixelBufferRef renderLocked(const PixelBufferRef& source, double editedTime);
    double faceCenterX(const PixelBuffer& frame, double width);

    const EditProject project_;
    const EditTimeline timeline_;
    const QSizeF sourceSize_;
    const QSizeF renderSize_;
    const bool accurate_;
    std::vector<CaptionGroup> groups_;
    std::shared_ptr<SegmentationRequest> segmentation_;
    std::shared_ptr<FaceDetector> faces_;
    TextImages text_;
    double reframeCenter_ = 0.5;
    // Each frame's working pictures, reused: fresh ones cost a page fault per page.
    PixelBufferPool pictures_{PixelFormat::BGRA, 2};
    PixelBufferPool masks_{PixelFormat::Gray8, 2};
    std::mutex lock_;
};

}  // namespace qev
