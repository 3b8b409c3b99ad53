// The whole window with every pane mounted, and its pictures for a person to look at.
#include "EditorUiTestSupport.h"
#include "editor/ui/CaptionLinesPane.h"
#include "editor/ui/CaptionTextEditor.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorView.h"
#include "editor/ui/PlayerOverlayEditor.h"
#include "editor/ui/PlayerPane.h"
#include "editor/ui/TitlesPane.h"
#include "editor/ui/TranscriptPane.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

namespace qev {
namespace {

using test::EditorSessionTest;
using test::makeRecording;

// --- the whole window ----------------------------------------------------------------------

TEST_F(EditorSessionTest, WindowMountsEveryPaneAndThePictures) {
    EditProject project = test::knownProject();
    project.captionsEnabled = true;
    project.titles = {TitleClip("ТЕКСТ", 0, 3)};
    open(recording("2024-05-01_12-30-00", project));
    EditorView view(*session);
    view.resize(1400, 900);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_NE(qobject_cast<CaptionTextEditor*>(view.tabs()->findChild<CaptionTextEditor*>()), nullptr);
    PlayerOverlayEditor* overlay = view.player()->overlay();
    QApplication::processEvents();
    EXPECT_GT(overlay->videoRect().width(), 10);
    EXPECT_EQ(overlay->boxes().size(), 2u);
    // Only the chosen tab's pane shows; the tools fit their 300 px column.
    for (QWidget* pane : view.findChildren<QWidget*>()) {
        if (qobject_cast<CaptionTextEditor*>(pane) || qobject_cast<TitlesPane*>(pane) ||
            qobject_cast<CaptionLinesPane*>(pane)) {
            EXPECT_FALSE(pane->isVisible()) << pane->metaObject()->className();
        }
    }
    auto* tools = view.toolsColumn()->findChild<EditToolsPanel*>();
    ASSERT_NE(tools, nullptr);
    EXPECT_LE(tools->scrollArea()->widget()->minimumSizeHint().width(), 300);
    EXPECT_LE(tools->scrollArea()->widget()->width(), 300);
    test::saveArtefact(view, "editor-window-transcript.png");
    const char* files[] = {"editor-window-transcript.png", "editor-window-caption-text.png", "editor-window-titles.png",
                           "editor-window-caption-lines.png"};
    for (int tab : {1, 2, 3}) {
        view.tabs()->setTab(tab);
        test::saveArtefact(view, files[tab]);
    }
    auto* panel = view.toolsColumn()->findChild<EditToolsPanel*>();
    ASSERT_NE(panel, nullptr);
    for (int i = 1; i < 4; ++i) {
        panel->scrollArea()->verticalScrollBar()->setValue(i * 800);
        test::saveArtefact(*panel, (std::string("editor-tools-") + std::to_string(i) + ".png").c_str());
    }
}

// The whole window over 1,500 words "слово0" … "слово1499" with captions on, `pause` seconds
// after every fifth word.
class EditorWindowTest : public EditorSessionTest {
protected:
    void showOver(double pause) {
        EditProject project = test::knownProject(700);
        project.words.clear();
        for (int i = 0; i < 1500; ++i) {
            const double start = i * 0.4 + (i / 5) * pause;
            project.words.emplace_back("слово" + std::to_string(i), start, start + 0.3, 0.9);
        }
        project.captionsEnabled = true;
        open(recording("2024-05-01_12-30-00", project));
        view = std::make_unique<EditorView>(*session);
        view->resize(1400, 900);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override {
        view.reset();
        EditorSessionTest::TearDown();
    }
    std::unique_ptr<EditorView> view;
};

// Typing into the caption text with every pane mounted: no pane keeps the screens from before
// the change, so the session makes again only the screens around the typed word.
TEST_F(EditorWindowTest, TypingInTheCaptionTextMakesOnlyTheScreensAroundTheWordAgain) {
    ASSERT_NO_FATAL_FAILURE(showOver(0));
    EditorView& view = *this->view;
    view.tabs()->setTab(1);
    auto* editor = qobject_cast<CaptionTextEditor*>(view.tabs()->shownPane());
    ASSERT_NE(editor, nullptr);
    const std::size_t screens = session->sharedCaptionGroups()->size();
    ASSERT_GT(screens, 200u);

    QTextCursor cursor = editor->textArea()->document()->find(QStringLiteral("слово750"));
    ASSERT_FALSE(cursor.isNull());
    cursor.clearSelection();
    editor->textArea()->setTextCursor(cursor);
    editor->textArea()->setFocus();
    const std::uint64_t version = session->textVersion();
    test::typeText(editor->textArea(), QStringLiteral("ы"));
    ASSERT_TRUE(test::waitUntil([&] { return session->textVersion() != version; }));
    EXPECT_EQ(session->project().words[750].text, "слово750ы");
    EXPECT_LE(session->screensMade(), 4u);
    EXPECT_EQ(session->sharedCaptionGroups()->size(), screens);
}

// A cut and its undo with the transcript, the caption text or the caption list in view: no pane
// holds the screens from before the change, so the session makes again only the screens around
// the cut words, and the pane in view shows the screens as they are.
TEST_F(EditorWindowTest, ACutAndItsUndoMakeOnlyTheScreensAroundTheWordsAgain) {
    // A pause after every fifth word: the screens after the cut start where they did.
    ASSERT_NO_FATAL_FAILURE(showOver(1.0));
    EditorView& view = *this->view;
    const std::size_t screens = session->sharedCaptionGroups()->size();
    ASSERT_GT(screens, 200u);
    auto words = [](const CaptionGroup& group) {
        QStringList texts;
        for (const Word& word : group.words) texts << QString::fromStdString(word.text);
        return texts.join(u' ');
    };
    for (int tab : {0, 1, 3}) {
        view.tabs()->setTab(tab);
        QWidget* pane = view.tabs()->shownPane();
        auto* lines = qobject_cast<CaptionLinesPane*>(pane);
        if (lines) lines->showRow(150);
        auto expectShown = [&](const char* after) {
            if (auto* text = qobject_cast<CaptionTextEditor*>(pane)) {
                EXPECT_EQ(text->text(), QString::fromStdString(session->captionText())) << after;
            }
            if (!lines) return;
            const auto groups = session->sharedCaptionGroups();
            EXPECT_EQ(lines->screenCount(), groups->size()) << after;
            int shown = 0;
            for (const CaptionLineRow& row : lines->madeRows()) {
                if (row.screen == CaptionLineRow::none) continue;
                ++shown;
                EXPECT_EQ(row.text->text(), words((*groups)[row.screen])) << after << " row of " << row.screen;
            }
            EXPECT_GT(shown, 0) << after;
        };
        session->setSelection(WordRange{750, 752});
        session->deleteSelection();
        ASSERT_TRUE(session->isWordCut(751)) << tab;
        QApplication::processEvents();
        EXPECT_LE(session->screensMade(), 6u) << "the cut, tab " << tab;
        expectShown("the cut");
        session->undo();
        ASSERT_FALSE(session->isWordCut(751)) << tab;
        QApplication::processEvents();
        EXPECT_LE(session->screensMade(), 6u) << "the undo, tab " << tab;
        EXPECT_EQ(session->sharedCaptionGroups()->size(), screens);
        expectShown("the undo");
    }
}

}  // namespace
}  // namespace qev
