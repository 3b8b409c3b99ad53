#include "SegmentationTestData.h"

#include "pipeline/segmentation/FlatBufferReader.h"
#include "pipeline/segmentation/Interpreter.h"
#include "pipeline/segmentation/SegmentationRequest.h"
#include "pipeline/segmentation/TfliteModel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace qev::nn {
namespace {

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
        for (const OpDesc& op : desc.ops) transposed += op.kind == OpKind::TransposeConvBias;
        EXPECT_EQ(transposed, 1) << c.file;
        Interpreter interpreter(bytes);
        EXPECT_EQ(interpreter.inputShape(), c.input) << c.file;
        EXPECT_EQ(interpreter.outputShape(), (Shape4{1, c.input.h, c.input.w, 1})) << c.file;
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
    EXPECT_THROW(Interpreter{forged(0, uint32_t(bytes.size() - 2))}, FormatError);
}

TEST(ModelLoading, SurvivesCorruptedBytes) {
    // Damage anywhere in the file either fails the load cleanly or (in weight data) still
    // gives a model whose shapes check out; it never reads outside the file.
    const std::vector<uint8_t> bytes = landscapeBytes();
    if (bytes.empty()) return;
    std::mt19937 random(12);
    int rejected = 0;
    for (int round = 0; round < 120; ++round) {
        std::vector<uint8_t> copy = bytes;
        // Most of the file is weights; aim half the damage at the structure near both ends.
        std::uniform_int_distribution<size_t> anywhere(0, copy.size() - 1);
        std::uniform_int_distribution<size_t> head(0, 2047);
        for (int i = 0; i < 4; ++i) {
            size_t at = anywhere(random);
            if (round % 2 == 0) at = i % 2 ? head(random) : copy.size() - 1 - head(random);
            copy[at] = uint8_t(random());
        }
        try {
            Interpreter interpreter(copy);
            interpreter.run();
        } catch (const FormatError&) {
            ++rejected;
        }
    }
    EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace qev::nn
