// The caption track as text on a real edit session, its write-back on the test's clock.
#include "EditorUiTestSupport.h"
#include "editor/ui/CaptionTextEditor.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTest>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>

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
    // A burst shorter than the ceiling: each keystroke within 0.5 s of the last; one write,
    // 0.5 s after the last.
    replaceAll(editor, QStringLiteral("Привет это запись для теста"));
    typing->advance(0.2);
    type(editor, QStringLiteral(" монтажа"));
    typing->advance(0.2);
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

TEST_F(CaptionTextTest, TypingTheShownTextBackWritesNothing) {
    // A letter typed and deleted again within the pause: the text is the project's again, and
    // the write of the letter never comes.
    open(recording("r", test::knownProject()));
    CaptionTextEditor editor(*session, typing);
    editor.show();
    const EditProject before = session->project();
    QPlainTextEdit* area = editor.textArea();
    area->moveCursor(QTextCursor::End);
    QTest::keyClick(area, Qt::Key_Y);
    typing->advance(0.3);
    QTest::keyClick(area, Qt::Key_Backspace);
    EXPECT_FALSE(editor.hasPendingWrite());
    typing->advance(1);
    EXPECT_EQ(session->project(), before);
    EXPECT_EQ(editor.text(), QString::fromStdString(session->captionText()));
}

