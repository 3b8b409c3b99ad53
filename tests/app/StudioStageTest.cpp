// The main window around a real studio on the synthetic camera: the stage shows the live
// programme, the record control records, the toolbar and the banner follow the studio, the
// level meter follows the microphone, and the mini preview's window.

#include "StudioWindowTest.h"
#include "QevVideoRecorderApp.h"
#include "MicLevel.h"
#include "MiniPreviewPanel.h"
#include "StudioBinding.h"
#include "panels/sources/SourcesPanel.h"
#include "panels/teleprompter/PrompterFloating.h"
#include "panels/teleprompter/PrompterGeometry.h"

#include "pipeline/capture/SyntheticCamera.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;

namespace {

// Skips a test whose service is missing, and fails it when the services were started.
#define QEV_APP_REQUIRE_SERVICE(variable)                                                       \
    if (!::qev::test::serviceAddress(variable)) {                                               \
        if (::qev::test::serviceAddress("QEV_TEST_SERVICES")) FAIL() << variable " is not set"; \
        GTEST_SKIP() << "no " variable " (run through tools/test)";                             \
    }

class StudioStage : public StudioWindowTest {
protected:
    void open(bool mic) { openWindow(syntheticStudio(true, mic), true); }
    PreviewCard* card() { return stage()->previewArea()->card(); }
    // Waits until the stage has shown a few programme pictures.
    bool programmeShown() {
        const uint64_t from = app->programme()->notificationCount();
        return waitUntil([&] { return app->programme()->notificationCount() >= from + 3; }, 20s);
    }
};

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

}  // namespace

TEST_F(StudioStage, TheStageShowsTheLiveProgrammeLetterboxedToItsAspect) {
    open(false);
    ASSERT_TRUE(programmeShown()) << "no programme frames reached the stage";
    pumpEvents(100ms);

    // The card has the programme's shape.
    const QSizeF program = studio().programSize();
    ASSERT_GT(program.height(), 0);
    EXPECT_NEAR(double(card()->width()) / card()->height(), program.width() / program.height(), 0.01);

    // The synthetic camera's picture: blue grows left to right, green top to bottom, and a white
    // bar a sixteenth of the width wide sweeps across it once a second. Each value is the least
    // over a stretch wider than the bar, so wherever the shown frame has the bar, it is read
    // beside it.
    const QImage picture = grabImage(*card()->picture());
    const int w = picture.width(), h = picture.height();
    const auto least = [&](double fx0, double fx1, double fy, int (QColor::*channel)() const) {
        int value = 255;
        for (int x = int(fx0 * w); x <= int(fx1 * w); ++x)
            value = std::min(value, (picture.pixelColor(x, int(fy * h)).*channel)());
        return value;
    };
    const int left = least(0.05, 0.2, 0.5, &QColor::blue), right = least(0.8, 0.95, 0.5, &QColor::blue);
    EXPECT_LT(left + 80, right) << "left " << left;
    const int top = least(0.3, 0.7, 0.1, &QColor::green), bottom = least(0.3, 0.7, 0.9, &QColor::green);
    EXPECT_LT(top + 80, bottom) << "top " << top;

    // In a tall stage the card keeps the aspect: the room above and below it is not picture.
    window->resize(1180, 1000);
    pumpEvents(100ms);
    EXPECT_NEAR(double(card()->width()) / card()->height(), program.width() / program.height(), 0.01);
    EXPECT_LT(card()->height(), stage()->previewArea()->height() - 24);
}

TEST_F(StudioStage, ToolbarAndBannerFollowTheStudio) {
    open(false);
    StageToolbar* toolbar = stage()->toolbar();
    studio().setScene(SceneKind::grid);
    EXPECT_TRUE(toolbar->detailLabel()->text().startsWith(sceneLabel(SceneKind::grid)));
    studio().setScene(SceneKind::camera);
    EXPECT_EQ(toolbar->detailLabel()->text(),
              sceneLabel(SceneKind::camera) + QString(" · ") + sizeLabel(studio().programSize()));

    // The banner shows the studio's error as plain text; dismissing it clears the error.
    studio().setErrorMessage(std::string("Камера <b>занята</b>"));
    EXPECT_TRUE(stage()->errorBanner()->isVisible());
    EXPECT_EQ(stage()->errorBanner()->message(), QString("Камера <b>занята</b>"));
    stage()->errorBanner()->dismissButton()->click();
    EXPECT_FALSE(studio().errorMessage().has_value());
    EXPECT_FALSE(stage()->errorBanner()->isVisible());

    // The teleprompter and mini window buttons act on the studio, and show its state; the
    // floating teleprompter over the stage comes and goes with it.
    auto* floating = new QWidget;
    stage()->previewArea()->setPrompterView(floating);
    EXPECT_TRUE(floating->isHidden());
    toolbar->prompterButton()->click();
    EXPECT_TRUE(studio().prompter().visible());
    EXPECT_FALSE(toolbar->spaceButton()->isHidden());
    EXPECT_FALSE(floating->isHidden());
    toolbar->prompterButton()->click();
    EXPECT_FALSE(studio().prompter().visible());
    EXPECT_TRUE(floating->isHidden());

    // The guest's own small picture: closing it and bringing it back is the call's choice,
    // which it keeps.
    card()->selfViewCloseButton()->click();
    EXPECT_FALSE(studio().call().showSelfView());
    card()->meButton()->click();
    EXPECT_TRUE(studio().call().showSelfView());
    const bool mini = studio().miniPreviewEnabled();
    EXPECT_EQ(toolbar->miniButton()->isActive(), mini);
    for (bool expected : {!mini, mini}) {
        toolbar->miniButton()->click();
        EXPECT_EQ(studio().miniPreviewEnabled(), expected);
        EXPECT_EQ(toolbar->miniButton()->isActive(), expected);
    }
}

