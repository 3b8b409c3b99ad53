#pragma once

#include "platform/PixelBuffer.h"

#include <functional>

namespace qev {

// The placeholder pictures the scene thumbnails are made from: a person in a room, the
// matching person mask and a mock application window, each 1280 x 720. The person is a photo
// named "SamplePerson" installed with the application when there is one, else a drawn figure.
// Each picture is made once, on first use, and shared; safe from several threads.
class SampleArt {
public:
    SampleArt() = delete;

    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;

    static PixelBufferRef person();      // BGRA
    static PixelBufferRef personMask();  // Gray8: white = person
    static PixelBufferRef screen();      // BGRA

    // The person segmentation used for a photo: a one-channel mask of the picture, or none.
    // Without one (or when it gives none) the drawn silhouette stands in. Set before first use.
    using Segmentation = std::function<PixelBufferRef(const PixelBuffer& picture)>;
    static void setSegmentation(Segmentation segmentation);

    // The drawn pictures themselves (used when no photo is installed).
    static PixelBufferRef drawnPerson();
    static PixelBufferRef drawnPersonMask();
};

}  // namespace qev
