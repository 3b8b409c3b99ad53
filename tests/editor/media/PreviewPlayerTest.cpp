/*
 * Checks MediaPreviewPlayer against the shared generated recording: the bars in each picture name
 * the source frame shown, compared with the frame the project's edit puts at that edited time.
 * Tests load the item with replaceItem, then seek, play, pause, re-edit or seek while playing,
 * gathering pictures through the frame handler and times through the time observer, and wait on
 * rate or time with a timeout.
 */
#include "editor/media/GeneratedRecordingTest.h"
#include "editor/media/MediaPreviewPlayer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qev {
namespace {

// The frame number a BGRA picture of the generated recording shows.
int numberShown(const PixelBufferRef& pixels) {
    // -2 for a missing picture keeps it apart from readBars' -1 for unreadable bars; neither
    // equals a real frame number.
    if (!pixels) return -2;
    std::vector<uint8_t> luma(size_t(pixels->width()) * size_t(pixels->height()));
    // The bars are grey, so the green byte (offset 1) of each BGRA pixel serves as luma, copied
    // packed with stride equal to the width.
    for (int y = 0; y < pixels->height(); ++y)
        for (int x = 0; x < pixels->width(); ++x)
            luma[size_t(y) * size_t(pixels->width()) + size_t(x)] =
                pixels->data()[y * pixels->bytesPerRow() + 4 * x + 1];
    return test::readBars(luma.data(), pixels->width(), pixels->height(), pixels->width());
}

class PreviewPlayerTest : public test::GeneratedRecordingTest {
protected:
    // Six seconds, 180 frames at 30 fps; the two cuts take 1.5 s, leaving the 4.5 s item checked
    // below.
    static EditProject project() {
        EditProject p;
        p.duration = 6;
        p.cuts = {Cut(1.0, 1.5, Cut::Reason::manual), Cut(3.0, 4.0, Cut::Reason::pause)};
        return p;
    }
    // The frame number due at an edited time.
    static int expectedAt(double edited) {
        // The 1e-4 nudge stops a time on a frame boundary flooring to the frame before through
        // rounding. Edited 1.2 lies past the first cut, at source 1.7, frame 51.
        const double source = project().sourceTime(edited);
        return int(std::floor(source * 30 + 1e-4));
    }
};

TEST_F(PreviewPlayerTest, ItemSizeDurationAndAFailedReplacementKeepsTheOld) {
    MediaPreviewPlayer player(MediaPreviewPlayer::Options{false, {}});
    EXPECT_FALSE(player.hasItem());
    auto built = player.replaceItem(source(), project(), false);
    ASSERT_TRUE(std::holds_alternative<QSizeF>(built));
    EXPECT_EQ(std::get<QSizeF>(built), QSizeF(320, 240));
    EXPECT_TRUE(player.hasItem());
    EXPECT_NEAR(player.itemDuration(), 4.5, 1e-9);
    EXPECT_EQ(player.rate(), 0);

    // A missing file gives an error string, and the duration afterwards shows the old item stayed.
    auto failed = player.replaceItem(*dir_ / "missing.mov", project(), false);
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_NEAR(player.itemDuration(), 4.5, 1e-9);
}

TEST_F(PreviewPlayerTest, ExactSeeksShowThePictureAtTheTime) {
    MediaPreviewPlayer player(MediaPreviewPlayer::Options{false, {}});
    ASSERT_TRUE(std::holds_alternative<QSizeF>(player.replaceItem(source(), project(), false)));
    // Forwards, backwards, onto a cut's far side, far ahead, the very end.
    for (double t : {0.0, 0.5, 0.999, 1.0, 2.6, 0.2, 3.5, 4.4, 4.5, 1.7}) {
        player.seek(t, true);
        EXPECT_DOUBLE_EQ(player.currentTime(), t);
        // At 4.5 the source time is 6.0, frame 180, which does not exist, so the time is held just
        // under the end and capped at 179. Edited 1.0 lands on source 1.5, frame 45, just past the
        // first cut.
        const int expected = std::min(expectedAt(std::min(t, 4.5 - 1e-6)), 179);  // the last frame is 179
        EXPECT_EQ(numberShown(player.currentFrame()), expected) << "at " << t;
    }
}

TEST_F(PreviewPlayerTest, PlaysAcrossCutsAndStopsAtTheEnd) {
    MediaPreviewPlayer player(MediaPreviewPlayer::Options{false, {}});
    ASSERT_TRUE(std::holds_alternative<QSizeF>(player.replaceItem(source(), project(), false)));
    std::vector<std::pair<double, int>> shown;
    player.setFrameHandler([&](const PixelBufferRef& pixels, double t) { shown.emplace_back(t, numberShown(pixels)); });
    std::vector<double> reports;
    player.observeTime(0.04, [&](double t) { reports.push_back(t); });
    player.seek(0.7, true);
    // Drops any picture the seek delivered, so only pictures shown while playing are checked.
    shown.clear();
    player.play();
    EXPECT_EQ(player.rate(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return player.rate() == 0; }, std::chrono::seconds(20)));
    EXPECT_DOUBLE_EQ(player.currentTime(), 4.5);
    ASSERT_FALSE(shown.empty());
    for (const auto& [t, number] : shown) {
        // At 30 fps the cut spans hold frames 30..44 and 90..119.
        EXPECT_EQ(number, expectedAt(t)) << "at " << t;
        // Nothing from inside a cut ever shows.
        EXPECT_FALSE(number >= 30 && number < 45) << number;
        EXPECT_FALSE(number >= 90 && number < 120) << number;
    }
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i].first, shown[i - 1].first);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_GE(reports.front(), 0.7);
    EXPECT_DOUBLE_EQ(reports.back(), 4.5);

    // Play at the end does nothing; after a seek back it plays again, and pauses where asked.
    player.play();
    EXPECT_EQ(player.rate(), 0);
    player.seek(2.0, false);
    player.play();
    ASSERT_TRUE(test::waitUntil([&] { return player.currentTime() > 2.3; }));
    player.pause();
    const double paused = player.currentTime();
    test::pumpEvents(std::chrono::milliseconds(200));
    EXPECT_EQ(player.currentTime(), paused);
    EXPECT_EQ(player.rate(), 0);
}

