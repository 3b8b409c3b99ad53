// The caption screens as rows on a real edit session.
#include "EditorUiTestSupport.h"
#include "editor/ui/CaptionLinesPane.h"
#include "editor/ui/EditorControls.h"
#include "editor/ui/FormatClock.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace qev {
namespace {

using test::EditorSessionTest;
using test::makeRecording;

// --- caption lines -------------------------------------------------------------------------

TEST_F(EditorSessionTest, CaptionLinesRetypeSplitJoinAndMark) {
    EditProject empty;
    open(recording("empty", empty));
    CaptionLinesPane pane(*session);
    pane.resize(900, 400);
    pane.show();
    EXPECT_EQ(pane.screenCount(), 0u);
    EXPECT_EQ(pane.note()->text(), QStringLiteral("Сначала распознай речь."));
    EditProject allCut = test::knownProject();
    allCut.cuts = {Cut(0, 6, Cut::Reason::manual)};
    session->setProject(allCut);
    EXPECT_EQ(pane.note()->text(), QStringLiteral("Все слова вырезаны."));
    EXPECT_TRUE(pane.note()->isVisibleTo(&pane));

    open(recording("r", test::knownProject()));
    ASSERT_EQ(pane.screenCount(), 3u);
    EXPECT_FALSE(pane.note()->isVisibleTo(&pane));
    auto row = [&](std::size_t screen) {
        const CaptionLineRow* shown = pane.row(screen);
        EXPECT_NE(shown, nullptr) << "screen " << screen << " has no row";
        return *shown;
    };
    const auto first = row(0);
    EXPECT_EQ(first.text->text(), QStringLiteral("Привет это запись для"));
    EXPECT_EQ(first.time->startText(), QStringLiteral("00:00.1"));
    EXPECT_EQ(first.time->durationText(), QStringLiteral("1.2 с"));
    EXPECT_FALSE(first.join->isHidden());
    // The last row has no join button, a one-word screen no split menu.
    EXPECT_TRUE(row(2).join->isHidden());
    EXPECT_EQ(pane.screen(2).words.size(), 1u);
    EXPECT_TRUE(row(2).splitMenu->isHidden());
    EXPECT_FALSE(row(1).splitMenu->isHidden());

    // The time button seeks; the row under the playhead is current.
    QTest::mouseClick(row(1).time, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(session->clock().currentTime(), 2.5);
    EXPECT_TRUE(row(1).card->isActive());
    EXPECT_FALSE(row(0).card->isActive());
    EXPECT_TRUE(row(1).time->isCurrent());

    // Return without typing does nothing; typed, it replaces the screen's words.
    const auto before = session->project();
    QTest::keyClick(row(0).text, Qt::Key_Return);
    EXPECT_EQ(session->project(), before);
    row(0).text->selectAll();
    test::typeText(row(0).text, QStringLiteral("Привет это тест для"));
    EXPECT_EQ(pane.drafts().size(), 1);
    QTest::keyClick(row(0).text, Qt::Key_Return);
    EXPECT_TRUE(pane.drafts().isEmpty());
    EXPECT_EQ(session->project().words[2].text, "тест");
    EXPECT_EQ(session->project().words[2].id, before.words[2].id);
    EXPECT_EQ(row(0).text->text(), QStringLiteral("Привет это тест для"));

    // The keyword menu marks and unmarks; the chip shows the marked word.
    {
        std::unique_ptr<QMenu> menu(pane.keywordMenu(0));
        ASSERT_EQ(menu->actions().size(), 4);
        EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("это"));
        menu->actions()[1]->trigger();
    }
    EXPECT_TRUE(session->project().emphasized.contains(before.words[1].id));
    ASSERT_FALSE(row(0).keyword->isHidden());
    EXPECT_EQ(row(0).keyword->text(), QStringLiteral("это"));
    {
        std::unique_ptr<QMenu> menu(pane.keywordMenu(0));
        EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("★ это"));
        menu->actions()[1]->trigger();
    }
    EXPECT_TRUE(session->project().emphasized.empty());

