/*
 * Test helpers for the segmentation tests. Two locators find the installed models and a test
 * portrait, each recording a failure or a skip and returning an empty path when a file is absent.
 * Two builders make BGRA pixel buffers, either from a QImage or in one solid colour. A helper
 * averages the bytes of a one-byte-per-pixel mask over a rectangle. A skip only records the
 * outcome, so callers must test the returned path for empty and return from the test themselves.
 */
#include "SegmentationTestData.h"

#include "pipeline/segmentation/SegmentationRequest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qev::test {

namespace fs = std::filesystem;

namespace {

fs::path requireFile(const fs::path& file) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file;
    const std::string message = file.string() + " is not installed; run tools/install-models";
    // Only whether the variable is set matters, not its value.
    if (std::getenv("QEV_TEST_SERVICES"))
        ADD_FAILURE() << message;
    else
        [&] { GTEST_SKIP_(message.c_str()); }();
    return {};
}

}  // namespace

fs::path modelFolderOrSkip() {
    const fs::path folder = SelfieSegmentationRequest::installedModelFolder();
    // Both model files must exist; if the landscape one is missing, the square one is not checked
    // or reported.
    if (requireFile(folder / SelfieSegmentationRequest::kLandscapeModel).empty()) return {};
    if (requireFile(folder / SelfieSegmentationRequest::kSquareModel).empty()) return {};
    return folder;
}

fs::path portraitOrSkip() {
    const fs::path models = SelfieSegmentationRequest::installedModelFolder();
    // The portrait is looked up in a testdata folder beside the model folder, not inside it.
    return requireFile(models.parent_path() / "testdata" / "astronaut.png");
}

PixelBufferRef bgraFrom(const QImage& image) {
    // Qt's premultiplied ARGB32 is B, G, R, A in memory on little-endian machines.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    PixelBufferRef buffer = PixelBuffer::create(PixelFormat::BGRA, argb.width(), argb.height());
    for (int y = 0; y < argb.height(); ++y)
        std::memcpy(buffer->data() + size_t(y) * buffer->bytesPerRow(), argb.constScanLine(y),
                    size_t(argb.width()) * 4);
    return buffer;
}

PixelBufferRef solidFrame(int width, int height, uint8_t blue, uint8_t green, uint8_t red) {
    PixelBufferRef buffer = PixelBuffer::create(PixelFormat::BGRA, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->data() + size_t(y) * buffer->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x] = blue;
            row[4 * x + 1] = green;
            row[4 * x + 2] = red;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

double meanOver(const PixelBuffer& mask, double x0, double y0, double x1, double y1) {
    // Fractions are scaled and truncated to pixel bounds, end exclusive: on a 100x50 mask,
    // 0.25..0.75 by 0..0.5 covers columns 25..74 and rows 0..24, which is 1250 pixels. An empty
    // rectangle yields 0.
    const int left = int(x0 * mask.width()), right = int(x1 * mask.width());
    const int top = int(y0 * mask.height()), bottom = int(y1 * mask.height());
    double sum = 0;
    int count = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            sum += mask.data()[size_t(y) * mask.bytesPerRow() + x];
            ++count;
        }
    return count ? sum / count : 0;
}

}  // namespace qev::test
