#include "EditorUiTestSupport.h"
#include "editor/core/EditSession.h"
#include "editor/core/EditTestSupport.h"
#include "editor/ui/EditorView.h"
#include "editor/ui/PlayerPane.h"
#include "editor/ui/TimelineStrip.h"
#include "editor/ui/TranscriptPane.h"
#include "editor/ui/WordFlow.h"
#include "ui/kit/KitTestSupport.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QHelpEvent>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace qev {
namespace {

using test::makeRecording;

void clickWord(TranscriptFlow* flow, QPoint point, Qt::KeyboardModifiers modifiers = {}) {
    QTest::mouseClick(flow, Qt::LeftButton, modifiers, point);
    EXPECT_TRUE(test::waitUntil([&] { return !flow->hasPendingClick(); }));
}

class TranscriptPaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "Recordings";
        folder = makeRecording(root, "2024-05-01_12-30-00", {"program.mov"}, test::knownProject());
        session = std::make_unique<EditSession>(root, scheduler);
        session->open(RecordingItem{folder, Date::min(), {"program.mov"}, true});
        pane = std::make_unique<TranscriptPane>(*session);
        pane->resize(800, 400);
        pane->show();
        flow = pane->flow();
    }
    // The centre of word i in the flow.
    QPoint at(int word) const { return flow->wordRect(word)->center().toPoint(); }
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(flow, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 4; ++step) {
            const QPointF p = QPointF(from) + (QPointF(to) - QPointF(from)) * (step / 4.0);
            QMouseEvent move(QEvent::MouseMove, p, flow->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, {});
            QApplication::sendEvent(flow, &move);
        }
        QTest::mouseRelease(flow, Qt::LeftButton, {}, to);
    }
    std::optional<WordRange> selection() const { return session->selection(); }
    // A single click on a word: its rule applies once no second click can follow.
    void click(QPoint point, Qt::KeyboardModifiers modifiers = {}) { clickWord(flow, point, modifiers); }

    test::NoAnimations still;
    test::TempDir dir;
    std::filesystem::path root, folder;
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
    std::unique_ptr<EditSession> session;
    std::unique_ptr<TranscriptPane> pane;
    TranscriptFlow* flow = nullptr;
};

TEST_F(TranscriptPaneTest, PlaceholderUntilThereAreWordsWithProgressHook) {
    EXPECT_FALSE(pane->showsPlaceholder());
    const auto bare = makeRecording(root, "bare", {"program.mov"});
    session->open(RecordingItem{bare, Date::min(), {"program.mov"}, false});
    EXPECT_TRUE(pane->showsPlaceholder());
    pane->setTranscriptionProgress(true, 0.427, QString());
    auto labels = pane->findChildren<QLabel*>();
    const bool showsPercent = std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
        return l->isVisible() && l->text() == QStringLiteral("Распознаём речь… 42%");
    });
    EXPECT_TRUE(showsPercent);
    pane->setTranscriptionProgress(false, 0, QString());
    const bool showsHint = std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
        return l->isVisible() && l->text() == QStringLiteral("Текста ещё нет");
    });
    EXPECT_TRUE(showsHint);
    session->open(RecordingItem{folder, Date::min(), {"program.mov"}, true});
    EXPECT_FALSE(pane->showsPlaceholder());
}

TEST_F(TranscriptPaneTest, ChipForTheSilenceAndWordsInReadingOrder) {
    const auto& tokens = flow->tokens();
    // Eleven words and one chip for the 1.2 s silence after the fourth.
    ASSERT_EQ(tokens.size(), 12u);
    EXPECT_TRUE(tokens[4].isPause());
    EXPECT_NEAR(tokens[4].end - tokens[4].start, 1.2, 1e-9);
    for (int i = 0; i + 1 < 11; ++i) {
        const QRectF a = *flow->wordRect(i), b = *flow->wordRect(i + 1);
        EXPECT_TRUE(b.top() > a.top() || (b.top() == a.top() && b.left() > a.right())) << i;
        EXPECT_GE(a.left(), TranscriptFlow::kInset);
        EXPECT_LE(a.right(), flow->width() - TranscriptFlow::kInset + 0.001);
    }
    // Narrow: the words wrap into more rows and the flow grows.
    const int wide = flow->height();
    pane->resize(220, 400);
    QApplication::processEvents();
    EXPECT_GT(flow->height(), wide);
}

