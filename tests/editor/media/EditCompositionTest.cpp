#include "editor/media/EditComposition.h"
#include "editor/media/EditedVideoReader.h"
#include "editor/media/SourceTracks.h"
#include "editor/media/GeneratedRecording.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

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
        test::GeneratedRecording six;  // 6 s, a key frame every 2 s
        six.frames = 180;
        six.audioTracks = 0;
        ASSERT_EQ(six.write(*dir_ / "six.mov"), std::nullopt);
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

TEST_F(EditCompositionTest, ASourceReaderSeeksToTheKeyFrameRatherThanDecodeUpToIt) {
    // six.mov has a key frame every 2 s (60 frames).
    struct Case {
        std::vector<double> reads;  // source seconds, in order
        int number;                 // the frame the last read shows
        int64_t mostDecoded;
    };
    const Case cases[] = {
        {{5.0}, 150, 32},      // a fresh reader far into the file: from the key frame at 4 s
        {{0.2, 2.9}, 87, 29},  // under 3 s ahead, a key frame between: from the key frame at 2 s
        {{0.2, 0.6}, 18, 13},  // just ahead: reads on
        {{2.5, 0.5}, 15, 17},  // backwards: from the key frame at 0 s
    };
    for (const auto& c : cases) {
        std::string error;
        auto reader = VideoTrackReader::open(*dir_ / "six.mov", &error);
        ASSERT_TRUE(reader) << error;
        const AVFrame* frame = nullptr;
        int64_t before = 0;
        for (double t : c.reads) {
            before = reader->framesDecoded();
            frame = reader->frameAt(t, &error);
            ASSERT_TRUE(frame) << error;
        }
        EXPECT_EQ(test::readBars(frame->data[0], frame->width, frame->height, frame->linesize[0]), c.number)
            << c.reads.back();
        EXPECT_LE(reader->framesDecoded() - before, c.mostDecoded) << c.reads.back();
    }
}

