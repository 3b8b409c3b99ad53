/*
 * Finds faces in video frames with a small on-device detection model. The constructor loads and
 * checks the model once and sets the interpreter, the anchor grid and the input side that detect()
 * relies on. When any step fails, the interpreter stays empty and detect() returns no boxes. Each
 * detect() call letterboxes the frame into the square input and runs the model. It then turns the
 * per-anchor outputs into boxes with decode(), merges overlapping boxes with suppress(), and maps
 * the survivors back to fractions of the frame.
 */
#include "ShortRangeFaceDetector.h"

#include "pipeline/segmentation/FlatBufferReader.h"
#include "pipeline/segmentation/Interpreter.h"
#include "pipeline/segmentation/SegmentationRequest.h"
#include "platform/SystemLog.h"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace qev {

namespace fs = std::filesystem;

namespace {

// The model's feature maps: each cell of a map of this stride carries this many anchors.
struct AnchorLayer {
    int stride;
    int perCell;
};
// With the 128-pixel input these layers give 16x16 cells of 2 anchors and 8x8 cells of 6, so 512 +
// 384 = 896 anchors. That count must match the rows of both model outputs.
constexpr AnchorLayer kLayers[] = {{8, 2}, {16, 6}};
constexpr int kInputSize = 128;
constexpr int kBoxValues = 4;  // centre x, centre y, width, height; landmarks follow

float sigmoid(float x) {
    // The model's raw scores are clipped like this by its own post-processing.
    x = std::clamp(x, -100.f, 100.f);
    return 1.f / (1.f + std::exp(-x));
}

// Intersection over union of two boxes. Two unit squares shifted by half a side share 0.5 of area
// out of 1.5 joined, giving 1/3, just above kMinSuppression. An empty intersection or a zero-area
// union gives 0.
double overlap(const QRectF& a, const QRectF& b) {
    const QRectF both = a.intersected(b);
    if (both.isEmpty()) return 0;
    const double shared = both.width() * both.height();
    const double joined = a.width() * a.height() + b.width() * b.height() - shared;
    return joined > 0 ? shared / joined : 0;
}

}  // namespace

ShortRangeFaceDetector::ShortRangeFaceDetector(const fs::path& folder) {
    const fs::path file = folder / kModel;
    std::string problem;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        problem = file.string() + " is missing";
    } else {
        const std::vector<uint8_t> bytes = nn::readWholeFile(file);
        try {
            if (bytes.empty()) throw nn::FormatError("cannot be read");
            auto interpreter = std::make_unique<nn::Interpreter>(bytes);
            const nn::Shape4 in = interpreter->inputShape();
            // Computed before the shape check because the check compares its count with the rows
            // of each output.
            anchors_ = anchors(in.h);
            // Regressors and scores, one row per anchor each.
            const bool fits =
                in.n == 1 && in.h == kInputSize && in.w == kInputSize && in.c == 3 && interpreter->outputCount() == 2 &&
                interpreter->outputShape(0).w == int(anchors_.size()) && interpreter->outputShape(0).c >= kBoxValues &&
                interpreter->outputShape(1).w == int(anchors_.size()) && interpreter->outputShape(1).c == 1;
            // Regressors need at least four values per anchor because landmarks may follow the
            // box; scores need exactly one.
            if (!fits) throw nn::FormatError("not the short-range face detection model");
            size_ = in.h;
            // The interpreter is kept only after every check passes, so loaded() is false after
            // any failure.
            interpreter_ = std::move(interpreter);
        } catch (const std::exception& error) {
            problem = file.string() + " is damaged (" + error.what() + ")";
        }
    }
    if (!problem.empty())
        SystemLog::write("face detection model unavailable, reframing stays centred: " + problem +
                         " (tools/install-models installs the model)");
}

ShortRangeFaceDetector::~ShortRangeFaceDetector() = default;

std::vector<QPointF> ShortRangeFaceDetector::anchors(int inputSize) {
    std::vector<QPointF> out;
    for (const AnchorLayer& layer : kLayers) {
        // Rounds up, so a 130-pixel input would give 17 cells at stride 8.
        const int cells = (inputSize + layer.stride - 1) / layer.stride;
        for (int y = 0; y < cells; ++y)
            for (int x = 0; x < cells; ++x)
                for (int k = 0; k < layer.perCell; ++k) out.emplace_back((x + 0.5) / cells, (y + 0.5) / cells);
    }
    return out;
}

std::vector<ShortRangeFaceDetector::Detection> ShortRangeFaceDetector::decode(const float* regressors,
                                                                              int valuesPerAnchor, const float* scores,
                                                                              const std::vector<QPointF>& anchors,
                                                                              int inputSize) {
    std::vector<Detection> found;
    const double scale = 1.0 / inputSize;
    // Index i reads score i and regressor row i, so the anchors must be in the model's output
    // order.
    for (size_t i = 0; i < anchors.size(); ++i) {
        const float score = sigmoid(scores[i]);
        // Written negated so that a NaN score is skipped too.
        if (!(score >= kMinScore)) continue;
        const float* r = regressors + i * size_t(valuesPerAnchor);
        // Offsets are in input pixels. With a 128 input, r[0] = 16 moves the centre 0.125 to the
        // right of the anchor.
        const double cx = anchors[i].x() + r[0] * scale;
        const double cy = anchors[i].y() + r[1] * scale;
        const double w = r[2] * scale;
        const double h = r[3] * scale;
        // The positive test also rejects NaN sizes.
        if (!(w > 0 && h > 0) || !std::isfinite(cx) || !std::isfinite(cy)) continue;
        found.push_back({QRectF(cx - w / 2, cy - h / 2, w, h), score});
    }
    return found;
}

