#include "pipeline/segmentation/SegmentationTestData.h"

#include "editor/core/EditProject.h"
#include "editor/media/ShortRangeFaceDetector.h"
#include "pipeline/segmentation/SegmentationRequest.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cstring>
#include <filesystem>

namespace qev {
namespace {

using Detection = ShortRangeFaceDetector::Detection;

QImage portraitImage() {
    const auto photo = test::portraitOrSkip();
    if (photo.empty()) return {};
    return QImage(QString::fromStdString(photo.string())).convertToFormat(QImage::Format_RGB32);
}

TEST(FaceDetector, AnchorsFollowTheModelsFeatureMaps) {
    const std::vector<QPointF> anchors = ShortRangeFaceDetector::anchors(128);
    ASSERT_EQ(anchors.size(), 896u);  // 16*16*2 + 8*8*6, the model's output rows
    struct Case {
        size_t index;
        QPointF centre;
    } cases[] = {
        {0, {1 / 32.0, 1 / 32.0}},                                   // first cell of the stride-8 map, both its anchors
        {1, {1 / 32.0, 1 / 32.0}},     {2, {3 / 32.0, 1 / 32.0}},    // the next cell to the right
        {32, {1 / 32.0, 3 / 32.0}},                                  // the second row
        {511, {31 / 32.0, 31 / 32.0}}, {512, {1 / 16.0, 1 / 16.0}},  // first cell of the stride-16 map, six anchors
        {517, {1 / 16.0, 1 / 16.0}},   {518, {3 / 16.0, 1 / 16.0}}, {895, {15 / 16.0, 15 / 16.0}},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(anchors[c.index].x(), c.centre.x()) << c.index;
        EXPECT_DOUBLE_EQ(anchors[c.index].y(), c.centre.y()) << c.index;
    }
}

TEST(FaceDetector, DecodesScoresAndBoxesAgainstAnchors) {
    const std::vector<QPointF> anchors = {{0.25, 0.25}, {0.5, 0.5}, {0.75, 0.75}};
    // Three values per anchor here (the model has landmarks after the box; they are skipped).
    const float regressors[] = {8, -16, 32,    64,    0,  //
                                0, 0,   12.8f, 12.8f, 0,  //
                                1, 1,   10,    10,    0};
    // sigmoid: 2 -> 0.881, 0 -> 0.5 (kept: the threshold is inclusive), -1 -> 0.269 (dropped).
    const float scores[] = {2, 0, -1};
    const std::vector<Detection> found = ShortRangeFaceDetector::decode(regressors, 5, scores, anchors, 128);
    ASSERT_EQ(found.size(), 2u);
    // Centre (0.25 + 8/128, 0.25 - 16/128) = (0.3125, 0.125), size (0.25, 0.5).
    EXPECT_DOUBLE_EQ(found[0].box.left(), 0.3125 - 0.125);
    EXPECT_DOUBLE_EQ(found[0].box.top(), 0.125 - 0.25);
    EXPECT_DOUBLE_EQ(found[0].box.width(), 0.25);
    EXPECT_DOUBLE_EQ(found[0].box.height(), 0.5);
    EXPECT_NEAR(found[0].score, 0.8808, 1e-4);
    EXPECT_NEAR(found[1].box.left(), 0.45, 1e-6);
    EXPECT_NEAR(found[1].box.width(), 0.1, 1e-6);
    EXPECT_FLOAT_EQ(found[1].score, 0.5f);
}

TEST(FaceDetector, SuppressionMergesOverlappingBoxesByScore) {
    struct Case {
        const char* name;
        std::vector<Detection> in;
        std::vector<Detection> out;
    } cases[] = {
        {"nothing", {}, {}},
        // Overlap 0.8 / 1.0: one face, the mean weighted 3:1, with the better score.
        {"two views of one face",
         {{QRectF(0.1, 0.1, 0.4, 0.4), 0.6f}, {QRectF(0.1, 0.1, 0.4, 0.5), 0.2f}},
         {{QRectF(0.1, 0.1, 0.4, 0.425), 0.6f}}},
        // Overlap 0.25 stays below the threshold: two faces, best first.
        {"two faces side by side",
         {{QRectF(0.0, 0.0, 0.4, 0.4), 0.7f}, {QRectF(0.24, 0.0, 0.4, 0.4), 0.9f}},
         {{QRectF(0.24, 0.0, 0.4, 0.4), 0.9f}, {QRectF(0.0, 0.0, 0.4, 0.4), 0.7f}}},
        {"far apart",
         {{QRectF(0.0, 0.0, 0.1, 0.1), 0.5f}, {QRectF(0.8, 0.8, 0.1, 0.1), 0.6f}, {QRectF(0.81, 0.8, 0.1, 0.1), 0.6f}},
         {{QRectF(0.805, 0.8, 0.1, 0.1), 0.6f}, {QRectF(0.0, 0.0, 0.1, 0.1), 0.5f}}},
    };
    for (const Case& c : cases) {
        const std::vector<Detection> out = ShortRangeFaceDetector::suppress(c.in);
        ASSERT_EQ(out.size(), c.out.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i].box.left(), c.out[i].box.left(), 1e-9) << c.name << " " << i;
            EXPECT_NEAR(out[i].box.top(), c.out[i].box.top(), 1e-9) << c.name << " " << i;
            EXPECT_NEAR(out[i].box.width(), c.out[i].box.width(), 1e-9) << c.name << " " << i;
            EXPECT_NEAR(out[i].box.height(), c.out[i].box.height(), 1e-9) << c.name << " " << i;
            EXPECT_FLOAT_EQ(out[i].score, c.out[i].score) << c.name << " " << i;
        }
    }
}

