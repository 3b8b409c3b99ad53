// The main window at its own default size (1600 x 900) around a real studio: after a
// recording, with a guest knocking, every text the window names is shown whole: the stage
// title and its format line, the toolbar's titles, the scene cards' titles and descriptions,
// the knock card, the track chips and the last recording's folder.

#include "StudioWindowTest.h"

#include "ContentView.h"
#include "PreviewCard.h"
#include "StageView.h"
#include "TrackStrip.h"
#include "call/transport/Invite.h"
#include "call/transport/RelayEndpoint.h"
#include "panels/call/BroadcastPanel.h"
#include "panels/call/WaitingBanner.h"
#include "panels/scenes/ScenesPanel.h"
#include "panels/scenes/TemplateGrid.h"
#include "ui/kit/BannerButton.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/KitTestSupport.h"
#include "ui/kit/Popover.h"
#include "ui/kit/ToolbarButton.h"
#include "ui/kit/WholeText.h"
#include "ui/kit/WrappedLabel.h"

#include <QDir>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStyle>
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
    // Every text line under `root` that shows at all shows whole: a one-line label as wide as
    // its text, a wrapping one as high as its lines, a field as wide as its text (or, empty, its
    // placeholder). Returns how many were checked.
    int expectTextsWhole(QWidget* root, QWidget* frame) {
        int checked = 0;
        for (QLabel* label : root->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(frame) || label->text().isEmpty()) continue;
            ++checked;
            const int width = label->contentsRect().width();
            const QString what = label->text() + QStringLiteral(" (") + QString::number(label->width()) +
                                 QLatin1Char('x') + QString::number(label->height()) + QLatin1Char(')');
            if (label->wordWrap())
                EXPECT_LE(label->heightForWidth(width), label->height()) << what.toStdString();
            else
                EXPECT_LE(std::ceil(QFontMetricsF(label->font()).horizontalAdvance(label->text())), width)
                    << what.toStdString();
        }
        for (QLineEdit* field : root->findChildren<QLineEdit*>()) {
            if (!field->isVisibleTo(frame)) continue;
            const QString text = field->text().isEmpty() ? field->placeholderText() : field->text();
            if (text.isEmpty()) continue;
            ++checked;
            // The field's frame and Qt's own margin of 2 on each side.
            const int frameWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, field);
            const QMargins margins = field->textMargins();
            const int room = field->width() - 2 * frameWidth - 4 - margins.left() - margins.right();
            EXPECT_LE(std::ceil(QFontMetricsF(field->font()).horizontalAdvance(text)), room)
                << text.toStdString() << " in " << field->width();
        }
        return checked;
    }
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

// The call panel at the default size, in each of its states with its longest texts: the idle
// view with the relay server's address, the guest's status while it retries, the host view
// with the relay's link; and the question about a link from outside, title included.
TEST_F(StudioAtDefaultSize, TheCallPanelAndTheJoinQuestionShowTheirTextsWhole) {
    openWindow(syntheticStudio(true, true));
    ASSERT_EQ(window->size(), QSize(1600, 900));
    StageToolbar* toolbar = stage()->toolbar();
    toolbar->callButton()->click();
    Popover* popover = toolbar->broadcastPopover();
    ASSERT_TRUE(popover->isVisible());
    auto* panel = qobject_cast<BroadcastPanel*>(popover->content());
    ASSERT_TRUE(panel);
    const auto picture = [&](const char* file) {
        if (const char* dir = std::getenv("QEV_TEST_ARTEFACTS")) {
            ASSERT_TRUE(QDir().mkpath(dir));
            ASSERT_TRUE(grabImage(*popover).save(QDir(dir).filePath(file)));
        }
    };

    // Idle, through the relay, whose address shows as the field's placeholder.
    CallState& call = studio().call();
    call.setUseRelay(true);
    call.setRelayAddress("");
    pumpEvents(100ms);
    picture("call-panel-idle.png");
    {
        SCOPED_TRACE("idle");
        EXPECT_EQ(panel->serverField()->placeholderText(), QString::fromStdString(CallState::defaultRelayAddress()));
        EXPECT_GE(expectTextsWhole(panel->idleView(), popover), 8);
    }

    // A guest whose host does not answer: it says when it tries again.
    call.setUseRelay(false);
    studio().join(Invite{"127.0.0.1", 9, "ABCDEFGHJKLM", false});
    ASSERT_TRUE(waitUntil([&] { return call.status().find("повтор через") != std::string::npos; }, 30s))
        << call.status();
    pumpEvents(100ms);
    picture("call-panel-guest.png");
    {
        SCOPED_TRACE("guest");
        EXPECT_TRUE(panel->statusLabel()->isVisibleTo(popover));
        EXPECT_GE(expectTextsWhole(panel->joinedView(), popover), 3);
    }
    studio().endCall();

    // Hosting: the view shows the relay's link, the longest one it has.
    call.setPort(0);
    studio().startHosting();
    ASSERT_EQ(call.role(), CallState::Role::host);
    ASSERT_TRUE(waitUntil([&] { return panel->hostView()->isVisibleTo(popover); }));
    const std::optional<RelayEndpoint> relay = RelayEndpoint::parse(CallState::defaultRelayAddress());
    ASSERT_TRUE(relay);
    const std::optional<std::string> relayLink = Invite{relay->host, relay->port, "ABCDEFGHJKLM", true}.url();
    ASSERT_TRUE(relayLink);
    panel->hostView()->setRelayMode(true);
    panel->hostView()->setRelayStatus(QStringLiteral("Сервер на связи"), true);
    panel->hostView()->setInvites(QString::fromStdString(*relayLink),
                                  QStringLiteral("qev://192.168.100.200/ABCDEFGHJKLM"), 8443);
    pumpEvents(100ms);
    picture("call-panel-host.png");
    {
        SCOPED_TRACE("host");
        EXPECT_GE(expectTextsWhole(panel->hostView(), popover), 6);
    }
    studio().endCall();
    toolbar->setBroadcastShown(false);

    // The question about a link from outside: its texts, and a title bar's room for its title.
    app->openFromOutside(QString::fromStdString(*relayLink));
    QMessageBox* question = app->joinConfirmation();
    ASSERT_TRUE(question);
    ASSERT_TRUE(waitUntil([&] { return question->isVisible(); }));
    pumpEvents(100ms);
    {
        SCOPED_TRACE("join question");
        EXPECT_GE(expectTextsWhole(question, question), 2);
        QFont titleFont = question->font();
        titleFont.setBold(true);
        EXPECT_GE(question->width(), QFontMetrics(titleFont).horizontalAdvance(question->windowTitle()) +
                                         QevVideoRecorderApp::kTitleBarRoom);
        for (QAbstractButton* button : question->buttons())
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
    }
    question->reject();
}
