/*
 * Tests for the record pill, the record control and the stage toolbar, all driven only through
 * their public setters and then checked by label text, size hints, visibility, tooltips or grabbed
 * pixels. The toolbar only emits requests, so the tests play its owner and feed the resulting
 * state back with setRecordingState, setPrompterVisible and the like before checking the next
 * reaction. Shortcut and popover tests need a shown window, because keys and clicks go through
 * real window events and some steps wait for event pumping.
 */
#include "AppTestSupport.h"

#include "StageView.h"
#include "RecordControl.h"

#include "support/SignalWait.h"
#include "support/TestSupport.h"

#include <QBoxLayout>
#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace qev;
using namespace qev::test;

// Each case traces state and elapsed seconds to a label: 3661.7 s is 1 h 1 min 1.7 s and shows
// 01:01:01, and 59.9 shows 00:00:59, so fractions are dropped, not rounded. When idle, the paused
// flag and elapsed time have no effect on the label or the ring.
TEST(RecordPillTest, TextsAndLookPerState) {
    NoAnimations still;
    struct Case {
        bool recording, paused;
        double elapsed;
        const char* text;
        bool ring;
    } cases[] = {
        {false, false, 12, "Записывать", false},
        {false, true, 12, "Записывать", false},
        {true, false, 3661.7, "Стоп · 01:01:01", true},
        {true, true, 59.9, "Пауза · 00:00:59", true},
    };
    for (const Case& c : cases) {
        // A fresh black backdrop per case keeps pixels from the previous case out of the grab and
        // gives a known colour to composite the translucent fill over.
        BlackBackdrop back;
        RecordPill pill(&back);
        pill.setRecordingState(c.recording, c.paused);
        pill.setElapsed(c.elapsed);
        EXPECT_EQ(pill.labelText(), QString::fromUtf8(c.text));
        EXPECT_EQ(pill.ringPhase().has_value(), c.ring) << c.text;
        EXPECT_EQ(pill.sizeHint().height(), 34);
        // The backdrop is sized to the pill so the grab covers just the capsule; the probed point
        // (6, 17) sits at half of the fixed 34 px height.
        pill.resize(pill.sizeHint());
        back.resize(pill.size());
        // The capsule's middle, left of the dot: red at 90 % while recording, else white 10 %.
        const QColor fill = grabImage(back).pixelColor(6, 17);
        const QColor expected = c.recording ? Theme::withOpacity(Theme::record(), 0.9) : Theme::white(0.1);
        // The expected colour is composited over black because both fills are partly transparent;
        // each channel may differ by up to 3.
        EXPECT_TRUE(near(fill, composite(expected, Qt::black), 3)) << c.text;
    }
}

// Elapsed times of 1, 11, 111 and 3599 s change different digit positions of the clock; the width
// must equal that at 0, so every digit is laid out at the same width.
TEST(RecordPillTest, DigitsKeepTheirWidth) {
    RecordPill pill;
    pill.setRecordingState(true, false);
    pill.setElapsed(0);
    const int width = pill.sizeHint().width();
    for (double t : {1.0, 11.0, 111.0, 3599.0}) {
        pill.setElapsed(t);
        EXPECT_EQ(pill.sizeHint().width(), width) << t;
    }
}

// Runs only when QEV_TEST_ARTEFACTS names a folder to write the picture into. The pills are
// parented into the sheet by the layout, which then deletes them.
TEST(RecordPillTest, ScreenshotOfEveryState) {
    NoAnimations still;
    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (!dir) GTEST_SKIP() << "QEV_TEST_ARTEFACTS not set; no picture written";
    Sheet sheet(Theme::panel());
    auto* row = new QHBoxLayout(&sheet);
    auto* idle = new RecordPill;
    auto* recording = new RecordPill;
    recording->setRecordingState(true, false);
    recording->setElapsed(3725);
    auto* paused = new RecordPill;
    paused->setRecordingState(true, true);
    paused->setElapsed(59.9);
    row->addWidget(idle);
    row->addWidget(recording);
    row->addWidget(paused);
    row->addStretch(1);
    sheet.resize(520, 60);
    saveScreenshot(sheet, dir, "record-pills.png");
}

// Idle click starts; the clicks while recording and while paused both stop, so a paused click
// never resumes: 1 start, 2 stops.
TEST(RecordControlTest, ClickStartsOrStopsAndNeverPauses) {
    RecordControl control;
    QSignalSpy starts(&control, &RecordControl::startRecordingRequested);
    QSignalSpy stops(&control, &RecordControl::stopRecordingRequested);
    control.pill()->click();
    control.setRecordingState(true, false);
    control.pill()->click();
    control.setRecordingState(true, true);
    control.pill()->click();
    EXPECT_EQ(starts.count(), 1);
    EXPECT_EQ(stops.count(), 2);
}