TEST_F(TranscriptPaneTest, ClickShiftClickAndDragSelect) {
    // A click selects the word and moves the playhead to it.
    click(at(5));
    EXPECT_EQ(selection(), (WordRange{5, 5}));
    EXPECT_DOUBLE_EQ(session->clock().currentTime(), session->project().words[5].start);
    EXPECT_EQ(session->currentWordIndex(), 5);
    EXPECT_TRUE(flow->look(5).selected);
    EXPECT_TRUE(flow->look(5).current);

    // Shift-click before the selection grows it down and keeps the playhead; inside: nothing.
    const double playhead = session->clock().currentTime();
    click(at(2), Qt::ShiftModifier);
    EXPECT_EQ(selection(), (WordRange{2, 5}));
    click(at(3), Qt::ShiftModifier);
    EXPECT_EQ(selection(), (WordRange{2, 5}));
    click(at(8), Qt::ShiftModifier);
    EXPECT_EQ(selection(), (WordRange{2, 8}));
    EXPECT_DOUBLE_EQ(session->clock().currentTime(), playhead);

    // Shift-click without a selection: the word alone, and the playhead goes there.
    session->setSelection(std::nullopt);
    click(at(7), Qt::ShiftModifier);
    EXPECT_EQ(selection(), (WordRange{7, 7}));
    EXPECT_DOUBLE_EQ(session->clock().currentTime(), session->project().words[7].start);

    // A drag selects from the word under the press to the word reached, either way, without a seek.
    session->seek(0);
    drag(at(6), at(9));
    EXPECT_EQ(selection(), (WordRange{6, 9}));
    drag(at(9), at(1));
    EXPECT_EQ(selection(), (WordRange{1, 9}));
    EXPECT_DOUBLE_EQ(session->clock().currentTime(), 0);

    // From the margin: anchored at the nearest word; past the end of the text: its last line.
    const QRectF first = *flow->wordRect(0);
    const QRectF last = *flow->wordRect(10);
    drag(QPoint(4, int(first.center().y())), last.bottomRight().toPoint() + QPoint(30, 5));
    EXPECT_EQ(selection(), (WordRange{0, 10}));
}

TEST_F(TranscriptPaneTest, DeleteCutsTheSelectionAndTheStripShowsIt) {
    EditorView view(*session);
    view.resize(1200, 720);
    view.show();
    TranscriptFlow* flow = view.tabs()->transcript()->flow();
    auto word = [&](int i) { return flow->wordRect(i)->center().toPoint(); };
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    // Delete with no selection changes nothing.
    flow->setFocus();
    QTest::keyClick(flow, Qt::Key_Delete);
    EXPECT_TRUE(session->project().cuts.empty());

    clickWord(flow, word(5));
    clickWord(flow, word(6), Qt::ShiftModifier);
    QTest::keyClick(flow, Qt::Key_Delete);
    ASSERT_EQ(session->project().cuts.size(), 1u);
    const Cut cut = session->project().cuts.front();
    EXPECT_EQ(cut.reason, Cut::Reason::manual);
    EXPECT_TRUE(flow->look(5).cut);
    EXPECT_TRUE(flow->look(6).cut);
    EXPECT_FALSE(flow->look(7).cut);
    EXPECT_FALSE(session->selection());

    // The strip shows the cut over its span, lighter than the kept parts around it.
    TimelineStrip* strip = view.player()->strip();
    session->seek(0.05);
    const QImage shown = test::picture(*strip);
    const int y = strip->height() / 2;
    const QColor inside = shown.pixelColor(int(strip->xAt((cut.start + cut.end) / 2)), y);
    const QColor kept = shown.pixelColor(int(strip->xAt(5.6)), y);
    EXPECT_GT(inside.lightness(), kept.lightness());
    EXPECT_NE(view.player()->transport()->editNote()->text(), QString());

    // Clicking the pause chip cuts the silence as a pause cut, clicking again restores it.
    const QPoint chip = flow->tokenRect(4).center().toPoint();
    QTest::mouseClick(flow, Qt::LeftButton, {}, chip);
    ASSERT_EQ(session->project().cuts.size(), 2u);
    QTest::mouseClick(flow, Qt::LeftButton, {}, chip);
    EXPECT_EQ(session->project().cuts.size(), 1u);
    session->seek(3.0);
    test::saveArtefact(view, "editor-transcript-cut.png");
}