// A hosted take's programme has a call track from its start, which stays empty when nobody
// joined: the editor reads it as silence beside the microphone's sound, to the end and past it.
TEST_F(EditCompositionTest, AnAudioTrackThatNeverGotASampleReadsAsSilence) {
    test::GeneratedRecording take;  // 6 s; its second audio track never got a sample
    take.frames = 180;
    take.audioTracks = 1;
    take.emptyAudioTracks = 1;
    ASSERT_EQ(take.write(*dir_ / "empty-call.mov"), std::nullopt);
    constexpr int kRate = 48000;
    constexpr int64_t kSpan = 1024;
    struct Case {
        const char* name;
        int track;
        bool sound;  // whether the track holds the generated tone
    } cases[] = {{"the microphone", 0, true}, {"the empty call track", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto reader = AudioTrackReader::open(*dir_ / "empty-call.mov", c.track, kRate, &error);
        ASSERT_TRUE(reader) << error;
        std::vector<float> out(size_t(kSpan) * size_t(reader->channels()));
        bool heard = false;
        // On past the file's end, as a player left running does.
        for (int64_t at = 0; at < 9 * kRate; at += kSpan) {
            ASSERT_TRUE(reader->read(at, kSpan, out.data(), &error)) << error;
            heard = heard || std::any_of(out.begin(), out.end(), [](float v) { return std::abs(v) > 0.1f; });
        }
        EXPECT_EQ(heard, c.sound);
        EXPECT_TRUE(reader->endSample().has_value());
    }
}

TEST_F(EditCompositionTest, ASourceReaderAskedToStopGoesOnFromWhereItStopped) {
    std::string error;
    auto reader = VideoTrackReader::open(*dir_ / "six.mov", &error);
    ASSERT_TRUE(reader) << error;
    std::atomic<bool> stop{true};
    EXPECT_EQ(reader->frameAt(1.5, &error, &stop), nullptr);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(reader->framesDecoded(), 0);
    stop = false;
    const AVFrame* frame = reader->frameAt(1.5, &error);
    ASSERT_TRUE(frame) << error;
    EXPECT_EQ(test::readBars(frame->data[0], frame->width, frame->height, frame->linesize[0]), 45);
}

TEST_F(EditCompositionTest, CrossesCutsThroughTheLookahead) {
    // Cuts at 1.0-1.5 s and 3.0-4.0 s: the spans after them start 15 and 31 frames past the
    // last frame shown, inside a group of pictures.
    auto built = EditComposition::build(*dir_ / "six.mov", {{0, 1.0}, {1.5, 3.0}, {4.0, 6.0}});
    ASSERT_TRUE(std::holds_alternative<EditComposition>(built));
    const auto& comp = std::get<EditComposition>(built);
    struct Run {
        int64_t mostPerFrame = 0;
        int prepared = 0;
        int takenOver = 0;
        int unprepared = 0;
        int64_t ahead = 0;
        std::vector<int> numbers;
    };
    enum class Pace { waitForTheLookahead, asFastAsItReads };
    auto play = [&](Pace pace) {
        Run run;
        std::string error;
        auto reader = EditedVideoReader::open(comp, &error);
        EXPECT_TRUE(reader) << error;
        if (!reader) return run;
        const int frames = int(std::lround(comp.duration() * 30));
        for (int k = 0; k < frames; ++k) {
            const double t = k / 30.0;
            const int64_t before = reader->framesDecodedReading();
            const AVFrame* frame = reader->frameAt(t, &error);
            EXPECT_TRUE(frame) << error;
            if (!frame) return run;
            run.mostPerFrame = std::max(run.mostPerFrame, reader->framesDecodedReading() - before);
            run.numbers.push_back(test::readBars(frame->data[0], frame->width, frame->height, frame->linesize[0]));
            const int span = reader->spanAt(t);
            if (pace == Pace::waitForTheLookahead && span + 1 < int(comp.segments.size())) {
                EXPECT_TRUE(test::waitUntil([&] { return reader->preparedSpan() == span + 1; })) << "at " << t;
            }
        }
        run.prepared = reader->preparedCrossings();
        run.takenOver = reader->takenOverCrossings();
        run.unprepared = reader->unpreparedCrossings();
        run.ahead = reader->framesDecodedAhead();
        return run;
    };
    // Every frame of the kept spans, in order, and none of the cuts: as a straight decode.
    std::vector<int> expected;
    for (int k = 0; k < int(std::lround(comp.duration() * 30)); ++k)
        expected.push_back(int(std::floor(comp.sourceTime(k / 30.0) * 30 + 1e-4)));

    // Prepared while the span before plays, each cut costs the reading no more than a frame
    // (and the frame after it, which tells where the frame shown ends).
    const Run prepared = play(Pace::waitForTheLookahead);
    EXPECT_EQ(prepared.numbers, expected);
    EXPECT_LE(prepared.mostPerFrame, 2);
    EXPECT_EQ(prepared.prepared, 2);
    EXPECT_EQ(prepared.takenOver + prepared.unprepared, 0);
    EXPECT_GE(prepared.ahead, 15);

    // Reading on without waiting meets the look-ahead wherever it is: the pictures are the same.
    const Run rushed = play(Pace::asFastAsItReads);
    EXPECT_EQ(rushed.numbers, expected);
    EXPECT_EQ(rushed.prepared + rushed.takenOver + rushed.unprepared, 2);
}

TEST_F(EditCompositionTest, ASeekCancelsTheLookahead) {
    auto built = EditComposition::build(*dir_ / "six.mov", {{0, 1.0}, {1.5, 3.0}, {4.0, 6.0}});
    ASSERT_TRUE(std::holds_alternative<EditComposition>(built));
    const auto& comp = std::get<EditComposition>(built);
    std::string error;
    auto reader = EditedVideoReader::open(comp, &error);
    ASSERT_TRUE(reader) << error;
    const auto numberAt = [&](double t) {
        const AVFrame* frame = reader->frameAt(t, &error);
        EXPECT_TRUE(frame) << error;
        return frame ? test::readBars(frame->data[0], frame->width, frame->height, frame->linesize[0]) : -2;
    };
    EXPECT_EQ(numberAt(0.5), 15);
    ASSERT_TRUE(test::waitUntil([&] { return reader->preparedSpan() == 1; }));

    // The seek drops the prepared span; the reading lands on its own, and the look-ahead goes
    // on from where it landed.
    reader->cancelLookahead();
    EXPECT_EQ(reader->preparedSpan(), -1);
    EXPECT_EQ(reader->lookaheadsCancelled(), 1);
    EXPECT_EQ(numberAt(2.0), 75);  // edited 2.0 s is source 2.5 s, in the second span
    EXPECT_EQ(reader->preparedCrossings(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return reader->preparedSpan() == 2; }));
    // A seek within the span still aims the look-ahead again once reading resumes.
    reader->cancelLookahead();
    EXPECT_EQ(reader->lookaheadsCancelled(), 2);
    EXPECT_EQ(numberAt(2.1), 78);
    ASSERT_TRUE(test::waitUntil([&] { return reader->preparedSpan() == 2; }));
    EXPECT_EQ(numberAt(2.5), 120);  // the third span's first frame, source 4.0 s
    EXPECT_EQ(reader->preparedCrossings(), 1);
    EXPECT_EQ(reader->unpreparedCrossings(), 0);
}

}  // namespace
}  // namespace qev
