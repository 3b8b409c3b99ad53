#include "pipeline/screen/ScreenCropper.h"
#include "support/NetLogLines.h"

#include <gtest/gtest.h>

using namespace qev;

namespace {

// Collects what the crop steps write to the diagnostic log.
class LoggedTest : public ::testing::Test {
protected:
    std::vector<std::string> logTexts() { return netLog.texts(); }
    test::NetLogFolder netLog;
};

using WindowCropTest = LoggedTest;
using AppCropTest = LoggedTest;

}  // namespace

TEST(ScreenConfigTest, SizesAreEvenAndTheRateIsWholeFramesWithinOneToSixty) {
    struct Case {
        double width, height, fps;
        int expectWidth, expectHeight;
        MediaTime interval;
    };
    const Case cases[] = {
        {1512 * 2.0, 982 * 2.0, 30, 3024, 1964, MediaTime(1, 30)},
        {1513, 982, 60, 1512, 982, MediaTime(1, 60)},
        {1081, 1080.5, 29.97, 1080, 1080, MediaTime(1, 29)},  // 1080.5 rounds away from zero to 1081
        {2000, 1400, 0, 2000, 1400, MediaTime(1, 1)},         // a stored rate of 0 must not divide by zero
        {2000, 1400, 240, 2000, 1400, MediaTime(1, 60)},
        {2000, 1400, -5, 2000, 1400, MediaTime(1, 1)},
    };
    for (const auto& c : cases) {
        auto config = ScreenStreamConfig::make(QSizeF(c.width, c.height), c.fps, true);
        EXPECT_EQ(config.width, c.expectWidth) << c.width;
        EXPECT_EQ(config.height, c.expectHeight) << c.height;
        EXPECT_EQ(config.minimumFrameInterval, c.interval) << c.fps;
        EXPECT_EQ(config.queueDepth, 6);
        EXPECT_TRUE(config.showsCursor);
        EXPECT_TRUE(config.capturesAudio);
        EXPECT_EQ(config.sampleRate, 48000);
        EXPECT_EQ(config.channelCount, 2);
    }
}

TEST(ScreenConfigTest, LogNumbersCarryAFractionalPart) {
    EXPECT_EQ(formatLogNumber(2), "2.0");
    EXPECT_EQ(formatLogNumber(1.5), "1.5");
    EXPECT_EQ(formatLogNumber(0.1), "0.1");
    EXPECT_EQ(formatLogRect(QRectF(0, 10, 1920, 1080.25)), "(0.0, 10.0, 1920.0, 1080.25)");
    EXPECT_EQ(formatLogSize(2000, 1400), "(2000.0, 1400.0)");
    EXPECT_EQ(ScreenCropper::integral(QRectF(0.5, 1.2, 10, 10)), QRectF(0, 1, 11, 11));
}

TEST_F(WindowCropTest, ReportsWholeFrameAsNoneSmallerAsRectAndTinyNotAtAll) {
    struct Case {
        QRectF content;
        double scale;
        bool reports;
        std::optional<QRectF> crop;
    };
    // Frames are 2000 x 1400 pixels.
    const Case cases[] = {
        {QRectF(0, 0, 1000, 700), 2, true, std::nullopt},  // fills the frame
        {QRectF(0, 0, 999, 699), 2, true, std::nullopt},   // misses by 2 pixels: still fills
        {QRectF(0, 0, 1000, 672), 2, true, QRectF(0, 0, 2000, 1344)},
        {QRectF(0, 0, 1000, 672), 2, false, std::nullopt},                // unchanged: no report
        {QRectF(0.25, 0, 500, 400), 2, true, QRectF(0, 0, 1001, 800)},    // whole pixels containing it
        {QRectF(1500, 0, 800, 400), 1, true, QRectF(1500, 0, 500, 400)},  // cut at the frame's edge
        {QRectF(0, 0, 5, 400), 2, false, std::nullopt},                   // 10 pixels wide: ignored
        {QRectF(0, 0, 400, 300), 2, true, QRectF(0, 0, 800, 600)},
    };
    ScreenCropper cropper;
    for (const auto& c : cases) {
        auto d = cropper.windowStep(c.content, c.scale, 2000, 1400, false, 100);
        EXPECT_EQ(d.reportCrop, c.reports) << formatLogRect(c.content);
        if (c.reports) {
            EXPECT_EQ(d.crop, c.crop) << formatLogRect(c.content);
        }
        EXPECT_FALSE(d.grownConfig);
    }
    // Missing frame information changes nothing.
    EXPECT_FALSE(cropper.windowStep(std::nullopt, 2.0, 2000, 1400, false, 100).reportCrop);
    EXPECT_FALSE(cropper.windowStep(QRectF(0, 0, 10, 10), std::nullopt, 2000, 1400, false, 100).reportCrop);

    auto logs = logTexts();
    ASSERT_EQ(logs.size(), 6u);
    EXPECT_EQ(logs[0],
              "window crop: content (0.0, 0.0, 1000.0, 700.0) scale 2.0 frame (2000.0, 1400.0) → "
              "(0.0, 0.0, 2000.0, 1400.0)");
    EXPECT_EQ(logs[2],
              "window crop: content (0.0, 0.0, 1000.0, 672.0) scale 2.0 frame (2000.0, 1400.0) → "
              "(0.0, 0.0, 2000.0, 1344.0)");
}