TEST_F(TranscriptPaneTest, WordMenuHasSixEntriesThatAct) {
    auto actions = [&](int word) {
        std::unique_ptr<QMenu> menu(flow->wordMenu(word, nullptr));
        std::vector<QString> texts;
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator()) texts.push_back(a->text());
        }
        return std::make_pair(std::move(menu), texts);
    };
    auto trigger = [&](int word, int entry) {
        auto [menu, texts] = actions(word);
        int seen = 0;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator()) continue;
            if (seen++ == entry) {
                a->trigger();
                return;
            }
        }
        FAIL() << "no entry " << entry;
    };
    const std::vector<QString> fresh{"Вырезать слово",
                                     "Ключевое слово в субтитрах",
                                     "Новая строка субтитров после",
                                     "Держать со следующим словом на экране",
                                     "Сделать титром за спиной",
                                     "Исправить слово…"};
    EXPECT_EQ(actions(6).second, fresh);

    // 1: cuts the clicked word alone, from the end of the word before, whatever was selected.
    session->setSelection(WordRange{5, 8});
    trigger(6, 0);
    ASSERT_EQ(session->project().cuts.size(), 1u);
    EXPECT_NEAR(session->project().cuts[0].start, session->project().words[5].end, 1e-9);
    EXPECT_FALSE(session->selection());
    EXPECT_TRUE(session->isWordCut(6));
    EXPECT_FALSE(session->isWordCut(5));
    EXPECT_FALSE(session->isWordCut(7));
    // 2, 3, 4: keyword, break, join (a join replaces the break: a screen cannot both end and go on).
    trigger(6, 1);
    trigger(6, 2);
    const QUuid id = session->project().words[6].id;
    EXPECT_TRUE(session->project().emphasized.count(id));
    EXPECT_TRUE(session->hasBreak(6));
    EXPECT_TRUE(flow->look(6).keyword);
    EXPECT_TRUE(flow->look(6).hasBreak);
    const std::vector<QString> marked{"Вернуть слово",
                                      "Убрать акцент",
                                      "Убрать разрыв строки",
                                      "Держать со следующим словом на экране",
                                      "Сделать титром за спиной",
                                      "Исправить слово…"};
    EXPECT_EQ(actions(6).second, marked);
    trigger(6, 3);
    EXPECT_TRUE(session->hasJoin(6));
    EXPECT_EQ(actions(6).second[3], QStringLiteral("Не держать со следующим"));
    // And back.
    trigger(6, 0);
    trigger(6, 1);
    trigger(6, 3);
    EXPECT_FALSE(session->isWordCut(6));
    EXPECT_FALSE(session->project().emphasized.count(id));
    EXPECT_FALSE(session->hasBreak(6));
    EXPECT_FALSE(session->hasJoin(6));
    EXPECT_EQ(actions(6).second, fresh);

    // 1 on one word of a cut over several brings that word back (the session trims the cut).
    session->resetCuts();
    session->setSelection(WordRange{5, 7});
    session->deleteSelection();
    EXPECT_EQ(actions(6).second[0], QStringLiteral("Вернуть слово"));
    trigger(6, 0);
    EXPECT_FALSE(session->isWordCut(6));
    EXPECT_FALSE(session->selection());

    // 5: a title over the word, no selection left.
    trigger(2, 4);
    ASSERT_EQ(session->project().titles.size(), 1u);
    EXPECT_FALSE(session->selection());
    EXPECT_TRUE(flow->look(2).titled);
    // 6: the correction popover of the word.
    trigger(3, 5);
    EXPECT_EQ(flow->editingIndex(), 3);
    ASSERT_NE(flow->editorField(), nullptr);
    EXPECT_EQ(flow->editorField()->text(), QStringLiteral("для"));
    flow->editorPopover()->close();
    EXPECT_FALSE(flow->editingIndex());
}

