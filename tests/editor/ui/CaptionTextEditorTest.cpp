// The caption track as text on a real edit session, its write-back on the test's clock.
#include "EditorUiTestSupport.h"
#include "editor/ui/CaptionTextEditor.h"

#include <QLabel>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace qev {
namespace {

using test::EditorSessionTest;
using test::makeRecording;

// --- caption text editor -------------------------------------------------------------------

class CaptionTextTest : public EditorSessionTest {
protected:
    std::shared_ptr<test::ManualScheduler> typing = std::make_shared<test::ManualScheduler>();
    void type(CaptionTextEditor& editor, const QString& text) {
        QTextCursor cursor = editor.textArea()->textCursor();
        cursor.movePosition(QTextCursor::End);
        editor.textArea()->setTextCursor(cursor);
        editor.textArea()->insertPlainText(text);
    }
    void replaceAll(CaptionTextEditor& editor, const QString& text) {
        editor.textArea()->selectAll();
        editor.textArea()->textCursor().removeSelectedText();
        if (!text.isEmpty()) editor.textArea()->insertPlainText(text);
    }
};

TEST(CaptionTextLines, CountsEveryLineThatIsNotEmpty) {
    EXPECT_EQ(captionLineCount(QString()), 0);
    EXPECT_EQ(captionLineCount(QStringLiteral("a b\n\nc\n  ")), 3);
}

TEST_F(CaptionTextTest, WritesOnceHalfASecondAfterTheLastKeystroke) {
    open(recording("r", test::knownProject()));
    CaptionTextEditor editor(*session, typing);
    editor.show();
    const QString start = QStringLiteral("Привет это запись для\nтеста монтажа слова идут одно за\nдругим");
    EXPECT_EQ(editor.text(), QString::fromStdString(session->captionText()));
    EXPECT_EQ(editor.counter()->text(), QStringLiteral("Строк: %1").arg(captionLineCount(editor.text())));

    int writes = 0;
    QObject::connect(session.get(), &EditSession::projectChanged, &editor, [&] { ++writes; });
    // A burst: each keystroke within 0.5 s of the last; one write, 0.5 s after the last.
    replaceAll(editor, QStringLiteral("Привет это запись для теста"));
    typing->advance(0.3);
    type(editor, QStringLiteral(" монтажа"));
    typing->advance(0.3);
    EXPECT_EQ(writes, 0);
    type(editor, QStringLiteral("\nслова идут одно за другим"));
    typing->advance(0.49);
    EXPECT_EQ(writes, 0);
    typing->advance(0.02);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(session->captionGroups().size(), 2u);
    EXPECT_EQ(session->captionGroups()[0].words.size(), 6u);
    EXPECT_EQ(editor.counter()->text(), QStringLiteral("Строк: 2"));

    // A bar glued to a word: a row break after it; the area then shows the project's " |".
    replaceAll(editor, QStringLiteral("Привет это| запись для теста монтажа\nслова идут одно за другим"));
    typing->advance(0.5);
    EXPECT_TRUE(session->project().captionLineBreaks.contains(session->project().words[1].id));
    EXPECT_EQ(editor.text(), QString::fromStdString(session->captionText()));
    EXPECT_TRUE(editor.text().startsWith(QStringLiteral("Привет это | запись")));
    // A bar before every word is ignored; deleting everything writes nothing.
    const auto before = session->project();
    replaceAll(editor, QString());
    typing->advance(1);
    EXPECT_EQ(session->project(), before);
    EXPECT_EQ(editor.counter()->text(), QStringLiteral("Строк: 0"));
    (void)start;
}

TEST_F(CaptionTextTest, TextFromTheProjectCancelsAPendingWrite) {
    open(recording("r", test::knownProject()));
    CaptionTextEditor editor(*session, typing);
    editor.show();
    // Typed, then "Убрать паузы" arrives before the write: the newer text wins, nothing stale
    // is written afterwards.
    replaceAll(editor, QStringLiteral("Привет это запись для\nтеста монтажа"));
    EXPECT_TRUE(editor.hasPendingWrite());
    session->setSelection(WordRange{0, 0});
    session->deleteSelection();
    EXPECT_FALSE(editor.hasPendingWrite());
    const QString fromProject = QString::fromStdString(session->captionText());
    EXPECT_EQ(editor.text(), fromProject);
    EXPECT_FALSE(fromProject.startsWith(QStringLiteral("Привет")));
    typing->advance(1);
    EXPECT_EQ(session->project().words.size(), 11u);
    EXPECT_EQ(QString::fromStdString(session->captionText()), fromProject);

    // An echo of the view's own write does not touch the area.
    type(editor, QStringLiteral(" ещё"));
    typing->advance(0.5);
    EXPECT_TRUE(editor.text().endsWith(QStringLiteral("ещё")));
}

// A hidden editor leaves its text as it was while the project changes (laying out a long
// transcript's text for nobody would hold the window) and shows the project's when it is shown;
// a write still pending is cancelled by newer words all the same.
TEST_F(CaptionTextTest, AHiddenEditorCatchesUpWhenShown) {
    open(recording("r", test::knownProject()));
    CaptionTextEditor editor(*session, typing);
    editor.show();
    const QString before = editor.text();
    EXPECT_EQ(before, QString::fromStdString(session->captionText()));
    editor.hide();
    session->setSelection(WordRange{0, 0});
    session->deleteSelection();
    const QString fromProject = QString::fromStdString(session->captionText());
    ASSERT_NE(fromProject, before);
    EXPECT_EQ(editor.text(), before);
    editor.show();
    EXPECT_EQ(editor.text(), fromProject);

    // Typed, hidden, then newer words: the typed text is not written afterwards.
    replaceAll(editor, QStringLiteral("Привет это запись для\nтеста монтажа"));
    EXPECT_TRUE(editor.hasPendingWrite());
    editor.hide();
    session->undo();
    EXPECT_FALSE(editor.hasPendingWrite());
    typing->advance(1);
    EXPECT_EQ(session->project().words.size(), 11u);
}

TEST_F(CaptionTextTest, APendingWriteStaysWithItsRecording) {
    EditProject other = test::knownProject();
    other.words = test::makeWords({{"другая", 0.1, 0.5}, {"запись", 0.6, 1.0}});
    const auto first = recording("a", test::knownProject()), second = recording("b", other);
    open(first);
    CaptionTextEditor editor(*session, typing);
    editor.show();
    replaceAll(editor, QStringLiteral("совсем другой текст"));
    open(second);
    EXPECT_FALSE(editor.hasPendingWrite());
    EXPECT_EQ(editor.text(), QStringLiteral("другая запись"));
    typing->advance(1);
    EXPECT_EQ(stored(second).words, other.words);
    const auto kept = stored(first).words;
    ASSERT_EQ(kept.size(), test::knownWords().size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].text, test::knownWords()[i].text);
}

}  // namespace
}  // namespace qev
