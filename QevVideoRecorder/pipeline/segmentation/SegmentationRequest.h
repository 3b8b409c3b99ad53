#pragma once

#include "platform/PixelBuffer.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qev {

namespace nn {
class Interpreter;
}

// One person segmentation: a camera frame in, a Gray8 mask out (bright where the person is).
// Called on the segmenter's queue only, one frame at a time.
class SegmentationRequest {
public:
    virtual ~SegmentationRequest() = default;
    // None when the frame cannot be segmented.
    virtual PixelBufferRef perform(const PixelBuffer& frame) = 0;
};

// The on-device selfie segmentation models: "selfie_segmentation_landscape.tflite" (256x144,
// for frames wider than tall) and "selfie_segmentation.tflite" (256x256, for the others). The
// whole frame is stretched to the model's input; the mask has the model's size. A model with
// weights that are not finite is refused when it loads; one whose output is not finite all the
// same (a damaged file) gives no mask, logged once per model.
class SelfieSegmentationRequest : public SegmentationRequest {
public:
    static constexpr const char* kLandscapeModel = "selfie_segmentation_landscape.tflite";
    static constexpr const char* kSquareModel = "selfie_segmentation.tflite";

    // Loads both models from `folder`. A model that is missing or damaged is left out, with
    // one line in the system log naming it; frames that need it then get no mask.
    explicit SelfieSegmentationRequest(const std::filesystem::path& folder);
    ~SelfieSegmentationRequest() override;

    PixelBufferRef perform(const PixelBuffer& frame) override;

    bool hasLandscapeModel() const { return landscape_.interpreter != nullptr; }
    bool hasSquareModel() const { return square_.interpreter != nullptr; }

    // Where the installed models are: "share/qev-recorder/models" beside the executable's
    // folder, else the first XDG data folder holding "qev-recorder/models" with the models.
    // When none has them, the folder beside the executable (the error then names it).
    static std::filesystem::path installedModelFolder();

    // A BGRA frame reduced to the model's input size by area averaging: each output pixel is the
    // mean of the part of the frame it covers. Sampling only a few pixels per output pixel would
    // let sensor noise and fine patterns through to the model and make the mask flicker.
    static void reduceToModelInput(const uint8_t* bgra, int stride, int width, int height, uint8_t* out, int outWidth,
                                   int outHeight);

    // The frame's pixels as BGRA rows, for a model's input: a BGRA frame's own memory, an NV12
    // frame converted into `scratch`; null for any other format or a failed conversion.
    static const uint8_t* bgraPixels(const PixelBuffer& frame, std::vector<uint8_t>& scratch, int& stride);

private:
    struct Model {
        std::unique_ptr<nn::Interpreter> interpreter;
        std::vector<uint8_t> scaled;  // the frame at the model's size, BGRA
        std::string file;             // for the log
        bool nonFiniteLogged = false;
    };
    bool prepareInput(const PixelBuffer& frame, Model& model);

    Model landscape_;
    Model square_;
    std::vector<uint8_t> converted_;  // an NV12 frame as BGRA, kept between frames
    struct Pools;
    std::unique_ptr<Pools> pools_;
};

}  // namespace qev