TEST_F(PreviewPlayerTest, AnEditWhilePlayingNeverShowsAPictureOfTheOldEdit) {
    MediaPreviewPlayer player(MediaPreviewPlayer::Options{false, {}});
    ASSERT_TRUE(std::holds_alternative<QSizeF>(player.replaceItem(source(), project(), false)));
    bool edited = false;
    std::vector<std::pair<double, int>> before, after;
    player.setFrameHandler([&](const PixelBufferRef& pixels, double t) {
        (edited ? after : before).emplace_back(t, numberShown(pixels));
    });
    player.play();
    // Well into the first span: the look-ahead is at (or done with) the span after the cut.
    ASSERT_TRUE(test::waitUntil([&] { return player.currentTime() > 0.6; }, std::chrono::seconds(20)));

    // Other cuts: what the old edit shows at an edited time differs from the new one nearly
    // everywhere, so any picture of the old edit shows up.
    EditProject other = project();
    // Under the new cuts frames 24..65 and 78..101 must never show after the edit.
    other.cuts = {Cut(0.8, 2.2, Cut::Reason::manual), Cut(2.6, 3.4, Cut::Reason::manual)};
    const double at = player.currentTime();
    ASSERT_TRUE(std::holds_alternative<QSizeF>(player.replaceItem(source(), other, false)));
    // Set once replaceItem returns, so any picture arriving from here on is checked against the
    // new edit.
    edited = true;
    player.seek(at, true);
    player.play();
    ASSERT_TRUE(test::waitUntil([&] { return player.rate() == 0; }, std::chrono::seconds(20)));
    for (const auto& [t, number] : before) EXPECT_EQ(number, expectedAt(t)) << "before the edit, at " << t;
    ASSERT_FALSE(after.empty());
    for (const auto& [t, number] : after) {
        EXPECT_EQ(number, int(std::floor(other.sourceTime(t) * 30 + 1e-4))) << "after the edit, at " << t;
        EXPECT_FALSE(number >= 24 && number < 66) << number;
        EXPECT_FALSE(number >= 78 && number < 102) << number;
    }
    for (size_t i = 1; i < after.size(); ++i) EXPECT_GT(after[i].first, after[i - 1].first);
}

TEST_F(PreviewPlayerTest, ASeekWhilePlayingShowsOnlyPicturesOfWhereItLanded) {
    MediaPreviewPlayer player(MediaPreviewPlayer::Options{false, {}});
    ASSERT_TRUE(std::holds_alternative<QSizeF>(player.replaceItem(source(), project(), false)));
    bool sought = false;
    std::vector<std::pair<double, int>> after;
    player.setFrameHandler([&](const PixelBufferRef& pixels, double t) {
        if (sought) after.emplace_back(t, numberShown(pixels));
    });
    player.play();
    ASSERT_TRUE(test::waitUntil([&] { return player.currentTime() > 0.6; }, std::chrono::seconds(20)));
    // Away from the span the look-ahead was preparing, into the last span.
    sought = true;
    // Edited 2.8 is source 4.3, frame 129, in the span after the second cut.
    player.seek(2.8, true);
    ASSERT_TRUE(test::waitUntil([&] { return player.rate() == 0; }, std::chrono::seconds(20)));
    ASSERT_FALSE(after.empty());
    // The first picture after the seek carries exactly the sought time, so nothing from before it
    // slipped through.
    EXPECT_DOUBLE_EQ(after.front().first, 2.8);
    for (const auto& [t, number] : after) {
        EXPECT_GE(t, 2.8);
        EXPECT_EQ(number, expectedAt(t)) << "at " << t;
    }
}

TEST_F(PreviewPlayerTest, SoundIsTheClockWhenThereIsADevice) {
    // Built with default options, unlike the other tests, and run only when a PulseAudio test
    // service is reachable.
    if (!test::serviceAddress("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio test service";
    MediaPreviewPlayer player;
    ASSERT_TRUE(std::holds_alternative<QSizeF>(player.replaceItem(source(), project(), false)));
    std::vector<std::pair<double, int>> shown;
    player.setFrameHandler([&](const PixelBufferRef& pixels, double t) { shown.emplace_back(t, numberShown(pixels)); });
    player.seek(0.5, true);
    player.play();
    EXPECT_TRUE(player.audioIsClock());
    ASSERT_TRUE(test::waitUntil([&] { return player.currentTime() > 1.4; }, std::chrono::seconds(20)));
    player.pause();
    for (const auto& [t, number] : shown) EXPECT_EQ(number, expectedAt(t)) << "at " << t;
    // About 0.9 s of play at 30 fps, so more than 10 pictures is a loose floor.
    EXPECT_GT(shown.size(), 10u);
}

}  // namespace
}  // namespace qev
