/*
 * Loads the installed TFLite models (landscape and square segmentation, short-range face
 * detection) and checks their parsed operations and shapes. It also checks that the XNNPACK engine
 * agrees with the own kernels, that runs are deterministic, and that damaged files are rejected
 * with FormatError. Tests return early when modelFolderOrSkip gives an empty path. Damage is
 * applied to copies of the real files at chosen or random offsets.
 */
#include "SegmentationTestData.h"

#include "pipeline/segmentation/FlatBufferReader.h"
#include "pipeline/segmentation/Interpreter.h"
#include "pipeline/segmentation/SegmentationRequest.h"
#include "pipeline/segmentation/TfliteModel.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace qev::nn {
namespace {

// Empty when the folder is absent, so callers check empty() and return.
std::vector<uint8_t> landscapeBytes() {
    const auto folder = test::modelFolderOrSkip();
    if (folder.empty()) return {};
    return readWholeFile(folder / SelfieSegmentationRequest::kLandscapeModel);
}

TEST(ModelLoading, ReadsBothInstalledModels) {
    const auto folder = test::modelFolderOrSkip();
    if (folder.empty()) return;
    struct Case {
        const char* file;
        Shape4 input;
    } cases[] = {
        {SelfieSegmentationRequest::kLandscapeModel, {1, 144, 256, 3}},
        {SelfieSegmentationRequest::kSquareModel, {1, 256, 256, 3}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = readWholeFile(folder / c.file);
        const ModelDesc desc = parseTflite(bytes);
        int transposed = 0;
        // Each segmentation model has exactly one transposed convolution fused with its bias.
        for (const OpDesc& op : desc.ops) transposed += op.kind == OpKind::TransposeConvBias;
        EXPECT_EQ(transposed, 1) << c.file;
        Interpreter interpreter(bytes);
        EXPECT_EQ(interpreter.inputShape(), c.input) << c.file;
        // The output keeps the input's height and width with one channel, one value per pixel.
        EXPECT_EQ(interpreter.outputShape(), (Shape4{1, c.input.h, c.input.w, 1})) << c.file;
    }
}

constexpr const char* kFaceModel = "face_detection_short_range.tflite";

std::vector<uint8_t> faceBytes() {
    const auto folder = test::modelFolderOrSkip();
    if (folder.empty()) return {};
    std::vector<uint8_t> bytes = readWholeFile(folder / kFaceModel);
    // A face model missing from an installed folder fails the test, yet the function still returns
    // empty so the caller stops.
    if (bytes.empty()) ADD_FAILURE() << kFaceModel << " is not installed (tools/install-models)";
    return bytes;
}

TEST(ModelLoading, ReadsTheFaceModelWithItsTwoOutputs) {
    const std::vector<uint8_t> bytes = faceBytes();
    if (bytes.empty()) return;
    const ModelDesc desc = parseTflite(bytes);
    int pads = 0, maxPools = 0, reshapes = 0, concatenations = 0;
    for (const OpDesc& op : desc.ops) {
        pads += op.kind == OpKind::Pad;
        maxPools += op.kind == OpKind::MaxPool2D;
        reshapes += op.kind == OpKind::Reshape;
        concatenations += op.kind == OpKind::Concatenation;
    }
    EXPECT_GT(pads, 0);
    EXPECT_GT(maxPools, 0);
    // The face model's graph has exactly four reshapes and two concatenations, and at least one
    // pad and one max pool.
    EXPECT_EQ(reshapes, 4);
    EXPECT_EQ(concatenations, 2);
    Interpreter interpreter(bytes);
    EXPECT_EQ(interpreter.inputShape(), (Shape4{1, 128, 128, 3}));
    ASSERT_EQ(interpreter.outputCount(), 2);
    // Box regressors (centre, size and six landmarks per anchor), then one score per anchor.
    EXPECT_EQ(interpreter.outputShape(0), (Shape4{1, 1, 896, 16}));
    EXPECT_EQ(interpreter.outputShape(1), (Shape4{1, 1, 896, 1}));
}

// XNNPACK runs the models; our own kernels are the reference it must match: the same mask
// levels (to within one level of 255) on a portrait and on noise. The face model's
// concatenations, which this XNNPACK lacks, run on our kernels between XNNPACK's runs.
TEST(ModelLoading, XnnpackMatchesOwnKernels) {
    const auto folder = test::modelFolderOrSkip();
    if (folder.empty()) return;
    const auto portraitFile = test::portraitOrSkip();
    if (portraitFile.empty()) return;
    const QImage portrait = QImage(QString::fromStdString(portraitFile.string())).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(portrait.isNull());
    struct Case {
        const char* file;
        bool xnnpack;     // runs on XNNPACK
        bool maskLevels;  // outputs are probabilities, compared as 8-bit mask levels
    } cases[] = {
        {SelfieSegmentationRequest::kLandscapeModel, true, true},
        {SelfieSegmentationRequest::kSquareModel, true, true},
        {kFaceModel, true, false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = readWholeFile(folder / c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        Interpreter fast(bytes);
        // A second interpreter is forced onto the own kernels as the reference.
        Interpreter reference(bytes, Interpreter::Engine::Kernels);
        EXPECT_EQ(fast.usesXnnpack(), c.xnnpack) << c.file;
        EXPECT_FALSE(reference.usesXnnpack()) << c.file;
        const Shape4 in = fast.inputShape();
        ASSERT_EQ(in.c, 3);

        // The portrait reduced to the model's input the way the segmenter does it, then noise.
        std::vector<uint8_t> scaled(size_t(in.w) * in.h * 4);
        SelfieSegmentationRequest::reduceToModelInput(portrait.constBits(), int(portrait.bytesPerLine()),
                                                      portrait.width(), portrait.height(), scaled.data(), in.w, in.h);
        std::vector<float> photo(in.count());
        for (size_t i = 0; i < size_t(in.w) * in.h; ++i)
            for (int k = 0; k < 3; ++k) photo[i * 3 + k] = scaled[i * 4 + 2 - k] / 255.f;
        // Fixed seeds keep the noise, and so any failure, reproducible.
        std::mt19937 random(5);
        std::uniform_real_distribution<float> unit(0.f, 1.f);
        std::vector<float> noise(in.count());
        for (float& v : noise) v = unit(random);

        for (const std::vector<float>* picture : {&photo, &noise}) {
            const char* what = picture == &photo ? "portrait" : "noise";
            std::memcpy(fast.input(), picture->data(), picture->size() * sizeof(float));
            std::memcpy(reference.input(), picture->data(), picture->size() * sizeof(float));
            fast.run();
            reference.run();
            for (int o = 0; o < fast.outputCount(); ++o) {
                ASSERT_EQ(fast.outputShape(o), reference.outputShape(o));
                const float* a = fast.output(o);
                const float* b = reference.output(o);
                size_t worst = 0;
                float worstDifference = 0.f;
                for (size_t i = 0; i < fast.outputShape(o).count(); ++i) {
                    // Mask outputs are rounded to 8-bit levels first, so 0.5019 and 0.5021 both
                    // give level 128 and differ by 0. Other outputs use relative error with 1
                    // added to the denominator, so near zero it acts as absolute: b = 0 and a =
                    // 0.0005 give 0.0005, within 1e-3.
                    const float difference = c.maskLevels
                                                 ? std::abs(std::round(a[i] * 255.f) - std::round(b[i] * 255.f))
                                                 : std::abs(a[i] - b[i]) / (1.f + std::abs(b[i]));
                    // The negated test also records a NaN difference as the worst, and a NaN then
                    // fails EXPECT_LE.
                    if (!(difference <= worstDifference)) worstDifference = difference, worst = i;
                }
                EXPECT_LE(worstDifference, c.maskLevels ? 1.f : 1e-3f)
                    << c.file << " " << what << " output " << o << " at " << worst << ": " << a[worst] << " against "
                    << b[worst];
            }
        }
    }
}

TEST(ModelLoading, RejectsAbsurdPadding) {
    const std::vector<uint8_t> bytes = faceBytes();
    if (bytes.empty()) return;
    // The first channel padding of the face model: nothing but four channels after the input.
    const int32_t paddings[8] = {0, 0, 0, 0, 0, 0, 0, 4};
    const uint8_t* pattern = reinterpret_cast<const uint8_t*>(paddings);
    const auto found = std::search(bytes.begin(), bytes.end(), pattern, pattern + sizeof paddings);
    ASSERT_NE(found, bytes.end());
    // The eighth int32 sits 7 × 4 = 28 bytes after the match and is replaced by -1, 65536 and
    // INT32_MAX, each of which must be rejected. The pattern is in host byte order, so it matches
    // the little-endian file on little-endian hosts.
    const size_t last = size_t(found - bytes.begin()) + 7 * 4;
    for (int32_t value : {-1, 65536, 0x7fffffff}) {
        std::vector<uint8_t> copy = bytes;
        std::memcpy(copy.data() + last, &value, 4);
        EXPECT_THROW(Interpreter{copy}, FormatError) << value;
    }
}

TEST(ModelLoading, RunsDeterministicallyWithProbabilities) {
    const std::vector<uint8_t> bytes = landscapeBytes();
    if (bytes.empty()) return;
    Interpreter interpreter(bytes);
    const Shape4 in = interpreter.inputShape();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.f, 1.f);
    std::vector<float> picture(in.count());
    for (float& v : picture) v = unit(random);
    auto infer = [&] {
        std::memcpy(interpreter.input(), picture.data(), picture.size() * sizeof(float));
        interpreter.run();
        // The output is copied out so that the second run cannot overwrite the first result before
        // the comparison.
        return std::vector<float>(interpreter.output(), interpreter.output() + interpreter.outputShape().count());
    };
    const std::vector<float> first = infer();
    for (float p : first) {
        ASSERT_GE(p, 0.f);
        ASSERT_LE(p, 1.f);
    }
    EXPECT_EQ(infer(), first);
}

TEST(ModelLoading, RejectsTruncatedFiles) {
    const std::vector<uint8_t> bytes = landscapeBytes();
    if (bytes.empty()) return;
    // Lengths run from empty, through cuts inside the 8-byte header, to half the file and one byte
    // short; each must throw.
    for (size_t length :
         {size_t(0), size_t(4), size_t(7), size_t(64), size_t(4096), bytes.size() / 2, bytes.size() - 1}) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
        EXPECT_THROW(Interpreter{cut}, FormatError) << "cut at " << length;
    }
}

TEST(ModelLoading, RejectsForgedHeaders) {
    const std::vector<uint8_t> bytes = landscapeBytes();
    if (bytes.empty()) return;
    auto forged = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> copy = bytes;
        std::memcpy(copy.data() + at, &value, 4);
        return copy;
    };
    EXPECT_THROW(Interpreter{forged(0, 0xfffffff0u)}, FormatError);  // root table past the end
    EXPECT_THROW(Interpreter{forged(4, 0x21212121u)}, FormatError);  // not "TFL3"
    // The root offset points two bytes before the end, which is too short for a table.
    EXPECT_THROW(Interpreter{forged(0, uint32_t(bytes.size() - 2))}, FormatError);
}

TEST(ModelLoading, SurvivesCorruptedBytes) {
    // Damage anywhere in the file either fails the load cleanly or (in weight data) still
    // gives a model whose shapes check out; it never reads outside the file.
    for (const std::vector<uint8_t>& bytes : {landscapeBytes(), faceBytes()}) {
        if (bytes.empty()) continue;
        std::mt19937 random(12);
        int rejected = 0;
        // There are 120 rounds of four damaged bytes each. Even rounds alternate between the first
        // and the last 2048 bytes, and odd rounds hit anywhere, so the file must exceed 2048
        // bytes.
        for (int round = 0; round < 120; ++round) {
            std::vector<uint8_t> copy = bytes;
            // Most of the file is weights; aim half the damage at the structure near both ends.
            std::uniform_int_distribution<size_t> anywhere(0, copy.size() - 1);
            std::uniform_int_distribution<size_t> head(0, 2047);
            for (int i = 0; i < 4; ++i) {
                size_t at = anywhere(random);
                if (round % 2 == 0) at = i % 2 ? head(random) : copy.size() - 1 - head(random);
                // The random byte can equal the old one, so a round may leave the file unchanged.
                copy[at] = uint8_t(random());
            }
            try {
                Interpreter interpreter(copy);
                // A load that succeeds must also run; any exception other than FormatError escapes
                // and fails the test.
                interpreter.run();
            } catch (const FormatError&) {
                ++rejected;
            }
        }
        // At least one round must be rejected, which shows that the damage reaches the loader's
        // checks.
        EXPECT_GT(rejected, 0);
    }
}

}  // namespace
}  // namespace qev::nn