TEST(FaceDetector, FindsTheFaceInThePortrait) {
    const auto models = test::modelFolderOrSkip();
    if (models.empty()) return;
    const QImage portrait = portraitImage();
    if (portrait.isNull()) return;
    ShortRangeFaceDetector detector(models);
    ASSERT_TRUE(detector.loaded());
    SelfieSegmentationRequest segmentation(models);

    // The same face in the square picture, and in wider and taller frames where the picture
    // sits at one side: the boxes must come back in each frame's own fractions. (The model is
    // made for near faces: shrunk much further, this one is too small to be found.)
    struct Case {
        const char* name;
        QSize frame;
        QPoint at;
    } cases[] = {
        {"square portrait", {512, 512}, {0, 0}},
        {"portrait at the right of a wide frame", {704, 512}, {192, 0}},
        {"portrait at the bottom of a tall frame", {512, 704}, {0, 192}},
    };
    for (const Case& c : cases) {
        QImage frame(c.frame, QImage::Format_RGB32);
        frame.fill(QColor(30, 30, 30));
        QPainter(&frame).drawImage(c.at, portrait);
        const std::vector<QRectF> faces = detector.detect(*test::bgraFrom(frame));
        ASSERT_EQ(faces.size(), 1u) << c.name;
        // Back to fractions of the portrait.
        const QRectF f = faces[0];
        const QRectF box((f.left() * c.frame.width() - c.at.x()) / 512, (f.top() * c.frame.height() - c.at.y()) / 512,
                         f.width() * c.frame.width() / 512, f.height() * c.frame.height() / 512);
        // The astronaut's face is around (0.44, 0.22) and a fifth of the picture wide.
        EXPECT_TRUE(box.contains(QPointF(0.44, 0.22)))
            << c.name << ": " << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
        EXPECT_GT(box.width(), 0.1) << c.name;
        EXPECT_LT(box.width(), 0.4) << c.name;
        EXPECT_GT(box.height(), 0.1) << c.name;
        EXPECT_LT(box.height(), 0.4) << c.name;
        EXPECT_LT(box.center().y(), 0.45) << c.name;
        // The box lies on the person, not on the wall beside the head.
        if (c.at == QPoint(0, 0) && c.frame == QSize(512, 512)) {
            const PixelBufferRef mask = segmentation.perform(*test::bgraFrom(portrait));
            ASSERT_TRUE(mask);
            EXPECT_GT(test::meanOver(*mask, box.left(), box.top(), box.right(), box.bottom()), 170);
        }
    }
}

TEST(FaceDetector, TheVerticalCropFollowsTheFoundFace) {
    const auto models = test::modelFolderOrSkip();
    if (models.empty()) return;
    const QImage portrait = portraitImage();
    if (portrait.isNull()) return;
    // The portrait right of centre in a wide frame: the face spans x 386..448 of 704.
    QImage picture(704, 512, QImage::Format_RGB32);
    picture.fill(QColor(30, 30, 30));
    QPainter(&picture).drawImage(QPoint(192, 0), portrait);
    const PixelBufferRef frame = test::bgraFrom(picture);

    EditProject project;
    project.duration = 10;
    project.exportAspect = ExportAspect::vertical;
    project.autoReframe = true;
    RenderEngine engine(project, {704, 512}, true, nullptr, std::make_shared<ShortRangeFaceDetector>(models));
    QRectF crop;
    for (int i = 0; i < 60; ++i) crop = engine.cropRect({704, 512}, frame.get());
    EXPECT_NEAR(crop.width(), 288, 1e-9);
    EXPECT_GT(engine.reframeCenter(), 0.55);
    EXPECT_LT(engine.reframeCenter(), 0.65);
    EXPECT_LE(crop.left(), 386);
    EXPECT_GE(crop.right(), 448);
}

TEST(FaceDetector, FindsNoFaceInPlainPictures) {
    const auto models = test::modelFolderOrSkip();
    if (models.empty()) return;
    ShortRangeFaceDetector detector(models);
    ASSERT_TRUE(detector.loaded());
    QImage gradient(640, 360, QImage::Format_RGB32);
    for (int y = 0; y < gradient.height(); ++y)
        for (int x = 0; x < gradient.width(); ++x) gradient.setPixel(x, y, qRgb(x * 255 / 639, y * 255 / 359, 128));
    PixelBufferRef nv12 = PixelBuffer::create(PixelFormat::NV12, 640, 360);
    std::memset(nv12->data(0), 120, nv12->planeSize(0));
    std::memset(nv12->data(1), 128, nv12->planeSize(1));
    struct Case {
        const char* name;
        PixelBufferRef frame;
    } cases[] = {
        {"grey", test::solidFrame(1280, 720, 128, 128, 128)},
        {"skin colour", test::solidFrame(480, 640, 140, 170, 220)},
        {"black", test::solidFrame(64, 64, 0, 0, 0)},
        {"gradient", test::bgraFrom(gradient)},
        {"camera grey (NV12)", nv12},
    };
    for (const Case& c : cases) EXPECT_TRUE(detector.detect(*c.frame).empty()) << c.name;
}

TEST(FaceDetector, MissingModelFindsNothing) {
    const std::filesystem::path empty = std::filesystem::temp_directory_path() / "qev-no-face-model";
    std::filesystem::create_directories(empty);
    ShortRangeFaceDetector detector(empty);
    EXPECT_FALSE(detector.loaded());
    EXPECT_TRUE(detector.detect(*test::solidFrame(64, 64, 0, 0, 0)).empty());
}

}  // namespace
}  // namespace qev