    // Split after the second word: the row keeps two words, the next begins with the third.
    {
        std::unique_ptr<QMenu> menu(pane.splitMenu(0));
        ASSERT_EQ(menu->actions().size(), 3);
        EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("после «это»"));
        menu->actions()[1]->trigger();
    }
    ASSERT_EQ(pane.screenCount(), 4u);
    EXPECT_EQ(row(0).text->text(), QStringLiteral("Привет это"));
    EXPECT_EQ(row(1).text->text(), QStringLiteral("тест для"));

    // Join the first two again, then undo the join with the same button.
    row(0).join->click();
    ASSERT_EQ(pane.screenCount(), 3u);
    EXPECT_EQ(row(0).text->text(), QStringLiteral("Привет это тест для"));
    EXPECT_TRUE(session->project().captionJoins.contains(before.words[1].id));
    EXPECT_EQ(row(0).join->iconName(), QStringLiteral("arrow.down.to.line"));
    test::saveArtefact(pane, "editor-caption-lines.png");

    // A change that leaves the screens alone keeps a draft in its field; a change made while the
    // pane is hidden shows when it comes back.
    row(1).text->setText(QStringLiteral("черновик"));
    emit row(1).text->textEdited(row(1).text->text());
    EditProject styled = session->project();
    styled.captions.shadow = 0.1;
    session->setProject(styled);
    EXPECT_EQ(row(1).text->text(), QStringLiteral("черновик"));
    pane.hide();
    session->setSelection(WordRange{0, 0});
    session->deleteSelection();
    pane.show();
    EXPECT_EQ(row(0).text->text(), QStringLiteral("это тест для"));
    EXPECT_EQ(row(1).text->text(), QStringLiteral("черновик"));
}

// A two-hour talk: 20,000 words at speaking pace, a longer silence every 17 words.
EditProject captionedTalk() {
    static const char* vocabulary[] = {"сегодня", "мы", "поговорим", "о", "том", "как", "устроен", "монтаж"};
    EditProject project;
    double t = 0.4;
    for (int i = 0; i < 20000; ++i) {
        project.words.emplace_back(vocabulary[(i * 7 + i / 13) % std::size(vocabulary)], t, t + 0.3, 0.9);
        t += 0.3 + ((i % 17 == 16) ? 1.1 : 0.08);
    }
    project.duration = t + 2;
    return project;
}