TEST_F(TranscriptPaneTest, RightClickOpensTheMenuOfTheWordUnderThePointer) {
    QContextMenuEvent onWord(QContextMenuEvent::Mouse, at(7), flow->mapToGlobal(at(7)));
    QApplication::sendEvent(flow, &onWord);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions().size(), 7);  // six entries and the divider
    menu->close();
    test::pumpEvents(std::chrono::milliseconds(10));
    // On a chip or between words: no menu.
    const QPoint chip = flow->tokenRect(4).center().toPoint();
    QContextMenuEvent onChip(QContextMenuEvent::Mouse, chip, flow->mapToGlobal(chip));
    QApplication::sendEvent(flow, &onChip);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(TranscriptPaneTest, ADoubleClickOpensTheCorrectionWithoutTheClickRule) {
    // The playhead and the selection elsewhere: a double click on word 4 opens its popover and
    // neither selects it nor moves the playhead, for any word of the text.
    for (int word : {4, 0, 10}) {
        SCOPED_TRACE(word);
        session->setSelection(WordRange{1, 2});
        session->seek(session->project().words[8].start);
        const double playhead = session->clock().currentTime();
        QTest::mouseDClick(flow, Qt::LeftButton, {}, at(word));
        ASSERT_EQ(flow->editingIndex(), word);
        EXPECT_EQ(flow->editorField()->text().toStdString(), session->project().words[std::size_t(word)].text);
        // Long past the double-click interval: still nothing of the single click.
        test::pumpEvents(std::chrono::milliseconds(QApplication::doubleClickInterval() + 100));
        EXPECT_FALSE(flow->hasPendingClick());
        EXPECT_EQ(selection(), (WordRange{1, 2}));
        EXPECT_EQ(session->clock().currentTime(), playhead);
        flow->editorPopover()->close();
    }
    // A single click still applies its rule, once the interval has passed.
    QTest::mouseClick(flow, Qt::LeftButton, {}, at(3));
    EXPECT_TRUE(flow->hasPendingClick());
    EXPECT_TRUE(test::waitUntil([&] { return selection() == (WordRange{3, 3}); }));
    EXPECT_EQ(session->clock().currentTime(), session->project().words[3].start);
    // A press elsewhere before the interval ends: the first click was a single one.
    QTest::mouseClick(flow, Qt::LeftButton, {}, at(6));
    QTest::mousePress(flow, Qt::LeftButton, {}, at(9));
    EXPECT_EQ(selection(), (WordRange{6, 6}));
    QTest::mouseRelease(flow, Qt::LeftButton, {}, at(9));
    EXPECT_TRUE(test::waitUntil([&] { return selection() == (WordRange{9, 9}); }));
}