// Steady typing with never a pause of half a second, a letter every 0.1 s on one clock driven by
// hand for the text write and the session: each letter is in the project within the text write's
// ceiling and on disk within the autosave's ceiling after that.
TEST_F(CaptionTextTest, SteadyTypingReachesTheProjectAndTheDiskWithinTheCeilings) {
    const auto folder = recording("r", test::knownProject());
    open(folder);
    scheduler->advance(1);
    session->waitForSaves();
    CaptionTextEditor editor(*session, scheduler);
    editor.show();
    QTextCursor end = editor.textArea()->textCursor();
    end.movePosition(QTextCursor::End);
    editor.textArea()->setTextCursor(end);
    const std::size_t wordBytes = session->project().words.back().text.size();
    // The letters of the last word typed so far ("а" is two bytes).
    const auto typed = [&](const EditProject& project) {
        return int(project.words.back().text.size() - wordBytes) / 2;
    };
    std::vector<double> typedAt;
    double now = 0;
    for (int letter = 1; letter <= 50; ++letter) {
        test::typeText(editor.textArea(), QStringLiteral("а"));
        typedAt.push_back(now);
        scheduler->advance(0.1);
        now += 0.1;
        // A write handed over is waited for with the clock standing still.
        if (session->isSaving()) session->waitForSaves();
        const int inProject = typed(session->project());
        const auto stored = EditProject::load(folder);
        ASSERT_TRUE(stored);
        const int onDisk = typed(*stored);
        ASSERT_LE(onDisk, inProject);
        if (inProject < letter) {
            EXPECT_LE(now - typedAt[std::size_t(inProject)], CaptionTextEditor::writeCeiling + 1e-6) << letter;
        }
        if (onDisk < letter) {
            EXPECT_LE(now - typedAt[std::size_t(onDisk)],
                      CaptionTextEditor::writeCeiling + EditSession::autosaveCeiling + 1e-6)
                << letter;
        }
    }
    EXPECT_GT(typed(session->project()), 40);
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

// A transcript of 2,000 words with cuts, keywords, forced screen ends, joins and row breaks.
EditProject markedProject() {
    EditProject project;
    const char* vocabulary[] = {"и", "это", "запись", "для", "теста", "монтажа", "слова", "идут"};
    double t = 0.1;
    for (int i = 0; i < 2000; ++i) {
        project.words.emplace_back(vocabulary[(i * 5 + i / 7) % 8], t, t + 0.3, 0.5 + 0.0002 * i);
        t += 0.36 + (i % 13 == 12 ? 0.9 : 0);
        const QUuid id = project.words.back().id;
        if (i % 31 == 3) project.emphasized.insert(id);
        if (i % 23 == 5) project.captionBreaks.insert(id);
        if (i % 29 == 7) project.captionJoins.insert(id);
        if (i % 37 == 2) project.captionLineBreaks.insert(id);
        if (i % 101 == 50) project.cuts.emplace_back(t - 0.5, t - 0.1, Cut::Reason::manual);
    }
    project.duration = t + 1;
    return project;
}

void expectSameWordsAndMarks(const EditProject& now, const EditProject& before) {
    ASSERT_EQ(now.words.size(), before.words.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < now.words.size(); ++i) differing += now.words[i] == before.words[i] ? 0 : 1;
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(now.emphasized, before.emphasized);
    EXPECT_EQ(now.captionBreaks, before.captionBreaks);
    EXPECT_EQ(now.captionJoins, before.captionJoins);
    EXPECT_EQ(now.captionLineBreaks, before.captionLineBreaks);
    EXPECT_EQ(now.cuts, before.cuts);
}

TEST_F(CaptionTextTest, UndoInTheTextTakesBackACaptionChangeWordForWord) {
    // The slip: everything selected and one letter typed. Ctrl+Z in the text brings back every
    // word with its identity, times and confidence and every mark, as stored; Ctrl+Shift+Z
    // makes the change again.
    const auto folder = recording("r", markedProject());
    open(folder);
    const EditProject before = session->project();
    CaptionTextEditor editor(*session, typing);
    editor.show();
    const QString shown = editor.text();
    QPlainTextEdit* area = editor.textArea();
    area->setFocus();
    area->selectAll();
    QTest::keyClick(area, Qt::Key_X);
    typing->advance(0.5);
    ASSERT_EQ(session->project().words.size(),
              1u + std::size_t(std::count_if(before.words.begin(), before.words.end(),
                                             [&](const Word& w) { return before.isCut(w.midpoint()); })));
    const EditProject slipped = session->project();

    QTest::keyClick(area, Qt::Key_Z, Qt::ControlModifier);
    expectSameWordsAndMarks(session->project(), before);
    expectSameWordsAndMarks(stored(folder), before);
    EXPECT_EQ(editor.text(), shown);

    QTest::keyClick(area, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    expectSameWordsAndMarks(session->project(), slipped);
    EXPECT_EQ(editor.text(), QStringLiteral("x"));

    // Typed and undone before the write: the typing is written, then taken back.
    session->undo();
    ASSERT_EQ(editor.text(), shown);
    area->moveCursor(QTextCursor::End);
    QTest::keyClick(area, Qt::Key_Y);
    EXPECT_TRUE(editor.hasPendingWrite());
    QTest::keyClick(area, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(editor.hasPendingWrite());
    typing->advance(1);
    expectSameWordsAndMarks(session->project(), before);
    EXPECT_EQ(editor.text(), shown);
}

// Selects [from, to) of the area's text and deletes it with the Delete key.
void deleteText(QPlainTextEdit* area, int from, int to) {
    QTextCursor cursor = area->textCursor();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    area->setTextCursor(cursor);
    QTest::keyClick(area, Qt::Key_Delete);
}

TEST_F(CaptionTextTest, RemovingAPassageBesideAnEqualWordKeepsTheWordThatStayed) {
    // "we start the plan is simple the end", one screen a word: "the plan is simple" deleted with
    // the line end after it or with the one before it leaves the same text, which alone cannot
    // tell which "the" went. The view tells the session where the user deleted: the "the" at
    // 60 s stays with its time and identity.
    EditProject project = test::knownProject();
    project.words = test::makeWords(test::planWords());
    project.cuts.clear();
    const struct {
        const char* name;
        int from, to;
    } cases[] = {
        {"with the line end after it", 9, 28},
        {"with the line end before it", 8, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = recording(c.name[10] == 'a' ? "after" : "before", project);
        open(folder);
        CaptionTextEditor editor(*session, typing);
        editor.show();
        ASSERT_EQ(editor.text(), QStringLiteral("we\nstart\nthe\nplan\nis\nsimple\nthe\nend"));
        deleteText(editor.textArea(), c.from, c.to);
        ASSERT_EQ(editor.text(), QStringLiteral("we\nstart\nthe\nend"));
        typing->advance(0.5);
        const std::vector<Word> expected{project.words[0], project.words[1], project.words[6], project.words[7]};
        EXPECT_EQ(session->project().words, expected);
        EXPECT_EQ(stored(folder).words, expected);
    }
}

TEST_F(CaptionTextTest, RandomMultiSpotEditsMoveNoUntouchedWord) {
    // A two-hour transcript of everyday speech edited in the view at several places at once:
    // passages removed that begin with the word after them or end with the word before them
    // (either line or word end taken along), words retyped, lines broken and words typed in.
    // Every word no edit reached keeps its identity and its times.
    EditProject project = test::knownProject();
    project.words = test::spokenTranscript(20000, 3000, 65);
    project.cuts.clear();
    project.duration = project.words.back().end + 1;
    open(recording("r", project));
    CaptionTextEditor editor(*session, typing);
    editor.show();
    QPlainTextEdit* area = editor.textArea();
    std::mt19937 random(65);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const QString text = editor.text();
        const std::vector<Word> words = session->project().words;
        // The words' places in the text: one token a word, in order.
        std::vector<std::pair<int, int>> places;
        for (int at = 0; at < text.size();) {
            while (at < text.size() && text[at].isSpace()) ++at;
            const int start = at;
            while (at < text.size() && !text[at].isSpace()) ++at;
            if (at > start) places.emplace_back(start, at);
        }
        ASSERT_EQ(places.size(), words.size());
        // Spots apart from each other: [first, last) of the words removed or retyped, or a line
        // break or words typed after the word `first`.
        enum class Kind { removed, retyped, lineBreak, typed };
        struct Spot {
            std::size_t first, last;
            Kind kind;
        };
        std::vector<Spot> spots;
        std::vector<bool> taken(words.size(), false), reached(words.size(), false);
        for (int tries = 0; spots.size() < 2 + random() % 3 && tries < 100; ++tries) {
            const std::size_t at = 2 + random() % (words.size() - 50);
            const Kind kind = std::array{Kind::removed, Kind::removed,   Kind::removed,
                                         Kind::retyped, Kind::lineBreak, Kind::typed}[random() % 6];
            Spot spot{at, at + 1, kind};
            if (kind == Kind::removed) {
                const bool beginsWithTheNext = random() % 2 == 0;
                std::size_t other = at + 1;
                while (other < at + 40 && words[other].text != words[at].text) ++other;
                if (other == at + 40) continue;
                // [at, other) begins with the word after it; (at, other] ends with the one before.
                spot = beginsWithTheNext ? Spot{at, other, kind} : Spot{at + 1, other + 1, kind};
            }
            if (std::any_of(taken.begin() + long(spot.first - 1), taken.begin() + long(spot.last + 1),
                            [](bool t) { return t; }))
                continue;
            std::fill(taken.begin() + long(spot.first), taken.begin() + long(spot.last), true);
            if (kind == Kind::removed || kind == Kind::retyped)
                std::fill(reached.begin() + long(spot.first), reached.begin() + long(spot.last), true);
            spots.push_back(spot);
        }
        std::sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.first > b.first; });
        for (const Spot& spot : spots) {
            QTextCursor cursor = area->textCursor();
            switch (spot.kind) {
            case Kind::retyped:
                cursor.setPosition(places[spot.first].first);
                cursor.setPosition(places[spot.first].second, QTextCursor::KeepAnchor);
                area->setTextCursor(cursor);
                QTest::keyClicks(area, QStringLiteral("fix"));
                break;
            case Kind::lineBreak:
            case Kind::typed:
                cursor.setPosition(places[spot.first].second);
                area->setTextCursor(cursor);
                if (spot.kind == Kind::lineBreak) {
                    QTest::keyClick(area, Qt::Key_Return);
                } else {
                    QTest::keyClicks(area, QStringLiteral(" new words"));
                }
                break;
            case Kind::removed:
                if (random() % 2 == 0) {
                    deleteText(area, places[spot.first].first, places[spot.last].first);
                } else {
                    deleteText(area, places[spot.first - 1].second, places[spot.last - 1].second);
                }
            }
        }
        typing->advance(0.5);
        ASSERT_EQ(editor.text(), QString::fromStdString(session->captionText()));
        const auto& now = session->project().words;
        std::map<QUuid, const Word*> byId;
        for (const Word& word : now) byId[word.id] = &word;
        std::size_t moved = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (reached[i]) continue;
            const auto found = byId.find(words[i].id);
            if (found == byId.end() || found->second->start != words[i].start || found->second->end != words[i].end)
                ++moved;
        }
        EXPECT_EQ(moved, 0u);
        std::size_t count = words.size();
        for (const Spot& spot : spots) {
            if (spot.kind == Kind::removed) count -= spot.last - spot.first;
            if (spot.kind == Kind::typed) count += 2;
        }
        EXPECT_EQ(now.size(), count);
        EXPECT_TRUE(
            std::is_sorted(now.begin(), now.end(), [](const Word& a, const Word& b) { return a.start < b.start; }));
    }
}