namespace {

// A shown, active toolbar that receives keys as a window would.
struct ToolbarWindow {
    QWidget window;
    // Owned by the window and declared after it, so the window exists when the toolbar is built.
    StageToolbar* toolbar = new StageToolbar(&window);
    ToolbarWindow() {
        window.resize(1100, 80);
        toolbar->setGeometry(0, 0, 1100, 60);
        window.show();
        window.activateWindow();
        // Shortcuts only reach an active window; without this the key presses below would go
        // nowhere.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        // Ctrl is the default modifier; Space is pressed with none.
        QTest::keyClick(&window, Qt::Key(key), modifiers);
        // Shortcut clicks are animated: the click lands a moment after the key.
        pumpEvents(std::chrono::milliseconds(250));
    }
};

}  // namespace

TEST(StageToolbarTest, ShortcutsActOnlyWhileTheirControlExists) {
    NoAnimations still;
    ToolbarWindow w;
    StageToolbar& bar = *w.toolbar;
    QSignalSpy starts(&bar, &StageToolbar::startRecordingRequested);
    QSignalSpy stops(&bar, &StageToolbar::stopRecordingRequested);
    QSignalSpy pauses(&bar, &StageToolbar::pauseToggleRequested);
    QSignalSpy prompter(&bar, &StageToolbar::prompterToggleRequested);
    QSignalSpy runs(&bar, &StageToolbar::prompterRunToggleRequested);
    QSignalSpy mini(&bar, &StageToolbar::miniPreviewToggleRequested);
    QSignalSpy editor(&bar, &StageToolbar::editorRequested);

    // Idle: no pause button, no Space.
    EXPECT_FALSE(bar.pauseButton()->isVisible());
    // Neither Ctrl+P nor Space may emit anything while idle, since no pause button is shown and
    // the prompter is hidden.
    w.press(Qt::Key_P);
    w.press(Qt::Key_Space, Qt::NoModifier);
    EXPECT_EQ(pauses.count(), 0);
    EXPECT_EQ(runs.count(), 0);

    w.press(Qt::Key_R);
    EXPECT_TRUE(sawSignals(starts, 1));
    // The toolbar does not change its own state on Ctrl+R; the test sets it, as the owner of the
    // signals would.
    bar.setRecordingState(true, false);
    EXPECT_TRUE(bar.pauseButton()->isVisible());
    EXPECT_EQ(bar.pauseButton()->toolTip(), QString("Пауза (Ctrl+P)"));
    w.press(Qt::Key_P);
    EXPECT_TRUE(sawSignals(pauses, 1));
    bar.setRecordingState(true, true);
    EXPECT_EQ(bar.pauseButton()->toolTip(), QString("Продолжить (Ctrl+P)"));
    // Elapsed was never set, so the paused label shows zero time.
    EXPECT_EQ(bar.recordControl()->pill()->labelText(), QString("Пауза · 00:00:00"));
    // Ctrl+R while paused requests a stop, and no second start.
    w.press(Qt::Key_R);
    EXPECT_TRUE(sawSignals(stops, 1));
    EXPECT_EQ(starts.count(), 1);
    bar.setRecordingState(false, false);
    // Back to idle, Ctrl+P is ignored again: the pause count stays 1.
    w.press(Qt::Key_P);
    EXPECT_EQ(pauses.count(), 1);

    w.press(Qt::Key_T);
    EXPECT_TRUE(sawSignals(prompter, 1));
    bar.setPrompterVisible(true);
    EXPECT_TRUE(bar.prompterButton()->isActive());
    w.press(Qt::Key_Space, Qt::NoModifier);
    EXPECT_TRUE(sawSignals(runs, 1));
    bar.setPrompterVisible(false);
    // Space drives the prompter only while it is visible.
    w.press(Qt::Key_Space, Qt::NoModifier);
    EXPECT_EQ(runs.count(), 1);

    w.press(Qt::Key_M);
    EXPECT_TRUE(sawSignals(mini, 1));
    w.press(Qt::Key_E);
    EXPECT_TRUE(sawSignals(editor, 1));
}