TEST_F(TranscriptPaneTest, CorrectionPopoverReplacesAWord) {
    const QUuid id = session->project().words[4].id;
    QTest::mouseDClick(flow, Qt::LeftButton, {}, at(4));
    ASSERT_EQ(flow->editingIndex(), 4);
    QLineEdit* field = flow->editorField();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QStringLiteral("теста"));
    // Dismissed without Return: nothing saved.
    field->setText(QStringLiteral("другое"));
    flow->editorPopover()->close();
    EXPECT_FALSE(flow->editingIndex());
    EXPECT_EQ(session->project().words[4].text, "теста");
    // Escape dismisses it the same way.
    flow->openEditor(4);
    QLineEdit* again = flow->editorField();
    again->setText(QStringLiteral("другое"));
    QTest::keyClick(again, Qt::Key_Escape);
    EXPECT_FALSE(flow->editingIndex());
    EXPECT_EQ(session->project().words[4].text, "теста");
    // Spaces only: the old text stays, the popover closes.
    flow->openEditor(4);
    flow->editorField()->setText(QStringLiteral("   "));
    QTest::keyClick(flow->editorField(), Qt::Key_Return);
    EXPECT_FALSE(flow->editingIndex());
    EXPECT_EQ(session->project().words[4].text, "теста");
    // A correction keeps the word's identity and timing.
    flow->openEditor(4);
    flow->editorField()->setText(QStringLiteral("  тестов "));
    QTest::keyClick(flow->editorField(), Qt::Key_Return);
    EXPECT_FALSE(flow->editingIndex());
    EXPECT_EQ(session->project().words[4].text, "тестов");
    EXPECT_EQ(session->project().words[4].id, id);
    EXPECT_DOUBLE_EQ(session->project().words[4].start, 2.50);
    EXPECT_GT(flow->wordRect(4)->width(), 0);
}

TEST_F(TranscriptPaneTest, CaptionScreenTitlesAndChipTooltips) {
    // The screen on the player: its words get the faint fill, the rest not; a title over a word
    // of it adds the outline.
    session->seek(3.0);
    const auto group = session->currentGroup();
    ASSERT_TRUE(group);
    for (int i = 0; i < 11; ++i) {
        const QUuid id = session->project().words[std::size_t(i)].id;
        const bool inGroup =
            std::any_of(group->words.begin(), group->words.end(), [&](const Word& w) { return w.id == id; });
        EXPECT_EQ(flow->look(i).onScreen, inGroup) << i;
    }
    EXPECT_TRUE(flow->look(5).onScreen);
    session->setSelection(WordRange{5, 5});
    session->addTitleFromSelection();
    EXPECT_TRUE(flow->look(5).titled);
    EXPECT_TRUE(flow->look(5).onScreen);
    EXPECT_FALSE(flow->look(0).onScreen);
    session->seek(0.2);
    EXPECT_TRUE(flow->look(0).onScreen);
    EXPECT_FALSE(flow->look(5).onScreen);

    // The chip says what a click will do.
    auto tooltipAt = [&](QPoint point) {
        QHelpEvent help(QEvent::ToolTip, point, flow->mapToGlobal(point));
        QApplication::sendEvent(flow, &help);
        return QToolTip::text();
    };
    const QPoint chip = flow->tokenRect(4).center().toPoint();
    EXPECT_EQ(tooltipAt(chip), QStringLiteral("Вырезать паузу"));
    QTest::mouseClick(flow, Qt::LeftButton, {}, chip);
    EXPECT_EQ(tooltipAt(chip), QStringLiteral("Вернуть паузу"));
}