// The area as a freshly opened editor shows it: every line with its formats, and the counter.
void expectSameAsFresh(EditSession& session, const CaptionTextEditor& editor,
                       const std::shared_ptr<EditScheduler>& typing, const char* after) {
    CaptionTextEditor fresh(session, typing);
    fresh.show();
    const QTextDocument* shown = editor.textArea()->document();
    const QTextDocument* made = fresh.textArea()->document();
    ASSERT_EQ(shown->blockCount(), made->blockCount()) << after;
    int differing = 0;
    for (QTextBlock a = shown->begin(), b = made->begin(); a.isValid() && b.isValid(); a = a.next(), b = b.next()) {
        differing += a.text() != b.text() || a.blockFormat() != b.blockFormat() || a.charFormat() != b.charFormat() ||
                     a.textFormats() != b.textFormats();
    }
    EXPECT_EQ(differing, 0) << after;
    EXPECT_EQ(editor.counter()->text(), fresh.counter()->text()) << after;
}

// Cuts, their undo and redo, a caption change and Ctrl+Z in the text, with the text in view: only
// the lines of the screens a change made again are replaced (every other line stays the block
// it was, marked beforehand), and the area equals a freshly opened one.
TEST_F(CaptionTextTest, AChangeOfTheProjectReplacesOnlyTheLinesOfItsScreens) {
    open(recording("r", markedProject()));
    CaptionTextEditor editor(*session, typing);
    editor.show();
    QPlainTextEdit* area = editor.textArea();
    QTextDocument* document = area->document();
    ASSERT_GT(document->blockCount(), 300);
    auto cut = [&](int lower, int upper) {
        session->setSelection(WordRange{lower, upper});
        session->deleteSelection();
    };
    auto retype = [&] {
        // The first word of a line in the middle, rewritten.
        QStringList lines = QString::fromStdString(session->captionText()).split(u'\n');
        QStringList words = lines[lines.size() / 2].split(u' ');
        words[0] = QStringLiteral("правка");
        lines[lines.size() / 2] = words.join(u' ');
        session->applyCaptionText(lines.join(u'\n').toStdString());
    };
    const struct {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"a cut", [&] { cut(700, 705); }},
        {"its undo", [&] { session->undo(); }},
        {"its redo", [&] { session->redo(); }},
        {"a cut of the first words", [&] { cut(0, 6); }},
        {"a cut of the last words", [&] { cut(1985, 1999); }},
        {"an undo", [&] { session->undo(); }},
        {"a caption change", retype},
        {"Ctrl+Z in the text", [&] { QTest::keyClick(area, Qt::Key_Z, Qt::ControlModifier); }},
        {"Ctrl+Shift+Z in the text",
         [&] { QTest::keyClick(area, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); }},
    };
    for (const auto& step : steps) {
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) block.setUserState(1);
        const std::uint64_t version = session->textVersion();
        step.act();
        ASSERT_NE(session->textVersion(), version) << step.what;
        EXPECT_EQ(area->document(), document) << step.what;
        EXPECT_EQ(editor.text(), QString::fromStdString(session->captionText())) << step.what;
        int replaced = 0;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
            replaced += block.userState() != 1;
        EXPECT_LE(replaced, 6) << step.what;
        expectSameAsFresh(*session, editor, typing, step.what);
    }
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