// The teleprompter floats over the preview area, fitted into the band above the picture, and
// Space in the window plays and pauses it while it shows.
TEST_F(StudioStage, TheTeleprompterFloatsOverTheStage) {
    open(false);
    ASSERT_TRUE(programmeShown());
    PreviewArea* area = stage()->previewArea();
    auto* floating = qobject_cast<PrompterFloating*>(area->prompterView());
    ASSERT_NE(floating, nullptr);
    EXPECT_TRUE(floating->isHidden());
    Prompter& prompter = studio().prompter();
    prompter.updateSettings([](PrompterSettings& s) {
        s.text = "Добрый день! Сегодня мы поговорим о том, как записывать видео без лишних дублей.";
    });

    stage()->toolbar()->prompterButton()->click();
    ASSERT_TRUE(prompter.visible());
    EXPECT_FALSE(floating->isHidden());
    EXPECT_EQ(floating->parentWidget(), area);
    EXPECT_EQ(floating->stage(), QSizeF(area->size()));
    const std::optional<prompter_geometry::Fit> fit =
        prompter_geometry::fitAboveVideo(false, area->height(), area->card()->height());
    ASSERT_TRUE(fit);
    EXPECT_NEAR(prompter.settings().height, fit->height, 1e-9);
    EXPECT_EQ(floating->panelGeometry(),
              prompter_geometry::panelRect(prompter.settings(), QSizeF(area->size())).toRect());
    EXPECT_GT(prompter.contentHeight, 0);

    // A smaller window: the panel keeps its fractions of the area.
    const QSize before = area->size();
    window->resize(1200, 760);
    ASSERT_TRUE(waitUntil([&] { return area->size() != before; }));
    EXPECT_EQ(floating->stage(), QSizeF(area->size()));
    EXPECT_EQ(floating->panelGeometry(),
              prompter_geometry::panelRect(prompter.settings(), QSizeF(area->size())).toRect());
    window->resize(1600, 900);
    ASSERT_TRUE(waitUntil([&] { return area->size() == before; }));
    EXPECT_EQ(floating->stage(), QSizeF(before));

    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return prompter.running(); }));
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !prompter.running(); }));
    const QImage image = grabImage(*window);
    EXPECT_GT(prompter.offset(), 0);

    // Ctrl+T hides it again.
    QTest::keyClick(window, Qt::Key_T, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !prompter.visible(); }));
    EXPECT_TRUE(floating->isHidden());

    // With animations it comes in from the top edge and leaves the same way, then is gone.
    Animations::setEnabled(true);
    stage()->toolbar()->prompterButton()->click();
    EXPECT_FALSE(floating->isHidden());
    EXPECT_NE(floating->graphicsEffect(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return floating->graphicsEffect() == nullptr; }));
    EXPECT_FALSE(floating->isHidden());
    stage()->toolbar()->prompterButton()->click();
    EXPECT_FALSE(prompter.visible());
    ASSERT_TRUE(waitUntil([&] { return floating->isHidden() && floating->graphicsEffect() == nullptr; }));
    Animations::setEnabled(false);

    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (!dir) GTEST_SKIP() << "QEV_TEST_ARTEFACTS not set; no screenshot written";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString file = QDir(dir).filePath("teleprompter-stage.png");
    ASSERT_TRUE(image.save(file)) << file.toStdString();
    std::cout << "teleprompter over the stage: " << file.toStdString() << std::endl;
}