// Only a change of what the transcript shows makes the flow read and lay out the words again:
// setting the engine, the language or the fillers of a long project costs nothing here.
TEST_F(TranscriptPaneTest, OnlyChangesOfTheTextAreReadAndLaidOutAgain) {
    const int readings = flow->readings();
    const int layouts = flow->layouts();
    const auto groups = session->sharedCaptionGroups();
    struct Case {
        const char* name;
        std::function<void(EditProject&)> change;
        bool text;
    };
    const std::vector<Case> cases{
        {"engine", [](EditProject& p) { p.engine = EditProject::Engine::apple; }, false},
        {"language", [](EditProject& p) { p.language = "en-US"; }, false},
        {"fillers", [](EditProject& p) { p.fillers = {"ну"}; }, false},
        {"export shape", [](EditProject& p) { p.exportAspect = ExportAspect::square; }, false},
        {"a word's text", [](EditProject& p) { p.words[1].text = "другое"; }, true},
        {"a cut", [](EditProject& p) { p.cuts.emplace_back(0.0, 0.1, Cut::Reason::manual); }, true},
        {"pause threshold", [](EditProject& p) { p.pauseThreshold += 0.5; }, true},
        {"keyword", [](EditProject& p) { p.emphasized.insert(p.words[0].id); }, true},
        {"caption break", [](EditProject& p) { p.captionBreaks.insert(p.words[0].id); }, true},
    };
    int expectedReadings = readings;
    std::uint64_t version = session->textVersion();
    for (const Case& c : cases) {
        EditProject project = session->project();
        c.change(project);
        session->setProject(project);
        if (c.text) ++expectedReadings;
        EXPECT_EQ(flow->readings(), expectedReadings) << c.name;
        EXPECT_EQ(session->textVersion() != version, c.text) << c.name;
        version = session->textVersion();
        if (!c.text) {
            EXPECT_EQ(flow->layouts(), layouts) << c.name;
            EXPECT_EQ(session->sharedCaptionGroups(), groups) << c.name;
        }
    }
    EXPECT_NE(session->sharedCaptionGroups(), groups);
}

// Cuts, their removal, undo and redo leave the transcript as a reading of the project shows
// it, though the words are not read again: only the cut of the words and pauses within the cuts
// that changed.
TEST_F(TranscriptPaneTest, CutsShowAsAReadingWithoutReadingTheWordsAgain) {
    std::mt19937 random(3);
    EditProject project = session->project();
    project.words.clear();
    project.cuts.clear();
    double t = 0;
    for (int i = 0; i < 300; ++i) {
        project.words.emplace_back("слово" + std::to_string(i), t, t + 0.3, 0.9);
        t += random() % 4 == 0 ? 1.5 : 0.4;
    }
    session->setProject(project);
    const int readings = flow->readings();
    const int count = int(project.words.size());
    std::vector<std::size_t> pauses;
    for (std::size_t k = 0; k < flow->tokens().size(); ++k)
        if (flow->tokens()[k].isPause()) pauses.push_back(k);
    ASSERT_GT(pauses.size(), 30u);

    for (int round = 0; round < 60; ++round) {
        const int kind = int(random() % 7);
        const int lower = int(random() % std::uint32_t(count)), upper = std::min(count - 1, lower + int(random() % 5));
        switch (kind) {
        case 0:
            session->setSelection(WordRange{lower, upper});
            session->deleteSelection();
            break;
        case 1:
            session->setSelection(WordRange{lower, std::min(count - 1, lower + 20)});
            session->restoreSelection();
            break;
        case 2: {
            const TranscriptToken pause = flow->tokens()[pauses[random() % pauses.size()]];
            session->toggleCut(pause.start, pause.end, Cut::Reason::pause);
            break;
        }
        case 3: session->removePauses(0.2); break;
        case 4:
        case 5: session->undo(); break;
        default: session->redo();
        }
        const std::string what = "step " + std::to_string(round) + " of kind " + std::to_string(kind);
        TranscriptPane fresh(*session);
        fresh.resize(800, 400);
        fresh.show();
        const TranscriptFlow* read = fresh.flow();
        ASSERT_EQ(read->tokens(), flow->tokens()) << what;
        for (int i = 0; i < count; ++i) ASSERT_EQ(flow->look(i), read->look(i)) << what << ", word " << i;
        for (std::size_t k : pauses) ASSERT_EQ(flow->chipCut(k), read->chipCut(k)) << what << ", token " << k;
    }
    EXPECT_EQ(flow->readings(), readings);
}