TEST_F(CaptionTextTest, TypingWithNoWordToTakeItShowsTheProjectsTextAndSaysWhy) {
    // Every word cut, or none recognised yet: no screen is shown and typed words have nowhere to
    // go. The view returns to what the project holds, and the tools column says why.
    struct Case {
        const char* name;
        bool words;  // the recording has words, all of them cut
        std::string_view notice;
    };
    const Case cases[] = {
        {"every word cut", true, EditSession::allCutNotice},
        {"no words yet", false, EditSession::noWordsNotice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditProject project = test::knownProject();
        if (c.words)
            project.cuts = {Cut(0, 6, Cut::Reason::manual)};
        else
            project.words.clear();
        const auto folder = recording(c.name, project);
        open(folder);
        const EditProject before = session->project();
        QWidget window;
        auto* column = new QHBoxLayout(&window);
        auto* editor = new CaptionTextEditor(*session, typing);
        auto* panel = new EditToolsPanel(*session);
        column->addWidget(editor);
        column->addWidget(panel);
        window.resize(900, 1400);
        window.show();
        ASSERT_EQ(editor->text(), QString());
        QPlainTextEdit* area = editor->textArea();
        area->setFocus();
        test::typeText(area, QStringLiteral("новые слова"));
        EXPECT_EQ(editor->text(), QStringLiteral("новые слова"));
        typing->advance(0.5);
        EXPECT_FALSE(editor->hasPendingWrite());
        EXPECT_EQ(session->project(), before);
        EXPECT_EQ(editor->text(), QString::fromStdString(session->captionText()));
        EXPECT_EQ(editor->text(), QString());
        EXPECT_EQ(editor->counter()->text(), QStringLiteral("Строк: 0"));
        EXPECT_TRUE(panel->panelErrorCard()->isVisibleTo(panel));
        EXPECT_EQ(panel->panelErrorCard()->message(), QString::fromUtf8(c.notice.data(), qsizetype(c.notice.size())));
        // Typing that is not words leaves the view as typed and says nothing more.
        session->setErrorMessage(std::nullopt);
        test::typeText(area, QStringLiteral("  "));
        typing->advance(0.5);
        EXPECT_FALSE(session->errorMessage());
        EXPECT_EQ(session->project(), before);
        if (!c.words) continue;
        // Words brought back take typing again, and the notice goes with the step.
        session->setErrorMessage(std::string(c.notice));
        session->toggleCut(0, 6, Cut::Reason::manual);
        EXPECT_FALSE(session->errorMessage());
        ASSERT_EQ(editor->text(), QString::fromStdString(session->captionText()));
        ASSERT_FALSE(editor->text().isEmpty());
        area->moveCursor(QTextCursor::End);
        test::typeText(area, QStringLiteral(" ещё"));
        typing->advance(0.5);
        EXPECT_EQ(QString::fromStdString(session->captionText()), editor->text());
        EXPECT_TRUE(editor->text().endsWith(QStringLiteral("другим ещё")));
    }
}

TEST_F(CaptionTextTest, UndoThatCanGoNoFurtherIsShownAndKeepsWhatCanBeRedone) {
    // A word deleted in the caption text, two cuts, the screen after it retyped in the caption list:
    // the third Ctrl+Z in the text reaches the caption change, which no longer fits. The tools
    // column says undo can go no further, and Ctrl+Shift+Z brings both cuts back.
    open(recording("r", test::knownProject()));
    QWidget window;
    auto* column = new QHBoxLayout(&window);
    auto* editor = new CaptionTextEditor(*session, typing);
    auto* panel = new EditToolsPanel(*session);
    column->addWidget(editor);
    column->addWidget(panel);
    window.resize(900, 1400);
    window.show();
    ASSERT_EQ(editor->text(), QStringLiteral("Привет это запись для\nтеста монтажа слова идут одно за\nдругим"));
    QPlainTextEdit* area = editor->textArea();
    area->setFocus();
    // The last word of the second line deleted: the word after it starts the third screen.
    const int at = int(editor->text().indexOf(QStringLiteral(" за\n")));
    QTextCursor cursor = area->textCursor();
    cursor.setPosition(at);
    cursor.setPosition(at + 3, QTextCursor::KeepAnchor);
    area->setTextCursor(cursor);
    QTest::keyClick(area, Qt::Key_Delete);
    typing->advance(0.5);
    ASSERT_EQ(session->project().words.size(), 10u);
    for (const int word : {0, 2}) {
        session->setSelection(WordRange{word, word});
        panel->cutButton()->click();
    }
    ASSERT_EQ(session->project().cuts.size(), 2u);
    const auto groups = session->captionGroups();
    ASSERT_EQ(groups.back().words.front().text, "другим");
    session->replaceText(groups.back(), "другим и третьим");
    const EditProject retyped = session->project();

    for (int i = 0; i < 3; ++i) QTest::keyClick(area, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(session->project().cuts.empty());
    EXPECT_EQ(session->project().words, retyped.words);
    EXPECT_TRUE(panel->panelErrorCard()->isVisibleTo(panel));
    EXPECT_EQ(panel->panelErrorCard()->message(),
              QString::fromUtf8(EditSession::undoEndedNotice.data(), qsizetype(EditSession::undoEndedNotice.size())));
    EXPECT_EQ(editor->text(), QString::fromStdString(session->captionText()));

    QTest::keyClick(area, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(area, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(session->project(), retyped);
    EXPECT_FALSE(panel->panelErrorCard()->isVisibleTo(panel));
    EXPECT_EQ(editor->text(), QString::fromStdString(session->captionText()));
}

}  // namespace
}  // namespace qev