std::vector<ShortRangeFaceDetector::Detection> ShortRangeFaceDetector::suppress(std::vector<Detection> detections) {
    // Stable, so boxes with equal scores stay in anchor order.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.score > b.score; });
    std::vector<Detection> faces;
    std::vector<bool> taken(detections.size(), false);
    for (size_t i = 0; i < detections.size(); ++i) {
        if (taken[i]) continue;
        const QRectF best = detections[i].box;
        double weight = 0, left = 0, top = 0, right = 0, bottom = 0;
        // Starts at i so the best box counts itself. Every later box scores no higher, and a box
        // already taken by an earlier face is not used again.
        for (size_t j = i; j < detections.size(); ++j) {
            if (taken[j] || (j != i && overlap(best, detections[j].box) <= kMinSuppression)) continue;
            taken[j] = true;
            const double s = detections[j].score;
            const QRectF& b = detections[j].box;
            weight += s;
            left += s * b.left(), top += s * b.top(), right += s * b.right(), bottom += s * b.bottom();
        }
        // Example: scores 0.9 and 0.6 with left edges 0.1 and 0.2 give a left edge of (0.09 +
        // 0.12) / 1.5 = 0.14. The face keeps the best score, 0.9.
        faces.push_back({QRectF(QPointF(left / weight, top / weight), QPointF(right / weight, bottom / weight)),
                         detections[i].score});
    }
    return faces;
}

std::vector<QRectF> ShortRangeFaceDetector::detect(const PixelBuffer& frame) {
    // Returns nothing when no model is loaded or the frame is empty.
    if (!interpreter_ || frame.width() <= 0 || frame.height() <= 0) return {};
    int stride = 0;
    // May convert the frame into converted_, which is reused between calls. Returns null when the
    // frame cannot be read as BGRA.
    const uint8_t* bgra = SelfieSegmentationRequest::bgraPixels(frame, converted_, stride);
    if (!bgra) return {};

    // Letterboxed: the model was trained on undistorted faces, so the whole frame is fitted
    // into the square with black bars rather than stretched.
    const double fit = std::min(double(size_) / frame.width(), double(size_) / frame.height());
    // Example: a 1920x1080 frame has fit = 128/1920, giving 128x72 with offsetX = 0 and offsetY =
    // 28. The clamp keeps at least one pixel for extreme shapes.
    const int w = std::clamp(int(std::lround(frame.width() * fit)), 1, size_);
    const int h = std::clamp(int(std::lround(frame.height() * fit)), 1, size_);
    const int offsetX = (size_ - w) / 2;
    const int offsetY = (size_ - h) / 2;
    scaled_.resize(size_t(w) * h * 4);
    SelfieSegmentationRequest::reduceToModelInput(bgra, stride, frame.width(), frame.height(), scaled_.data(), w, h);

    // RGB in [-1, 1]; the bars are black.
    float* input = interpreter_->input();
    // -1 is black in the model's range, so this fills the bars before the picture is written over
    // them.
    std::fill(input, input + size_t(size_) * size_ * 3, -1.f);
    constexpr float kScale = 2.f / 255.f;
    for (int y = 0; y < h; ++y) {
        const uint8_t* pixel = scaled_.data() + size_t(y) * w * 4;
        float* row = input + (size_t(y + offsetY) * size_ + offsetX) * 3;
        for (int x = 0; x < w; ++x, pixel += 4, row += 3) {
            // BGRA source to RGB input, so byte 2 is red. A byte of 255 maps to 1 and a byte of 0
            // to -1.
            row[0] = pixel[2] * kScale - 1.f;
            row[1] = pixel[1] * kScale - 1.f;
            row[2] = pixel[0] * kScale - 1.f;
        }
    }
    interpreter_->run();

    // The regressor row length comes from the output shape, so any landmark values after the box
    // are stepped over.
    const std::vector<Detection> faces = suppress(
        decode(interpreter_->output(0), interpreter_->outputShape(0).c, interpreter_->output(1), anchors_, size_));
    // From the square input back to fractions of the frame, cut to the frame.
    std::vector<QRectF> boxes;
    const QRectF whole(0, 0, 1, 1);
    for (const Detection& face : faces) {
        const QRectF& b = face.box;
        // Undoes the letterbox. In the 1920x1080 example, a top edge at 0.25 of the input is row
        // 32, and (32 - 28) / 72 ≈ 0.056 of the frame height.
        const QRectF inFrame((b.left() * size_ - offsetX) / w, (b.top() * size_ - offsetY) / h, b.width() * size_ / w,
                             b.height() * size_ / h);
        const QRectF cut = inFrame.intersected(whole);
        if (!cut.isEmpty()) boxes.push_back(cut);
    }
    return boxes;
}

}  // namespace qev