TEST_F(StudioStage, MiniPreviewWindowShowsTheProgrammeInTheCorner) {
    open(false);
    studio().setMiniPreviewEnabled(true);
    // The studio shows the preview only while the application is not in front.
    if (!studio().miniPreview().isVisible()) {
        studio().miniPreview().orderFront();
    }
    auto* panel = dynamic_cast<MiniPreviewPanelWindow*>(studio().miniPreview().panel());
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(panel->width(), 360);
    const QSizeF program = studio().programSize();
    EXPECT_NEAR(panel->height(), 360 * program.height() / program.width(), 1);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel->x() + panel->width(), screen.right() + 1 - 24);
    EXPECT_EQ(panel->y() + panel->height(), screen.bottom() + 1 - 24);
    EXPECT_EQ(miniBadge(panel->overlay()).label, QString("ПРЕВЬЮ"));

    // Programme frames reach its picture.
    ASSERT_TRUE(waitUntil([&] { return panel->picture()->grab().toImage().pixelColor(300, 100).blue() > 60; }, 20s));

    // Recording shows in the badge.
    studio().miniPreview().recording = true;
    studio().miniPreview().refreshOverlay();
    EXPECT_EQ(miniBadge(panel->overlay()).label, QString("ЗАПИСЬ"));

    // The close control switches the feature off.
    studio().miniPreview().refreshOverlay(true);
    ASSERT_TRUE(panel->controlsShown());
    panel->closeButton()->click();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(studio().miniPreviewEnabled());
}

TEST_F(StudioStage, RecordControlRecordsAndPausesTheStudio) {
    QEV_APP_REQUIRE_SERVICE("PULSE_SERVER");
    open(true);
    ASSERT_TRUE(programmeShown());
    StageToolbar* toolbar = stage()->toolbar();
    RecordControl* control = toolbar->recordControl();
    RecordPill* pill = control->pill();
    EXPECT_TRUE(toolbar->pauseButton()->isHidden());

    pill->click();
    ASSERT_TRUE(waitUntil([&] { return studio().isRecording(); }));
    EXPECT_TRUE(card()->isRecording());
    EXPECT_FALSE(toolbar->pauseButton()->isHidden());
    EXPECT_TRUE(waitUntil([&] { return studio().live().elapsed() >= 1.0; }));
    EXPECT_TRUE(pill->labelText().startsWith("Стоп · 00:00:0")) << pill->labelText().toStdString();

    // Ctrl+P pauses and resumes while recording.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_P, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return studio().isPaused(); }));
    EXPECT_TRUE(toolbar->pauseButton()->isPaused());
    EXPECT_TRUE(pill->labelText().startsWith("Пауза · ")) << pill->labelText().toStdString();
    QTest::keyClick(window, Qt::Key_P, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return !studio().isPaused(); }));
    pumpEvents(500ms);

    pill->click();
    ASSERT_TRUE(waitUntil([&] { return !studio().isRecording(); }, 30s));
    EXPECT_FALSE(card()->isRecording());
    ASSERT_TRUE(studio().lastRecordingFolder().has_value());
    const std::vector<std::filesystem::path> files = filesIn(*studio().lastRecordingFolder());
    EXPECT_FALSE(files.empty());
    uintmax_t bytes = 0;
    for (const auto& file : files) bytes += std::filesystem::file_size(file);
    EXPECT_GT(bytes, 10000u);
    EXPECT_EQ(studio().lastRecordingFolder()->parent_path(), paths.recordings());
}

TEST_F(StudioStage, QuittingMidRecordingFinishesTheFiles) {
    QEV_APP_REQUIRE_SERVICE("PULSE_SERVER");
    open(true);
    ASSERT_TRUE(programmeShown());
    studio().startRecording();
    ASSERT_TRUE(waitUntil([&] { return studio().live().elapsed() >= 0.5; }));
    app->finishRecording();
    EXPECT_FALSE(studio().isRecording());
    ASSERT_TRUE(studio().lastRecordingFolder().has_value());
    EXPECT_FALSE(filesIn(*studio().lastRecordingFolder()).empty());
}

TEST_F(StudioStage, LevelMeterFollowsTheMicrophone) {
    QEV_APP_REQUIRE_SERVICE("PULSE_SERVER");
    open(true);
    MicLevel meter;
    followMicrophoneLevel(studio().live(), meter);
    // The test source plays a tone, so the level rises above silence.
    EXPECT_TRUE(waitUntil([&] { return meter.level() > 0.05f; }, 20s)) << meter.level();
    studio().live().setAudioLevel(0.25f);
    EXPECT_FLOAT_EQ(meter.level(), 0.25f);
}

TEST_F(StudioStage, ScreenshotOfTheLiveStudio) {
    open(false);
    ASSERT_TRUE(programmeShown());
    studio().startRecording();
    ASSERT_TRUE(waitUntil([&] { return studio().live().elapsed() >= 1.0; }));
    pumpEvents(100ms);
    const QImage image = grabImage(*window);
    studio().stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !studio().isRecording(); }, 30s));

    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (!dir) GTEST_SKIP() << "QEV_TEST_ARTEFACTS not set; no screenshot written";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString file = QDir(dir).filePath("main-window.png");
    ASSERT_TRUE(image.save(file)) << file.toStdString();
    std::cout << "live studio screenshot: " << file.toStdString() << std::endl;
}

