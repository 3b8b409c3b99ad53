// The main window at its own default size (1600 x 900) around a real studio: after a
// recording, with a guest knocking, every text the window names is shown whole: the stage
// title and its format line, the toolbar's titles, the scene cards' titles and descriptions,
// the knock card, the track chips and the last recording's folder.

#include "StudioWindowTest.h"

#include "ContentView.h"
#include "PreviewCard.h"
#include "StageView.h"
#include "TrackStrip.h"
#include "panels/call/WaitingBanner.h"
#include "panels/scenes/ScenesPanel.h"
#include "panels/scenes/TemplateGrid.h"
#include "ui/kit/BannerButton.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/KitTestSupport.h"
#include "ui/kit/ToolbarButton.h"
#include "ui/kit/WholeText.h"
#include "ui/kit/WrappedLabel.h"

#include <QDir>
#include <QFontMetricsF>
#include <QScrollArea>

#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;

namespace {

const QChar kEllipsis(0x2026);

class StudioAtDefaultSize : public StudioWindowTest {
protected:
    PreviewCard* card() { return stage()->previewArea()->card(); }
    QRect shownRect(QWidget* widget) { return test::shownRect(widget, window); }
    bool wholeInWindow(QWidget* widget) { return test::wholeInWindow(widget, window); }
};

}  // namespace

TEST_F(StudioAtDefaultSize, EveryTextIsShownWhole) {
    openWindow(syntheticStudio(true, true));
    ASSERT_EQ(window->size(), QSize(1600, 900));
    // A finished recording puts its folder at the right of the track strip.
    studio().startRecording();
    ASSERT_TRUE(waitUntil([&] { return studio().live().elapsed() >= 0.5; }, 30s));
    studio().stopRecording();
    ASSERT_TRUE(waitUntil([&] { return !studio().isRecording() && studio().lastRecordingFolder().has_value(); }, 30s));
    // A guest knocks.
    auto* banner = qobject_cast<WaitingBanner*>(card()->layer(CardLayer::waitingBanner));
    ASSERT_TRUE(banner);
    banner->setWaiting({{QUuid::createUuid(), "Анна", std::chrono::system_clock::now()}});
    ASSERT_EQ(banner->cardCount(), 1);
    pumpEvents(100ms);

    if (const char* dir = std::getenv("QEV_TEST_ARTEFACTS")) {
        ASSERT_TRUE(QDir().mkpath(dir));
        const QString file = QDir(dir).filePath("default-size.png");
        ASSERT_TRUE(grabImage(*window).save(file)) << file.toStdString();
        std::cout << "default size screenshot: " << file.toStdString() << std::endl;
    }

    StageToolbar* toolbar = stage()->toolbar();
    ASSERT_TRUE(wholeInWindow(toolbar->titleLabel()));
    EXPECT_EQ(toolbar->titleLabel()->shownText(toolbar->titleLabel()->width()), QStringLiteral("Qev Recorder"));
    EXPECT_TRUE(toolbar->detailLabel()->text().startsWith(QStringLiteral("Камера · ")))
        << toolbar->detailLabel()->text().toStdString();
    EXPECT_EQ(toolbar->detailLabel()->shownText(toolbar->detailLabel()->width()), toolbar->detailLabel()->text());
    // A full HD camera's format line as well.
    toolbar->setProgramSize(QSizeF(1920, 1080));
    pumpEvents(50ms);
    EXPECT_EQ(toolbar->detailLabel()->shownText(toolbar->detailLabel()->width()),
              QStringLiteral("Камера · 1920 × 1080"));

    // Every line of text in the window that shows at all shows whole.
    int lines = 0;
    for (ElidedLabel* label : widgetsOf<ElidedLabel>(window)) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || shownRect(label).isEmpty()) continue;
        ++lines;
        EXPECT_EQ(label->shownText(label->width()), label->text()) << describe(label, label->text());
        EXPECT_TRUE(wholeInWindow(label)) << describe(label, label->text());
    }
    EXPECT_GE(lines, 4);  // the title, its format line, the knock card's two lines
    for (WrappedLabel* label : widgetsOf<WrappedLabel>(window)) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || shownRect(label).isEmpty()) continue;
        const QStringList shown = label->linesForWidth(label->width());
        ASSERT_FALSE(shown.isEmpty()) << describe(label, label->text());
        EXPECT_TRUE(!shown.back().endsWith(kEllipsis) || label->text().endsWith(kEllipsis))
            << describe(label, label->text());
        EXPECT_LE(std::ceil(QFontMetricsF(label->font()).lineSpacing() * shown.size()), label->height())
            << describe(label, label->text());
    }
    for (ToolbarButton* button : widgetsOf<ToolbarButton>(toolbar)) {
        EXPECT_FALSE(button->isCompact()) << describe(button, button->title());
        EXPECT_TRUE(wholeInWindow(button)) << describe(button, button->title());
    }

    // The knock card: the guest's name, "хочет войти в эфир" and both buttons.
    int knockButtons = 0;
    for (BannerButton* button : widgetsOf<BannerButton>(banner)) {
        ++knockButtons;
        EXPECT_GE(button->width(), button->sizeHint().width()) << describe(button, button->text());
        EXPECT_TRUE(wholeInWindow(button)) << describe(button, button->text());
    }
    EXPECT_EQ(knockButtons, 2);

    // The scene cards: titles whole, descriptions whole (on as many lines as they need).
    auto* scenes = qobject_cast<ScenesPanel*>(app->contentView()->scenesPanel());
    ASSERT_TRUE(scenes);
    ASSERT_EQ(scenes->templates()->cards().size(), 8u);
    for (TemplateCard* tile : scenes->templates()->cards()) {
        EXPECT_EQ(tile->titleLines().join(QLatin1Char(' ')), tile->title()) << describe(tile, tile->title());
        EXPECT_EQ(tile->subtitleLines().join(QLatin1Char(' ')), tile->subtitle()) << describe(tile, tile->subtitle());
        EXPECT_LE(tile->captionHeight(), tile->height()) << describe(tile, tile->subtitle());
    }

    // The track strip: the six chips whole, the folder's name whole and clear of the chips.
    TrackStrip* strip = stage()->trackStrip();
    QAbstractButton* folder = strip->folderButton();
    ASSERT_TRUE(folder->isVisibleTo(window));
    EXPECT_FALSE(folder->text().isEmpty());
    EXPECT_GE(folder->width(), folder->sizeHint().width()) << describe(folder, folder->text());
    EXPECT_TRUE(wholeInWindow(folder)) << describe(folder, folder->text());
    for (RecordingSession::Track track : RecordingSession::allTracks) {
        TrackChip* chip = strip->chip(track);
        EXPECT_TRUE(wholeInWindow(chip)) << describe(chip, chip->fileName());
        EXPECT_GE(chip->width(), chip->sizeHint().width()) << describe(chip, chip->fileName());
        EXPECT_FALSE(shownRect(chip).intersects(shownRect(folder))) << describe(chip, chip->fileName());
    }
}