TEST_F(WindowCropTest, StreamGrowsWithTheWindowAtMostOnceASecond) {
    ScreenCropper cropper;
    auto config = ScreenStreamConfig::make(QSizeF(800, 600), 30, false);
    const double t0 = 1000;
    cropper.configure(true, config, t0);

    // Within the first second after start, even a much larger window waits.
    EXPECT_FALSE(cropper.windowStep(QRectF(0, 0, 900, 700), 1, 800, 600, true, t0 + 0.5).grownConfig);
    // Without a running stream nothing grows.
    EXPECT_FALSE(cropper.windowStep(QRectF(0, 0, 900, 700), 1, 800, 600, false, t0 + 1.5).grownConfig);
    // Two pixels larger is within the slack.
    EXPECT_FALSE(cropper.windowStep(QRectF(0, 0, 802, 602), 1, 800, 600, true, t0 + 1.5).grownConfig);
    // Three pixels larger in one direction grows; both dimensions follow the window (one shrinks).
    auto grown = cropper.windowStep(QRectF(0, 0, 803, 501), 1, 800, 600, true, t0 + 1.6).grownConfig;
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->width, 802);  // made even
    EXPECT_EQ(grown->height, 500);
    EXPECT_EQ(cropper.streamConfig()->width, 802);
    // Not twice within one second, then again after it.
    EXPECT_FALSE(cropper.windowStep(QRectF(0, 0, 1000, 700), 1, 802, 500, true, t0 + 2.5).grownConfig);
    grown = cropper.windowStep(QRectF(0, 0, 1001, 701), 1, 802, 500, true, t0 + 2.7).grownConfig;
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->width, 1000);
    EXPECT_EQ(grown->height, 700);
    // A smaller window never shrinks the stream by itself.
    EXPECT_FALSE(cropper.windowStep(QRectF(0, 0, 300, 200), 1, 1000, 700, true, t0 + 10).grownConfig);

    auto logs = logTexts();
    std::vector<std::string> grew;
    for (const auto& l : logs) {
        if (l.rfind("window grew", 0) == 0) grew.push_back(l);
    }
    EXPECT_EQ(grew, (std::vector<std::string>{"window grew → stream 802×500", "window grew → stream 1000×700"}));
}

TEST_F(AppCropTest, CropsToTheUnionOfTheTrackedApplicationsWindowsOnTheDisplay) {
    ScreenCropper cropper;
    EXPECT_FALSE(cropper.reset(QRectF(0, 0, 1512, 982), 2));
    std::vector<CropWindow> windows;
    int reads = 0;
    auto read = [&] {
        ++reads;
        return windows;
    };
    double now = 10;
    auto step = [&] {
        now += 0.1;
        return cropper.appStep(now, read);
    };

    // Nothing tracked (display targets): no crop, no window list read.
    EXPECT_FALSE(step().reportCrop);
    EXPECT_EQ(reads, 0);

    cropper.setTrackedPID(42);
    windows = {
        {42, 0, QRectF(100, 100, 400, 300)}, {42, 0, QRectF(300, 200, 400, 300)},
        {42, 3, QRectF(0, 0, 1000, 900)},  // a raised palette does not count
        {42, 0, QRectF(0, 0, 50, 800)},    // 50 points wide: a sliver
        {7, 0, QRectF(0, 0, 1500, 900)},   // another application
    };
    auto d = step();
    ASSERT_TRUE(d.reportCrop);
    EXPECT_EQ(d.crop, QRectF(200, 200, 1200, 800));
    // The window list is read at most every 0.05 s.
    EXPECT_FALSE(cropper.appStep(now + 0.04, read).reportCrop);
    EXPECT_EQ(reads, 1);
    // Unchanged: no report.
    EXPECT_FALSE(step().reportCrop);
    // All windows hidden: the crop stays.
    windows.clear();
    EXPECT_FALSE(step().reportCrop);
    // Windows on another display miss the captured one: no change.
    windows = {{42, 0, QRectF(1600, 0, 400, 300)}};
    EXPECT_FALSE(step().reportCrop);
    EXPECT_EQ(cropper.lastCrop(), QRectF(200, 200, 1200, 800));
    // Partly off the display: cut at its edge.
    windows = {{42, 0, QRectF(1312, 882, 400, 300)}};
    d = step();
    ASSERT_TRUE(d.reportCrop);
    EXPECT_EQ(d.crop, QRectF(2624, 1764, 400, 200));

    // A new capture withdraws the crop once and reports its first crop even when equal to the last.
    EXPECT_TRUE(cropper.reset(QRectF(0, 0, 1512, 982), 2));
    EXPECT_FALSE(cropper.reset(QRectF(0, 0, 1512, 982), 2));
    cropper.setTrackedPID(42);
    d = step();
    ASSERT_TRUE(d.reportCrop);
    EXPECT_EQ(d.crop, QRectF(2624, 1764, 400, 200));

    auto logs = logTexts();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0],
              "screen crop: windows (100.0, 100.0, 600.0, 400.0) display (0.0, 0.0, 1512.0, 982.0) "
              "scale 2.0 → (200.0, 200.0, 1200.0, 800.0)");
    EXPECT_EQ(logs[1],
              "screen crop: windows (1312.0, 882.0, 200.0, 100.0) display (0.0, 0.0, 1512.0, 982.0) "
              "scale 2.0 → (2624.0, 1764.0, 400.0, 200.0)");
}