// With no camera at all, the camera scene says so on the card instead of showing an empty
// picture, and the toolbar gives no picture size; a scene without the camera shows its picture.
TEST_F(StudioStage, WithoutACameraTheCardSaysSo) {
    auto none = std::make_shared<SyntheticCamera>();
    none->setDevices({});
    openWindow(syntheticStudio(true, false, none));
    studio().setScene(SceneKind::camera);
    pumpEvents(200ms);
    EXPECT_FALSE(studio().selectedCamera());
    EXPECT_TRUE(card()->placeholder()->isVisible());
    EXPECT_FALSE(card()->picture()->isVisible());
    EXPECT_EQ(card()->placeholder()->text(), QString::fromUtf8("Камера не подключена"));
    EXPECT_FALSE(card()->placeholder()->settingsButton()->isVisible());
    EXPECT_EQ(stage()->toolbar()->detailLabel()->text(), QString::fromUtf8("Камера · нет камеры"));

    studio().setScene(SceneKind::screen);
    pumpEvents(200ms);
    EXPECT_FALSE(card()->placeholder()->isVisible());
    EXPECT_TRUE(card()->picture()->isVisible());
    EXPECT_FALSE(stage()->toolbar()->detailLabel()->text().contains(QString::fromUtf8("нет камеры")));
    studio().setScene(SceneKind::camera);
    pumpEvents(200ms);
    EXPECT_TRUE(card()->placeholder()->isVisible());
}

// Dimmed while recording, the sources panel shows what it showed before, where it showed it: a
// tab scrolled down with the wheel stays scrolled, drawn once.
TEST_F(StudioStage, TheSourcesPanelScrolledBeforeARecordingIsDimmedInPlace) {
    openWindow(syntheticStudio(true, true));
    auto* panel = qobject_cast<SourcesPanel*>(app->contentView()->sourcesPanel());
    ASSERT_TRUE(panel);
    QWidget* viewport = panel->scrollArea()->viewport();
    const QPoint inside = viewport->rect().center();
    for (int notch = 0; notch < 4; ++notch) {
        QWheelEvent wheel(inside, viewport->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
    }
    ASSERT_GT(panel->scrollArea()->verticalScrollBar()->value(), 100);
    pumpEvents(200ms);
    // What the window shows of the panel, as its backing store holds it.
    const auto shown = [&] {
        const QPoint at = panel->mapTo(window, QPoint(0, 0));
        return window->screen()
            ->grabWindow(window->winId(), at.x(), at.y(), panel->width(), panel->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    const QImage before = shown();
    studio().startRecording();
    ASSERT_TRUE(studio().isRecording());
    pumpEvents(300ms);
    const QImage during = shown();
    studio().stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !studio().isRecording(); }, 30s));
    if (const char* dir = std::getenv("QEV_TEST_ARTEFACTS")) {
        ASSERT_TRUE(QDir().mkpath(dir));
        before.save(QDir(dir).filePath("sources-scrolled.png"));
        during.save(QDir(dir).filePath("sources-scrolled-recording.png"));
    }
    ASSERT_EQ(during.size(), before.size());
    ASSERT_EQ(panel->shownOpacity(), 1.0);

    // Dimmed and disabled, the panel's texts and frames keep their places: every edge drawn
    // while recording (a step in brightness to the next pixel) was an edge before, within a
    // pixel. A second copy of the content puts edges where there were none.
    const auto edge = [](const QImage& image, int x, int y, int step) {
        return std::abs(qGray(image.pixel(x, y)) - qGray(image.pixel(x + 1, y))) > step;
    };
    int added = 0, edges = 0;
    for (int y = 1; y + 1 < during.height(); ++y)
        for (int x = 1; x + 2 < during.width(); ++x) {
            if (!edge(during, x, y, 12)) continue;
            ++edges;
            bool wasEdge = false;
            for (int dy = -1; dy <= 1 && !wasEdge; ++dy)
                for (int dx = -1; dx <= 1 && !wasEdge; ++dx) wasEdge = edge(before, x + dx, y + dy, 6);
            if (!wasEdge) ++added;
        }
    EXPECT_GT(edges, 1000);
    EXPECT_LT(added, edges / 100) << added << " of " << edges << " edges are new";
    // And it is dimmed: the tab bar's frame is darker than before.
    EXPECT_LT(qGray(during.pixel(panel->width() / 2, 60)), qGray(before.pixel(panel->width() / 2, 60)));
}
