#pragma once

#include "platform/PixelBuffer.h"

#include <QImage>

#include <filesystem>
#include <string>

namespace qev::test {

// The installed segmentation models and test portrait (tools/install-models). Each returns
// an empty path, after recording a failure or a skip, when the file is not there: a failure
// when the test services are set up (tools/test installs the files), a skip otherwise.
std::filesystem::path modelFolderOrSkip();
std::filesystem::path portraitOrSkip();

// A BGRA pixel buffer with the picture's pixels (opaque pictures only).
PixelBufferRef bgraFrom(const QImage& image);
PixelBufferRef solidFrame(int width, int height, uint8_t blue, uint8_t green, uint8_t red);

// The mean value of a Gray8 mask over a rectangle given as fractions of its size.
double meanOver(const PixelBuffer& mask, double x0, double y0, double x1, double y1);

}  // namespace qev::test