// Behind another tab the transcript reads nothing per change (at 620,000 words each reading
// held the window while the user typed in the caption text); brought back, it shows at once the
// words, marks and selection the project has then.
TEST_F(TranscriptPaneTest, AHiddenTranscriptReadsTheWordsOnceWhenShownAgain) {
    EditorView view(*session);
    view.resize(1200, 720);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    TranscriptFlow* flow = view.tabs()->transcript()->flow();
    ASSERT_EQ(flow->wordText(3), QStringLiteral("для"));
    view.tabs()->setTab(1);
    const int readings = flow->readings();

    // Each its own change: a word's text, a word gone and one more at the end, a cut, a keyword
    // and a selection.
    session->setWordText(2, "съёмка");
    EditProject project = session->project();
    project.words.erase(project.words.begin() + 3);
    project.words.emplace_back("конец", 5.5, 5.8, 0.9);
    session->setProject(project);
    session->toggleCut(0.05, 0.5, Cut::Reason::manual);
    session->setEmphasis(session->project().words[3].id, true);
    session->setSelection(WordRange{1, 2});
    EXPECT_EQ(flow->readings(), readings);
    EXPECT_TRUE(flow->isBehind());

    view.tabs()->setTab(0);
    EXPECT_EQ(flow->readings(), readings + 1);
    EXPECT_FALSE(flow->isBehind());
    const EditProject& now = session->project();
    EXPECT_EQ(flow->tokens(), transcriptTokens(now));
    ASSERT_TRUE(flow->layoutDone());
    for (std::size_t i = 0; i < now.words.size(); ++i) {
        EXPECT_EQ(flow->wordText(int(i)), QString::fromStdString(now.words[i].text)) << i;
        ASSERT_TRUE(flow->wordRect(int(i)).has_value()) << i;
        EXPECT_LE(flow->wordRect(int(i))->right(), flow->width() - TranscriptFlow::kInset + 0.001) << i;
        EXPECT_EQ(flow->look(int(i)).cut, i == 0) << i;
        EXPECT_EQ(flow->look(int(i)).selected, i == 1 || i == 2) << i;
        EXPECT_EQ(flow->look(int(i)).keyword, i == 3) << i;
    }

    // In view again, it follows every change at once.
    session->setWordText(0, "Здравствуй");
    EXPECT_EQ(flow->readings(), readings + 2);
    EXPECT_EQ(flow->wordText(0), QStringLiteral("Здравствуй"));
}

// A two-hour talk: 20,000 words with a silence long enough for a chip every 17 words.
EditProject longTalk() {
    EditProject project = test::knownProject(9000);
    project.words.clear();
    double t = 0.4;
    for (int i = 0; i < 20000; ++i) {
        const double length = 0.2 + 0.02 * (i % 9);
        project.words.emplace_back("слово" + std::to_string(i % 300), t, t + length, 0.9);
        t += length + (i % 17 == 16 ? 1.1 : 0.08);
    }
    project.duration = t + 2;
    return project;
}