TEST_F(EditorSessionTest, CaptionLinesMakeRowsOnlyForTheScreensInView) {
    open(recording("long", captionedTalk()));
    CaptionLinesPane pane(*session);
    pane.resize(900, 400);
    pane.show();
    QApplication::processEvents();
    const std::size_t screens = pane.screenCount();
    ASSERT_GT(screens, 3000u);
    // As many rows as fit the view, and one more for a row cut by its edge.
    const int viewHeight = pane.scrollArea()->viewport()->height();
    const std::size_t fit = std::size_t(viewHeight / (CaptionLinesPane::rowHeight + CaptionLinesPane::rowSpacing) + 2);
    EXPECT_LE(pane.madeRows().size(), fit);
    ASSERT_NE(pane.row(0), nullptr);
    EXPECT_EQ(pane.row(fit + 1), nullptr);
    // The wheel scrolls the list, its scroll bar hidden.
    QWheelEvent wheel(QPointF(100, 100), pane.scrollArea()->viewport()->mapToGlobal(QPointF(100, 100)), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(pane.scrollArea()->viewport(), &wheel);
    EXPECT_GT(pane.scrollArea()->verticalScrollBar()->value(), 0);
    EXPECT_EQ(pane.row(0), nullptr);
    // A row cut by the top edge has its widgets, one just above it none.
    const int step = CaptionLinesPane::rowHeight + CaptionLinesPane::rowSpacing;
    for (const auto& [top, first] : {std::pair{30, 0}, {59, 0}, {60, 1}, {step * 10 + 59, 10}, {step * 10 + 60, 11}}) {
        pane.scrollArea()->verticalScrollBar()->setValue(top);
        EXPECT_NE(pane.row(first), nullptr) << top;
        if (first > 0) {
            EXPECT_EQ(pane.row(first - 1), nullptr) << top;
        }
    }

    // Type into a row without confirming, then scroll through the whole list: the rows are handed
    // on from screen to screen, each showing its own screen, and none more are made.
    pane.scrollArea()->verticalScrollBar()->setValue(0);
    ASSERT_NE(pane.row(2), nullptr);
    const QLineEdit* typed = pane.row(2)->text;
    pane.row(2)->text->setFocus();
    test::typeText(pane.row(2)->text, QStringLiteral("ещё"));
    const QString draft = pane.row(2)->text->text();
    QScrollBar* bar = pane.scrollArea()->verticalScrollBar();
    for (std::size_t at : {screens / 3, screens / 2, screens - 1, std::size_t(7)}) {
        const CaptionLineRow* shown = pane.showRow(at);
        ASSERT_NE(shown, nullptr) << at;
        EXPECT_EQ(shown->screen, at);
        QStringList words;
        for (const Word& word : pane.screen(at).words) words << QString::fromStdString(word.text);
        EXPECT_EQ(shown->text->text(), words.join(u' ')) << at;
        EXPECT_EQ(shown->time->startText(), formatClock(pane.screen(at).start()));
        EXPECT_EQ(shown->join->isHidden(), at == screens - 1) << at;
        EXPECT_TRUE(shown->card->isVisible());
        // The field being typed in keeps its screen out of view.
        ASSERT_NE(pane.row(2), nullptr);
        EXPECT_EQ(pane.row(2)->text, typed);
        EXPECT_EQ(pane.row(2)->text->text(), draft);
    }
    EXPECT_EQ(bar->maximum() + viewHeight, 2 * CaptionLinesPane::padding + int(screens) * CaptionLinesPane::rowHeight +
                                               int(screens - 1) * CaptionLinesPane::rowSpacing);
    EXPECT_LE(pane.madeRows().size(), fit + 1);

    // A row handed to another screen of the same words does not carry the first one's field
    // history along: its undo cannot bring back what was typed for the other screen.
    pane.scrollArea()->verticalScrollBar()->setValue(0);
    const QString words0 = pane.row(0)->text->text();
    std::size_t twin = 0;
    for (std::size_t at = 40; at < screens && twin == 0; ++at) {
        QStringList words;
        for (const Word& word : pane.screen(at).words) words << QString::fromStdString(word.text);
        if (words.join(u' ') == words0) twin = at;
    }
    ASSERT_NE(twin, 0u) << "the talk repeats a screen";
    test::typeText(pane.row(0)->text, QStringLiteral("x"));
    QTest::keyClick(pane.row(0)->text, Qt::Key_Backspace);
    ASSERT_TRUE(pane.row(0)->text->isUndoAvailable());
    // Far away every row but the typed one is free, and they take the screens in view in their
    // order: the scroll puts the twin where the first screen's row goes.
    const QLineEdit* first = pane.row(0)->text;
    int rank = 0;
    for (const CaptionLineRow& made : pane.madeRows()) {
        if (made.text == first) break;
        if (made.text != typed) ++rank;
    }
    pane.scrollArea()->verticalScrollBar()->setValue(CaptionLinesPane::padding + int(twin - rank) * step);
    ASSERT_NE(pane.row(twin), nullptr);
    ASSERT_EQ(pane.row(twin)->text, first);
    EXPECT_EQ(first->text(), words0);
    EXPECT_FALSE(first->isUndoAvailable());

    // Focus elsewhere: the typed row is let go, and its draft shows when it comes back.
    pane.setFocus();
    pane.showRow(screens - 1);
    EXPECT_EQ(pane.row(2), nullptr);
    ASSERT_NE(pane.showRow(2), nullptr);
    EXPECT_EQ(pane.row(2)->text->text(), draft);
    EXPECT_LE(pane.madeRows().size(), fit + 1);

    // During playback the row under the playhead is brought to the middle, far down the list.
    const std::size_t far = screens - 40;
    session->clock().setPlaying(true);
    session->seek(pane.screen(far).words.back().end - 0.01);
    ASSERT_EQ(session->currentGroup()->start(), pane.screen(far).start());
    const CaptionLineRow* current = pane.row(far);
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->card->isActive());
    const int middle = current->card->geometry().center().y();
    EXPECT_NEAR(middle, viewHeight / 2, CaptionLinesPane::rowHeight);
    session->clock().setPlaying(false);
    EXPECT_LE(pane.madeRows().size(), fit + 1);
}

}  // namespace
}  // namespace qev
