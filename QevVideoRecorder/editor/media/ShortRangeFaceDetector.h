#pragma once

#include "RenderEngine.h"

#include <QRectF>

#include <filesystem>
#include <memory>
#include <vector>

namespace qev {

namespace nn {
class Interpreter;
}

// Faces found on the device by MediaPipe's short-range face detection model
// ("face_detection_short_range.tflite", 128x128 input, meant for faces within a couple of metres
// of the camera: the speaker of a recording). The frame is letterboxed into the model's square
// input; the model's per-anchor scores and box offsets are decoded against the fixed anchor grid
// and overlapping boxes merged by weighted non-maximum suppression.
class ShortRangeFaceDetector : public FaceDetector {
public:
    static constexpr const char* kModel = "face_detection_short_range.tflite";
    // A face counts when its score (a probability) reaches this.
    static constexpr float kMinScore = 0.5f;
    // Boxes overlapping a better one by more than this (intersection over union) are the same face.
    static constexpr float kMinSuppression = 0.3f;

    // Loads the model from `folder`. A missing or damaged model is logged once; detect() then
    // finds nothing.
    explicit ShortRangeFaceDetector(const std::filesystem::path& folder);
    ~ShortRangeFaceDetector() override;

    bool loaded() const { return interpreter_ != nullptr; }
    std::vector<QRectF> detect(const PixelBuffer& frame) override;

    // Anchor centres as fractions of the model input, in the order of the model's outputs: for
    // each feature map (stride 8: 16x16 cells with 2 anchors each; stride 16: 8x8 cells with 6),
    // row by row, each cell's anchors in turn, all at the cell's centre.
    static std::vector<QPointF> anchors(int inputSize);

    struct Detection {
        QRectF box;  // fractions of the model input
        float score = 0;
    };
    // The anchors whose score reaches kMinScore, with their boxes: the regressors hold per anchor
    // the box centre's offset from the anchor and the box size in input pixels, then landmarks.
    static std::vector<Detection> decode(const float* regressors, int valuesPerAnchor, const float* scores,
                                         const std::vector<QPointF>& anchors, int inputSize);
    // Weighted non-maximum suppression: the best remaining box takes every box overlapping it by
    // more than kMinSuppression, and the face is their score-weighted mean box with the best score.
    // Best first.
    static std::vector<Detection> suppress(std::vector<Detection> detections);

private:
    std::unique_ptr<nn::Interpreter> interpreter_;
    std::vector<QPointF> anchors_;
    int size_ = 0;                    // the model's square input side
    std::vector<uint8_t> converted_;  // an NV12 frame as BGRA
    std::vector<uint8_t> scaled_;     // the frame reduced to fit the input, BGRA
};

}  // namespace qev