// Every token where the flow rule puts it with the looks the words have now.
void expectLaidOutAsAWhole(const TranscriptFlow& flow) {
    const auto& tokens = flow.tokens();
    ASSERT_TRUE(flow.layoutDone());
    std::vector<QSizeF> sizes;
    for (const TranscriptToken& token : tokens) {
        sizes.push_back(token.isPause() ? PauseChip::size(PauseChip::text(token.end - token.start))
                                        : WordLabel::size(flow.wordText(token.word), flow.look(token.word)));
    }
    const qreal top = flow.tokenRect(0).top();
    const QRectF bounds(TranscriptFlow::kInset, top, flow.width() - 2 * TranscriptFlow::kInset, 0);
    const std::vector<QPointF> origins = FlowLayout{}.place(bounds, sizes);
    std::size_t wrong = 0;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        const QRectF rect = flow.tokenRect(t);
        if (std::abs(rect.left() - origins[t].x()) > 0.01 || std::abs(rect.top() - origins[t].y()) > 0.01 ||
            std::abs(rect.width() - sizes[t].width()) > 0.01) {
            if (wrong < 3)
                ADD_FAILURE() << "token " << t << " at " << rect.left() << "," << rect.top() << " w " << rect.width()
                              << " wants " << origins[t].x() << "," << origins[t].y() << " w " << sizes[t].width();
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// A long transcript holds the window's thread only for the part in view: the rest is laid out
// from the event loop, and ends up where one pass over the whole text would put it.
TEST_F(TranscriptPaneTest, ALongTranscriptIsLaidOutInSlicesFromTheTop) {
    const std::size_t read = flow->textsRead();
    session->setProject(longTalk());
    // The words' texts are read as the layout reaches them.
    EXPECT_LT(flow->textsRead() - read, 10000u);
    const std::size_t tokens = flow->tokens().size();
    ASSERT_GT(tokens, 20000u);
    EXPECT_GT(flow->laidOutTokens(), 0u);
    EXPECT_LT(flow->laidOutTokens(), tokens / 2);
    EXPECT_TRUE(flow->wordRect(0).has_value());
    EXPECT_FALSE(flow->wordRect(19999).has_value());
    // The scroll range already counts the rest.
    EXPECT_GT(flow->height(), 20 * pane->height());
    ASSERT_TRUE(test::waitUntil([&] { return flow->layoutDone(); }, std::chrono::minutes(2)));
    EXPECT_TRUE(flow->wordRect(19999).has_value());
    expectLaidOutAsAWhole(*flow);
    EXPECT_EQ(flow->height(), int(std::ceil(flow->wordRect(19999)->bottom() + TranscriptFlow::kInset)));
}

// The current word is drawn bold and so wider: only the rows it moves are placed again, and the
// rows after them keep their places.
TEST_F(TranscriptPaneTest, AWiderWordPlacesOnlyTheRowsItMoves) {
    session->setProject(longTalk());
    ASSERT_TRUE(test::waitUntil([&] { return flow->layoutDone(); }, std::chrono::minutes(2)));
    for (int word : {10000, 10001, 35, 19990}) {
        const std::size_t placed = flow->placedTokens();
        session->seekToWord(word);
        ASSERT_TRUE(flow->look(word).current);
        EXPECT_LT(flow->placedTokens() - placed, 2500u) << word;
        EXPECT_TRUE(flow->layoutDone()) << word;
        expectLaidOutAsAWhole(*flow);
    }
    // A word the slices have not reached yet is laid out at once when it is wanted.
    session->setProject(longTalk());
    ASSERT_FALSE(flow->layoutDone());
    flow->layOutThrough(15000);
    EXPECT_TRUE(flow->wordRect(15000).has_value());
}

TEST_F(TranscriptPaneTest, ScrollsToTheCurrentWordOnlyWhilePlaying) {
    // A long transcript in a short pane.
    EditProject project = test::knownProject(600);
    project.words.clear();
    for (int i = 0; i < 900; ++i) project.words.emplace_back("слово" + std::to_string(i), i * 0.5, i * 0.5 + 0.4, 0.9);
    session->setProject(project);
    pane->resize(600, 200);
    QApplication::processEvents();
    QScrollBar* bar = pane->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // Paused: a seek changes the highlighted word, not the scroll position.
    session->seek(300);
    EXPECT_EQ(session->currentWordIndex(), 600);
    EXPECT_TRUE(flow->look(600).current);
    EXPECT_EQ(bar->value(), 0);
    // Playing: each new current word is brought to the middle.
    session->clock().setPlaying(true);
    session->seek(350);
    const QRectF rect = *flow->wordRect(700);
    EXPECT_NEAR(bar->value(), rect.center().y() - pane->scrollArea()->viewport()->height() / 2.0, 1.0);
    session->clock().setPlaying(false);
}

}  // namespace
}  // namespace qev
