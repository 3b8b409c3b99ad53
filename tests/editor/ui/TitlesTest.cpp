// The titles pane and the tools panel's titles section on one real edit session.
#include "EditorUiTestSupport.h"
#include "editor/ui/EditorControls.h"
#include "editor/ui/FormatClock.h"
#include "editor/ui/TitlesPane.h"
#include "editor/ui/TitlesSection.h"
#include "ui/kit/ColorWell.h"
#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"
#include "settings/PlateFont.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/ValueFormat.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace qev {
namespace {

using test::EditorSessionTest;
using test::makeRecording;

// --- titles --------------------------------------------------------------------------------

TEST_F(EditorSessionTest, TitlesAddRenameReorderAndRemoveInBothLists) {
    // The known transcript puts "монтажа" at 2.95–3.40 s, so the seek to 3.0 below lands on it,
    // and the selection of words 0 and 1 starts at 0.10 s, earlier than the playhead title.
    open(recording("r", test::knownProject()));
    TitlesPane pane(*session);
    pane.resize(1000, 500);
    pane.show();
    // Both lists are built on the same session, so an edit made through one must show in the other
    // through the shared project.
    TitlesSection section(*session);
    section.resize(260, 800);
    section.show();
    // A fresh project has no titles and no selection: the pane shows its empty text, and neither
    // list can add from a selection.
    EXPECT_TRUE(pane.emptyText()->isVisibleTo(&pane));
    EXPECT_TRUE(pane.cards().empty());
    EXPECT_TRUE(section.cards().empty());
    EXPECT_FALSE(pane.fromSelectionButton()->isEnabled());
    EXPECT_FALSE(section.fromSelectionButton()->isEnabled());

    // At the playhead (on "монтажа"), then from a selection that starts earlier.
    session->seek(3.0);
    // The button's label carries the playhead time, so 3.0 s reads as 00:03.0.
    EXPECT_EQ(pane.addAtPlayheadButton()->text(), QStringLiteral("Титр на 00:03.0"));
    pane.addAtPlayheadButton()->click();
    session->setSelection(WordRange{0, 1});
    EXPECT_TRUE(section.fromSelectionButton()->isEnabled());
    section.fromSelectionButton()->click();
    // Making a title from the selection leaves nothing selected, so the button is disabled again.
    EXPECT_FALSE(section.fromSelectionButton()->isEnabled());
    ASSERT_EQ(session->project().titles.size(), 2u);
    // Titles stay in the order they were added: index 0 is the playhead title and index 1 the
    // selection one, even though the latter starts earlier.
    const TitleClip later = session->project().titles[0], earlier = session->project().titles[1];
    EXPECT_LT(earlier.start, later.start);
    EXPECT_TRUE(earlier.behindPerson);

    // The pane sorts by start, the section keeps the project's order.
    ASSERT_EQ(pane.cards().size(), 2u);
    ASSERT_EQ(section.cards().size(), 2u);
    EXPECT_EQ(pane.cards()[0]->clipID(), earlier.id);
    EXPECT_EQ(section.cards()[0]->clipID(), later.id);
    EXPECT_FALSE(pane.emptyText()->isVisibleTo(&pane));
    // The pane sorts by start, so its card 1 is the later title, and the playhead at 3.0 s lies
    // inside it.
    EXPECT_TRUE(pane.cards()[1]->isActive());  // the playhead is inside the later one
    EXPECT_FALSE(pane.cards()[0]->isActive());

    // Rename from the pane, keystroke by keystroke; the section's card follows.
    pane.cards()[0]->textField()->selectAll();
    // Selecting all first makes the typed characters replace the old text; each keystroke edits
    // the project, so the section's card at index 1 (project order) follows at once.
    test::typeText(pane.cards()[0]->textField(), QStringLiteral("ПРИВЕТ"));
    EXPECT_EQ(session->project().titles[1].text, "ПРИВЕТ");
    EXPECT_EQ(section.cards()[1]->textField()->text(), QStringLiteral("ПРИВЕТ"));
    EXPECT_EQ(session->project().titles[0].text, later.text);

    // Controls of each list change their clip only.
    const struct {
        const char* name;
        std::function<void()> act;
        std::function<bool(const TitleClip&)> changed;
    } cases[] = {
        {"pane duration", [&] { emit pane.cards()[0]->durationSlider()->valueChanged(12); },
         [&](const TitleClip& c) { return c.start == earlier.start && std::abs(c.end - c.start - 12) < 1e-9; }},
        {"pane size", [&] { emit pane.cards()[0]->sizeSlider()->valueChanged(0.5); },
         [](const TitleClip& c) { return c.fontSize == 0.5; }},
        {"pane opacity", [&] { emit pane.cards()[0]->opacitySlider()->valueChanged(0.4); },
         [](const TitleClip& c) { return c.opacity == 0.4; }},
        {"pane font", [&] { emit pane.cards()[0]->fontMenu()->activated(2); },
         [](const TitleClip& c) { return c.fontID == PlateFont::all()[2].id; }},
        {"pane weight", [&] { pane.cards()[0]->weight()->button(0)->click(); },
         [](const TitleClip& c) { return c.weight == LowerThird::Weight::regular; }},
        {"pane capitals", [&] { pane.cards()[0]->uppercase()->toggle()->click(); },
         [](const TitleClip& c) { return !c.uppercase; }},
        {"pane animation", [&] { emit pane.cards()[0]->animationMenu()->activated(5); },
         [](const TitleClip& c) { return c.animation == CaptionStyle::Animation::zoom; }},
        {"pane colour", [&] { emit pane.cards()[0]->colorWell()->colorChosen(QColor(255, 0, 0, 50)); },
         [](const TitleClip& c) { return c.color == ColorRGB(1, 0, 0); }},
        {"section x", [&] { emit section.cards()[1]->xSlider()->valueChanged(0.2); },
         [](const TitleClip& c) { return c.position.x == 0.2; }},
        {"section y", [&] { emit section.cards()[1]->ySlider()->valueChanged(0.7); },
         [](const TitleClip& c) { return c.position.y == 0.7; }},
        {"section duration", [&] { emit section.cards()[1]->durationSlider()->valueChanged(2); },
         [&](const TitleClip& c) { return std::abs(c.end - c.start - 2) < 1e-9; }},
        {"section size", [&] { emit section.cards()[1]->sizeSlider()->valueChanged(0.1); },
         [](const TitleClip& c) { return c.fontSize == 0.1; }},
        {"section animation", [&] { section.cards()[1]->animation()->button(2)->click(); },
         [](const TitleClip& c) { return c.animation == CaptionStyle::Animation::rise; }},
        {"section behind the person off", [&] { section.cards()[1]->behindSwitch()->toggle()->click(); },
         [](const TitleClip& c) { return !c.behindPerson; }},
    };
    // Every case acts on the earlier title, through pane card 0 or section card 1, which both
    // stand for the project's titles[1]. The cases run in order on the same clip. After each one,
    // the later title must still equal the copy taken before.
    for (const auto& c : cases) {
        c.act();
        EXPECT_TRUE(c.changed(session->project().titles[1])) << c.name;
        EXPECT_EQ(session->project().titles[0], later) << c.name;
    }
    // The other list shows the same switch; the time line reads start – end.
    EXPECT_FALSE(pane.cards()[0]->behindSwitch()->isOn());
    // The reference is read right away, before anything changes the project's titles again.
    const TitleClip& now = session->project().titles[1];
    EXPECT_EQ(section.cards()[1]->timesLabel()->text(),
              formatClock(now.start) + QStringLiteral(" – ") + formatClock(now.end));
    // The x position of 0.2 set above shows as a whole percent.
    EXPECT_EQ(section.cards()[1]->xSlider()->valueText(), QStringLiteral("20%"));
    // Times in digits of one width; small switches; numbers through the C library's printf,
    // which rounds a half to the even digit (2.25 s is "2.2 с"; Qt's own formatting says 2.3).
    EXPECT_TRUE(section.cards()[1]->timesLabel()->isTabularDigits());
    EXPECT_TRUE(pane.cards()[0]->timeButton()->tabularDigits());
    EXPECT_EQ(section.cards()[1]->behindSwitch()->toggle()->size(), kSmallSwitch);
    EXPECT_EQ(pane.cards()[0]->uppercase()->toggle()->size(), kSmallSwitch);
    // Setting 2.25 s exercises the round-half-to-even rule named above.
    emit section.cards()[1]->durationSlider()->valueChanged(2.25);
    EXPECT_EQ(section.cards()[1]->durationSlider()->valueText(), QStringLiteral("2.2 с"));
    // 0.25 also rounds down to the even digit.
    EXPECT_EQ(printfText("%.1f с", 0.25), QStringLiteral("0.2 с"));
    // With 0.5 rounded to zero digits, the sign flag still gives "+0".
    EXPECT_EQ(printfText("%+.0f%%", 0.5), QStringLiteral("+0%"));

    // Seek from the section's play button, then delete from the pane.
    section.cards()[1]->playButton()->click();
    // The section card's play button seeks to its clip's start. That clip is the earlier title, so
    // the pane's first card becomes the active one.
    EXPECT_DOUBLE_EQ(session->clock().currentTime(), earlier.start);
    EXPECT_TRUE(pane.cards()[0]->isActive());
    // Pictures are written only when QEV_TEST_ARTEFACTS is set; otherwise these two lines do
    // nothing.
    test::saveArtefact(pane, "editor-titles-pane.png");
    test::saveArtefact(section, "editor-titles-section.png");
    // The trash button on pane card 0 removes the earlier title. The later one stays unchanged,
    // and each list drops to one card.
    pane.cards()[0]->trashButton()->click();
    ASSERT_EQ(session->project().titles.size(), 1u);
    EXPECT_EQ(session->project().titles[0], later);
    EXPECT_EQ(pane.cards().size(), 1u);
    EXPECT_EQ(section.cards().size(), 1u);
    // The section's last card is the later title. Once it is gone the project has no titles, and
    // the pane shows its empty text again.
    section.cards()[0]->trashButton()->click();
    EXPECT_TRUE(session->project().titles.empty());
    EXPECT_TRUE(pane.emptyText()->isVisibleTo(&pane));
}

}  // namespace
}  // namespace qev
