// The caption screens as rows on a real edit session.
#include "EditorUiTestSupport.h"
#include "editor/ui/CaptionLinesPane.h"
#include "editor/ui/EditorControls.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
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
    EXPECT_TRUE(pane.rows().empty());
    EXPECT_EQ(pane.note()->text(), QStringLiteral("Сначала распознай речь."));
    EditProject allCut = test::knownProject();
    allCut.cuts = {Cut(0, 6, Cut::Reason::manual)};
    session->setProject(allCut);
    EXPECT_EQ(pane.note()->text(), QStringLiteral("Все слова вырезаны."));
    EXPECT_TRUE(pane.note()->isVisibleTo(&pane));

    open(recording("r", test::knownProject()));
    ASSERT_EQ(pane.rows().size(), 3u);
    EXPECT_FALSE(pane.note()->isVisibleTo(&pane));
    const auto& first = pane.rows()[0];
    EXPECT_EQ(first.text->text(), QStringLiteral("Привет это запись для"));
    EXPECT_EQ(first.time->startText(), QStringLiteral("00:00.1"));
    EXPECT_EQ(first.time->durationText(), QStringLiteral("1.2 с"));
    EXPECT_NE(first.join, nullptr);
    // The last row has no join button, a one-word screen no split menu.
    EXPECT_EQ(pane.rows()[2].join, nullptr);
    EXPECT_EQ(pane.rows()[2].group.words.size(), 1u);
    EXPECT_EQ(pane.rows()[2].splitMenu, nullptr);
    EXPECT_NE(pane.rows()[1].splitMenu, nullptr);

    // The time button seeks; the row under the playhead is current.
    QTest::mouseClick(pane.rows()[1].time, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(session->clock().currentTime(), 2.5);
    EXPECT_TRUE(pane.rows()[1].card->isActive());
    EXPECT_FALSE(pane.rows()[0].card->isActive());

    // Return without typing does nothing; typed, it replaces the screen's words.
    const auto before = session->project();
    QTest::keyClick(pane.rows()[0].text, Qt::Key_Return);
    EXPECT_EQ(session->project(), before);
    pane.rows()[0].text->selectAll();
    test::typeText(pane.rows()[0].text, QStringLiteral("Привет это тест для"));
    EXPECT_EQ(pane.drafts().size(), 1);
    QTest::keyClick(pane.rows()[0].text, Qt::Key_Return);
    EXPECT_TRUE(pane.drafts().isEmpty());
    EXPECT_EQ(session->project().words[2].text, "тест");
    EXPECT_EQ(session->project().words[2].id, before.words[2].id);
    EXPECT_EQ(pane.rows()[0].text->text(), QStringLiteral("Привет это тест для"));

    // The keyword menu marks and unmarks; the chip shows the marked word.
    {
        std::unique_ptr<QMenu> menu(pane.keywordMenu(0));
        ASSERT_EQ(menu->actions().size(), 4);
        EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("это"));
        menu->actions()[1]->trigger();
    }
    EXPECT_TRUE(session->project().emphasized.contains(before.words[1].id));
    ASSERT_NE(pane.rows()[0].keyword, nullptr);
    EXPECT_EQ(pane.rows()[0].keyword->text(), QStringLiteral("это"));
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
    ASSERT_EQ(pane.rows().size(), 4u);
    EXPECT_EQ(pane.rows()[0].text->text(), QStringLiteral("Привет это"));
    EXPECT_EQ(pane.rows()[1].text->text(), QStringLiteral("тест для"));

    // Join the first two again, then undo the join with the same button.
    pane.rows()[0].join->click();
    ASSERT_EQ(pane.rows().size(), 3u);
    EXPECT_EQ(pane.rows()[0].text->text(), QStringLiteral("Привет это тест для"));
    EXPECT_TRUE(session->project().captionJoins.contains(before.words[1].id));
    EXPECT_EQ(pane.rows()[0].join->iconName(), QStringLiteral("arrow.down.to.line"));
    test::saveArtefact(pane, "editor-caption-lines.png");

    // A change that leaves the screens alone keeps the rows (and a draft's field); a change
    // made while the pane is hidden shows when it comes back.
    const HighlightCard* card = pane.rows()[0].card;
    EditProject styled = session->project();
    styled.captions.shadow = 0.1;
    session->setProject(styled);
    EXPECT_EQ(pane.rows()[0].card, card);
    pane.hide();
    session->setSelection(WordRange{0, 0});
    session->deleteSelection();
    EXPECT_EQ(pane.rows()[0].card, card);
    pane.show();
    EXPECT_NE(pane.rows()[0].card, card);
    EXPECT_EQ(pane.rows()[0].text->text(), QStringLiteral("это тест для"));
}

}  // namespace
}  // namespace qev
