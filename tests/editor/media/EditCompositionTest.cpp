#include "editor/media/EditComposition.h"
#include "editor/media/GeneratedRecording.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

class EditCompositionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        test::GeneratedRecording two;
        two.frames = 60;
        two.audioTracks = 2;
        ASSERT_EQ(two.write(*dir_ / "two.mov"), std::nullopt);
    }
    static void TearDownTestSuite() { delete dir_; }
    static test::TempDir* dir_;
};
test::TempDir* EditCompositionTest::dir_ = nullptr;

TEST_F(EditCompositionTest, LaysKeptRangesEndToEndInTicks) {
    struct Case {
        std::vector<SourceRange> kept;
        std::vector<std::array<int64_t, 3>> segments;  // source start, length, edited start (1/600 s)
        double duration;
    };
    const Case cases[] = {
        {{{0, 0.5}, {1.0, 2.5}}, {{0, 300, 0}, {600, 900, 300}}, 2.0},
        {{}, {}, 0.0},
        {{{0.0001, 0.0009}}, {}, 0.0},  // rounds to nothing
        {{{0.1234, 0.9}, {1.2, 1.9}}, {{74, 466, 0}, {720, 420, 466}}, 886.0 / 600},
    };
    for (const auto& c : cases) {
        auto built = EditComposition::build(*dir_ / "two.mov", c.kept);
        ASSERT_TRUE(std::holds_alternative<EditComposition>(built)) << std::get<std::string>(built);
        const auto& comp = std::get<EditComposition>(built);
        ASSERT_EQ(comp.segments.size(), c.segments.size());
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(comp.segments[i].sourceStart, c.segments[i][0]);
            EXPECT_EQ(comp.segments[i].length, c.segments[i][1]);
            EXPECT_EQ(comp.segments[i].editedStart, c.segments[i][2]);
        }
        EXPECT_DOUBLE_EQ(comp.duration(), c.duration);
    }
}

TEST_F(EditCompositionTest, ReadsTracksSizeAndMapsEditedTime) {
    auto built = EditComposition::build(*dir_ / "two.mov", {{0, 0.5}, {1.0, 1.5}});
    ASSERT_TRUE(std::holds_alternative<EditComposition>(built));
    const auto& comp = std::get<EditComposition>(built);
    EXPECT_TRUE(comp.info.hasVideo);
    EXPECT_EQ(comp.info.audioTracks, 2);
    EXPECT_EQ(comp.renderSize, QSizeF(320, 240));
    EXPECT_NEAR(comp.info.frameRate, 30, 0.01);
    const std::pair<double, double> mapping[] = {{0, 0}, {0.25, 0.25}, {0.5, 1.0}, {0.75, 1.25}, {1.0, 1.5}, {9, 1.5}};
    for (auto [edited, source] : mapping) EXPECT_NEAR(comp.sourceTime(edited), source, 1e-9) << edited;
}

TEST_F(EditCompositionTest, SourceThatCannotBeReadFails) {
    test::TempDir dir;
    {
        std::FILE* f = std::fopen((dir / "broken.mov").c_str(), "w");
        std::fputs("not a movie", f);
        std::fclose(f);
    }
    for (const auto& file : {dir / "broken.mov", dir / "missing.mov"}) {
        auto built = EditComposition::build(file, {{0, 1}});
        ASSERT_TRUE(std::holds_alternative<std::string>(built)) << file;
        EXPECT_FALSE(std::get<std::string>(built).empty());
    }
}

}  // namespace
}  // namespace qev
