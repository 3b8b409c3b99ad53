/*
 * Runs the installed selfie segmenter on a test portrait, square and as a 512 × 288 landscape cut.
 * It saves each mask and the landscape input as PNGs under /tmp.
 */
#include "pipeline/segmentation/SegmentationRequest.h"
#include "SegmentationTestData.h"
#include <QGuiApplication>
#include <QImage>
#include <gtest/gtest.h>
using namespace qev;
TEST(Explore, Save) {
  SelfieSegmentationRequest req(SelfieSegmentationRequest::installedModelFolder());
  QImage img("/usr/local/share/qev-recorder/testdata/astronaut.png");
  auto save = [&](const QImage& im, const char* name) {
    auto mask = req.perform(*test::bgraFrom(im));
    ASSERT_TRUE(mask);
    // Wraps the mask's bytes with its row stride rather than copying them.
    QImage out(mask->data(), mask->width(), mask->height(), mask->bytesPerRow(), QImage::Format_Grayscale8);
    out.save(name);
  };
  save(img, "/tmp/mask_sq.png");
  save(img.copy(0, 100, 512, 288), "/tmp/mask_land.png");
  img.copy(0, 100, 512, 288).save("/tmp/land_in.png");
}