TEST(StageToolbarTest, TitlesHelpAndHighlights) {
    StageToolbar bar;
    // Host and guest both highlight the call button; only the guest changes its title.
    const std::tuple<CallState::Role, const char*, bool> roles[] = {{CallState::Role::none, "Трансляция", false},
                                                                    {CallState::Role::host, "Трансляция", true},
                                                                    {CallState::Role::guest, "В эфире", true}};
    for (const auto& [role, title, active] : roles) {
        bar.setCallRole(role);
        EXPECT_EQ(bar.callButton()->title(), QString::fromUtf8(title));
        EXPECT_EQ(bar.callButton()->isActive(), active);
    }
    EXPECT_EQ(bar.prompterButton()->toolTip(), QString("Текст над видео (Ctrl+T); пробел — пуск/пауза"));
    EXPECT_EQ(bar.miniButton()->toolTip(),
              QString("Плавающее превью в углу экрана, когда ты в другом приложении (Ctrl+M)."));
    EXPECT_EQ(bar.editorButton()->toolTip(), QString("Правка по тексту, автоочистка, экспорт (Ctrl+E)"));
    EXPECT_EQ(bar.callButton()->toolTip(), QString("Собрать гостей у себя или подключиться к чужому эфиру"));
    EXPECT_TRUE(bar.recordingsButton()->toolTip().isEmpty());
    EXPECT_EQ(bar.recordingsButton()->title(), QString("Записи"));
    bar.setMiniPreviewEnabled(true);
    EXPECT_TRUE(bar.miniButton()->isActive());

    const std::pair<SceneKind, const char*> scenes[] = {
        {SceneKind::camera, "Камера"}, {SceneKind::screen, "Экран"},   {SceneKind::pip, "Экран + аватар"},
        {SceneKind::split, "Рядом"},   {SceneKind::grid, "Участники"}, {SceneKind::callStage, "Экран + участники"}};
    // The digits keep their width, so the line does not jiggle when the size changes.
    bar.setScene(SceneKind::camera);
    // 1111 and 8888 use the narrowest and widest digit shapes of a proportional font, and the
    // label's width must not change between them.
    bar.setProgramSize(QSizeF(1111, 1111));
    const int narrowDigits = bar.detailLabel()->sizeHint().width();
    bar.setProgramSize(QSizeF(8888, 8888));
    EXPECT_EQ(bar.detailLabel()->sizeHint().width(), narrowDigits);
    // 1279.6 × 720.4 shows as 1279 × 720, so the program size is truncated.
    bar.setProgramSize(QSizeF(1279.6, 720.4));
    for (const auto& [scene, label] : scenes) {
        bar.setScene(scene);
        EXPECT_EQ(bar.detailLabel()->text(), QString::fromUtf8(label) + QString(" · 1279 × 720"));
    }
}

TEST(StageToolbarTest, CallPopoverOpensAndClosesWithTheButton) {
    // Clicks go through the window, as the user's do, so the popup's own handling of a press
    // outside it takes part.
    QWidget window;
    auto* bar = new StageToolbar(&window);
    window.setGeometry(40, 400, 700, 60);
    bar->setGeometry(0, 0, 700, 60);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ToolbarButton* call = bar->callButton();
    Popover* popover = bar->broadcastPopover();
    // Press and release a moment apart, as a hand does: what the press sets off in between
    // has happened by the release.
    const auto clickAt = [&](QPoint at) {
        // Pressing through the window handle lets the popup see a press outside it, as with a real
        // mouse.
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, at);
        pumpEvents(std::chrono::milliseconds(50));
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, at);
        pumpEvents(std::chrono::milliseconds(50));
    };
    const QPoint onCall = call->mapTo(&window, call->rect().center());

    clickAt(onCall);
    ASSERT_TRUE(popover->isVisible());
    EXPECT_TRUE(bar->broadcastShown());
    // Above the button, its arrow's tip on the middle of the button's top edge.
    EXPECT_EQ(popover->mapToGlobal(popover->arrowTip()), call->mapToGlobal(QPoint(call->width() / 2, 0)));

    // The button closes what it opened, and it stays closed.
    clickAt(onCall);
    EXPECT_FALSE(popover->isVisible());
    EXPECT_FALSE(bar->broadcastShown());
    clickAt(onCall);
    EXPECT_TRUE(popover->isVisible());
    // A click elsewhere closes it as well.
    clickAt(QPoint(5, 30));
    EXPECT_FALSE(popover->isVisible());
    EXPECT_FALSE(bar->broadcastShown());
}

TEST(StageToolbarTest, NarrowToolbarKeepsEveryControlInReach) {
    QWidget window;
    auto* bar = new StageToolbar(&window);
    window.resize(1200, 60);
    window.show();
    bar->setRecordingState(true, false);  // the widest state: the pause button shows too
    ToolbarButton* buttons[] = {bar->prompterButton(), bar->callButton(), bar->miniButton(), bar->editorButton(),
                                bar->recordingsButton()};
    // 530 px: the stage's toolbar at the smallest window. Titles go from the right first.
    const std::pair<int, bool> cases[] = {{1200, false}, {700, true}, {530, true}};
    for (const auto& [width, someCompact] : cases) {
        bar->setGeometry(0, 0, width, 40);
        pumpEvents(std::chrono::milliseconds(50));
        int compact = 0;
        for (int i = 0; i < 5; ++i) {
            compact += buttons[i]->isCompact();
            // Compact ones are the rightmost.
            if (i > 0 && buttons[i - 1]->isCompact()) {
                EXPECT_TRUE(buttons[i]->isCompact()) << width << " " << i;
            }
        }
        EXPECT_EQ(compact > 0, someCompact) << width;
        const QRect last(bar->recordingsButton()->mapTo(bar, QPoint(0, 0)), bar->recordingsButton()->size());
        // The rightmost button must end inside the toolbar's width.
        EXPECT_LE(last.right(), width) << width;
        // The title gives way, but at least 8 px (and the row's spacing on both sides) stay
        // between it and the record control.
        QWidget* title = bar->titleLabel()->parentWidget();
        // 6 + 8 + 6 = 20 px: the row's spacing on each side plus the 8 px minimum gap between the
        // title's container and the record control.
        EXPECT_GE(bar->recordControl()->x() - (title->x() + title->width()), 6 + 8 + 6) << width;
    }
}
