#include "PrompterTestSupport.h"
#include "support/SignalWait.h"

#include "StageView.h"
#include "teleprompter/PrompterSettingsSection.h"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QSignalSpy>
#include <QTest>

using namespace qev;
using namespace qev::test;
using namespace std::chrono_literals;

namespace {

// The stage toolbar and the teleprompter's settings in one active window, as in the studio.
struct KeysWindow {
    StoredPrompter p;
    QWidget window;
    StageToolbar* toolbar = new StageToolbar;
    PrompterSettingsSection* section = new PrompterSettingsSection(p.prompter);
    QWidget* elsewhere = new QWidget;  // a widget that takes focus and no keys

    KeysWindow() {
        auto* column = new QVBoxLayout(&window);
        column->addWidget(toolbar);
        column->addWidget(section);
        column->addWidget(elsewhere);
        elsewhere->setFocusPolicy(Qt::StrongFocus);
        window.resize(1100, 800);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        // The binding's part: the toolbar shows whether the teleprompter does.
        QObject::connect(&p.prompter, &Prompter::visibleChanged, toolbar,
                         [this] { toolbar->setPrompterVisible(p.prompter.visible()); });
    }
    void press(QWidget* focus, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        focus->setFocus();
        QTest::keyClick(focus, key, modifiers);
        // Shortcut clicks are animated: the click lands a moment after the key.
        pumpEvents(250ms);
    }
};

}  // namespace

TEST(PrompterKeys, SpaceTogglesPlayOnlyWhileShownAndNotInTheScript) {
    StillAnimations still;
    KeysWindow w;
    QSignalSpy runs(w.toolbar, &StageToolbar::prompterRunToggleRequested);

    // Hidden: Space does nothing.
    w.press(w.elsewhere, Qt::Key_Space);
    EXPECT_EQ(runs.count(), 0);

    // Shown: Space anywhere else toggles play.
    w.p.prompter.setVisible(true);
    w.press(w.elsewhere, Qt::Key_Space);
    EXPECT_TRUE(sawSignals(runs, 1)) << runs.count();

    // In the script editor Space is a space.
    PrompterScriptEditor* editor = w.section->scriptEditor();
    ASSERT_TRUE(editor->isVisible());
    w.press(editor, Qt::Key_Space);
    EXPECT_EQ(runs.count(), 1);
    EXPECT_EQ(w.p.prompter.settings().text, " ");

    // Focus away again, and Space plays again.
    w.press(w.elsewhere, Qt::Key_Space);
    EXPECT_TRUE(sawSignals(runs, 2)) << runs.count();
}

TEST(PrompterKeys, TypingInTheScriptNeverReachesTheToolbar) {
    StillAnimations still;
    KeysWindow w;
    w.p.prompter.setVisible(true);
    QSignalSpy toggles(w.toolbar, &StageToolbar::prompterToggleRequested);
    QSignalSpy runs(w.toolbar, &StageToolbar::prompterRunToggleRequested);
    QSignalSpy mini(w.toolbar, &StageToolbar::miniPreviewToggleRequested);
    QSignalSpy editorWindow(w.toolbar, &StageToolbar::editorRequested);
    QSignalSpy starts(w.toolbar, &StageToolbar::startRecordingRequested);
    QSignalSpy pauses(w.toolbar, &StageToolbar::pauseToggleRequested);

    PrompterScriptEditor* editor = w.section->scriptEditor();
    editor->setFocus();
    typeText(editor, QString("Тема: me t 1 R, P e."));
    const QString typed("Тема: me t 1 R, P e.");
    for (Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)})
        for (Qt::Key key : {Qt::Key_T, Qt::Key_M, Qt::Key_E, Qt::Key_R, Qt::Key_P, Qt::Key_Space, Qt::Key_1})
            w.press(editor, key, modifiers);
    w.press(editor, Qt::Key_Return);
    w.press(editor, Qt::Key_Backspace);
    const QString script = QString::fromStdString(w.p.prompter.settings().text);
    EXPECT_TRUE(script.startsWith(typed)) << script.toStdString();
    EXPECT_EQ(script.size(), typed.size() + 14) << script.toStdString();
    for (QSignalSpy* spy : {&toggles, &runs, &mini, &editorWindow, &starts, &pauses}) EXPECT_EQ(spy->count(), 0);

    // A command (not typing) still reaches the window: Ctrl+T hides the teleprompter.
    w.press(editor, Qt::Key_T, Qt::ControlModifier);
    EXPECT_TRUE(sawSignals(toggles, 1)) << toggles.count();
}
