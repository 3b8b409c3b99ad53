/*
 * Unit and rendering tests for the widget kit: window placement arithmetic, value formatting, and
 * each kit widget's signals, sizes and drawn pixels. Most pixel checks put a widget on a
 * BlackBackdrop, grab it and compare against Theme colours composited over black with near().
 * NoAnimations makes new states show at once; the fade test instead pumps events and waits. Tests
 * that read geometry first show the widget and process events or activate the layout. The last
 * test only writes a picture of every widget and icon to the directory named by QEV_TEST_ARTEFACTS
 * and is skipped without it.
 */
#include "KitTestSupport.h"

#include "ui/kit/Checkerboard.h"
#include "ui/kit/Collapsible.h"
#include "ui/kit/CornerGrid.h"
#include "ui/kit/ElidedLabel.h"
#include "ui/kit/IconView.h"
#include "ui/kit/Icons.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/LevelMeter.h"
#include "ui/kit/PanelSection.h"
#include "ui/kit/ProminentButton.h"
#include "ui/kit/SegmentedIcons.h"
#include "ui/kit/SegmentedText.h"
#include "ui/kit/SettingToggle.h"
#include "ui/kit/TabularText.h"
#include "ui/kit/Theme.h"
#include "ui/kit/ToolbarButton.h"
#include "ui/kit/ValueFormat.h"
#include "ui/kit/WindowPlacement.h"
#include "ui/kit/WrappedLabel.h"

#include "support/TestSupport.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <map>

using namespace qev;
using namespace qev::test;

// The expected origins are the free area's centre, halves rounded down, or its corner when the
// window does not fit: for 1200x780 in an area 1053 high starting at y 27, x = (1920 − 1200) / 2 =
// 360 and y = 27 + (1053 − 780) / 2 = 27 + 136 = 163.
TEST(WindowPlacementTest, AWindowOpensInsideTheScreensFreeArea) {
    struct Case {
        const char* name;
        QSize size;
        QRect area;
        QPoint expected;
    };
    const Case cases[] = {
        // The editor on a 1080-line screen with a top panel: no longer partly below the edge.
        {"1200x780 on 1920x1080 under a 27 px panel", {1200, 780}, {0, 27, 1920, 1053}, {360, 163}},
        {"a second screen to the right", {1200, 780}, {1920, 0, 2560, 1440}, {2600, 330}},
        {"exactly the area", {1200, 780}, {0, 0, 1200, 780}, {0, 0}},
        {"larger than the area", {1200, 780}, {10, 20, 1024, 700}, {10, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint at = placedWithin(c.size, c.area);
        EXPECT_EQ(at, c.expected);
        const QRect placed(at, c.size);
        // Containment is required only when the window fits; the larger-than-area case is checked
        // for its position alone.
        if (c.size.width() <= c.area.width() && c.size.height() <= c.area.height()) {
            EXPECT_TRUE(c.area.contains(placed));
        }
    }
}

// fittedWithin returns the client rectangle, the window less its frame. The expectations centre
// the framed size in the area and shrink the client down to the area less the frame, never under
// the minimum. For the editor on 1366x768, height 768 − 25 = 743 ≥ 720, and x = (1366 − 1202) / 2
// + 1 = 83.
TEST(WindowPlacementTest, AWindowAndItsFrameFitTheScreensFreeArea) {
    struct Case {
        const char* name;
        QSize wanted, minimum;
        QMargins frame;
        QRect area;
        QRect expected;  // the client area
    };
    // Margins of 1, 24, 1 and 1: a framed window is 2 px wider and 25 px taller than its client
    // area.
    const QMargins titled(1, 24, 1, 1);
    // Under the panel the framed 1202x805 sits at x = 359 and y = 27 + (1053 − 805) / 2 = 151, so
    // the client starts at 360, 175; with no frame the result matches placedWithin's 360, 163.
    const Case cases[] = {
        {"the editor on 1366x768: shorter, not below its minimum",
         {1200, 780},
         {1200, 720},
         titled,
         {0, 0, 1366, 768},
         {83, 24, 1200, 743}},
        {"the studio on 1366x768: as wide and as high as the area less the frame",
         {1600, 900},
         {1180, 720},
         titled,
         {0, 0, 1366, 768},
         {1, 24, 1364, 743}},
        {"the editor on 1920x1080 under a 27 px panel: as asked, the frame centred",
         {1200, 780},
         {1200, 720},
         titled,
         {0, 27, 1920, 1053},
         {360, 175, 1200, 780}},
        {"no frame known: as placedWithin places it",
         {1200, 780},
         {1200, 720},
         {},
         {0, 27, 1920, 1053},
         {360, 163, 1200, 780}},
        {"an area below the minimum: the minimum, from the area's corner",
         {1200, 780},
         {1200, 720},
         titled,
         {10, 20, 1024, 600},
         {11, 44, 1200, 720}},
        {"a second screen to the right", {1600, 900}, {1180, 720}, titled, {1920, 0, 1366, 768}, {1921, 24, 1364, 743}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QRect client = fittedWithin(c.wanted, c.minimum, c.frame, c.area);
        EXPECT_EQ(client, c.expected);
        const QRect framed = client.marginsAdded(c.frame);
        // The 2 and 25 are the titled frame's totals, so containment is checked only where the
        // area holds the minimum plus that frame; the below-minimum case is checked for its
        // rectangle alone.
        if (c.area.width() >= c.minimum.width() + 2 && c.area.height() >= c.minimum.height() + 25) {
            EXPECT_TRUE(c.area.contains(framed));
        }
    }
}

// formatElapsed drops fractions (59.9 s reads 00:00:59), lets hours pass 99, and reads NaN and a
// value as large as 1e300 as zero.
TEST(FormatTest, ElapsedAndPercent) {
    const std::pair<double, const char*> elapsed[] = {
        {0, "00:00:00"},     {59.9, "00:00:59"},    {3599, "00:59:59"},
        {3600, "01:00:00"},  {360000, "100:00:00"}, {std::numeric_limits<double>::quiet_NaN(), "00:00:00"},
        {1e300, "00:00:00"},
    };
    for (const auto& [seconds, text] : elapsed) EXPECT_EQ(formatElapsed(seconds), QString(text)) << seconds;

    // The expected texts round halves away from zero, unlike printfText below: 0.125 gives 12.5
    // and so 13 %, −0.005 gives −0.5 and so −1 %, while 0.145 expects 14 because its double lies
    // just under 0.145.
    const std::pair<double, const char*> percent[] = {
        {0, "0%"}, {1, "100%"}, {1.5, "150%"}, {0.5, "50%"}, {0.125, "13%"}, {0.145, "14%"}, {-0.005, "-1%"},
    };
    for (const auto& [value, text] : percent) EXPECT_EQ(formatPercent(value), QString::fromUtf8(text)) << value;
    // Infinity has no number to show and reads as an em dash.
    EXPECT_EQ(formatPercent(std::numeric_limits<double>::infinity()), QString::fromUtf8("—"));
}

// The texts given as printf formats (the editor panes' seconds, scales and percentages, the
// sources panel's zoom and volume) read as the C library writes them: halves to the even digit.
TEST(FormatTest, PrintfTextRoundsAsPrintfDoes) {
    // 0.25 and 0.75 are exact in binary, so these are true halves: 0.25 goes down to 0.2 and 0.75
    // up to 0.8, each to the even digit.
    EXPECT_EQ(printfText("%.1f с", 0.25), QString::fromUtf8("0.2 с"));
    EXPECT_EQ(printfText("%.1f с", 0.75), QString::fromUtf8("0.8 с"));
    EXPECT_EQ(printfText("%.1f–%.1f с", 1.25, 2.5), QString::fromUtf8("1.2–2.5 с"));
    // 1.125 is exact too and rounds to the even 1.12; likewise 12.5 below gives +12.
    EXPECT_EQ(printfText("%.2f×", 1.125), QString::fromUtf8("1.12×"));
    EXPECT_EQ(printfText("%+.0f%%", 12.5), QString::fromUtf8("+12%"));
    // With an explicit sign, a value that rounds to zero keeps its minus.
    EXPECT_EQ(printfText("%+.0f%%", -0.5), QString::fromUtf8("-0%"));
    // Printed whole, 1e200 would take 201 digits.
    EXPECT_EQ(printfText("%.0f%%", 1e200), QString::fromUtf8("—"));  // does not fit
}

TEST(LevelMeterTest, LitSegmentsAndZones) {
    // litCount counts lit segments through the static isLit, with no widget involved.
    auto litCount = [](float level, int segments) {
        int lit = 0;
        for (int i = 0; i < segments; ++i) lit += LevelMeter::isLit(level, i, segments);
        return lit;
    };
    // The cases fit segment i lighting when level × segments exceeds i: 0.5 of 30 lights exactly
    // 15, 0.5001 × 30 = 15.003 lights a 16th, negative levels light none and levels above 1 light
    // all 30.
    const std::pair<float, int> cases[] = {{0.f, 0}, {-1.f, 0}, {0.5f, 15}, {0.5001f, 16}, {1.f, 30}, {7.f, 30}};
    for (const auto& [level, lit] : cases) EXPECT_EQ(litCount(level, 30), lit) << level;
    // A meter of zero segments lights none even at full level.
    EXPECT_EQ(litCount(1.f, 0), 0);

    // Counting from 1: 1-22 accent, 23-27 warning, 28-30 record.
    for (int i = 0; i < 30; ++i) {
        // Indices count from 0, so 22 to 26 form the warning zone and 27 to 29 the record zone; at
        // level 1 every segment is lit in its zone's colour.
        const QColor expected = i >= 27 ? Theme::record() : i >= 22 ? Theme::warning() : Theme::accent();
        EXPECT_EQ(LevelMeter::segmentColor(1.f, i, 30), expected) << i;
    }
    // An unlit segment is white at 8 % opacity, whatever its zone.
    EXPECT_EQ(LevelMeter::segmentColor(0.f, 0, 30), Theme::white(0.08));
}

TEST(LevelMeterTest, DrawsTheLevelItIsGiven) {
    NoAnimations still;
    BlackBackdrop back;
    LevelMeter meter(30, &back);
    meter.setGeometry(0, 0, 297, 10);  // ten px per segment with 3 px gaps: segment i spans 10 i .. 10 i + 7
    // Each probe lies 3 px into segment i at half the height, inside the 7 px segment and clear of
    // its edges.
    auto colourOf = [&](int segment) { return grabImage(back).pixelColor(10 * segment + 3, 5); };

    meter.setLevel(0.5f);
    EXPECT_TRUE(near(colourOf(0), Theme::accent()));
    EXPECT_TRUE(near(colourOf(14), Theme::accent()));
    // Segment 15 is the first unlit one at 0.5, so it shows the translucent unlit fill over the
    // black backdrop.
    EXPECT_TRUE(near(colourOf(15), composite(Theme::white(0.08), Qt::black)));

    meter.setLevel(1.f);
    // Segment 24 lies in the warning zone and 29 in the record zone.
    EXPECT_TRUE(near(colourOf(24), Theme::warning()));
    EXPECT_TRUE(near(colourOf(29), Theme::record()));
    meter.setLevel(0.f);
    EXPECT_TRUE(near(colourOf(0), composite(Theme::white(0.08), Qt::black)));

    // A meter with no segments, unparented and never shown, must still paint.
    LevelMeter none(0);
    none.resize(50, 6);
    EXPECT_NO_THROW(none.grab());
}

TEST(LevelMeterTest, AChangeFadesEverySegmentTogether) {
    // Animations stay on here, so shownColor reports the colour part way through a fade.
    LevelMeter meter(30);
    meter.resize(297, 6);
    meter.show();
    const QColor unlit = Theme::white(0.08);
    meter.setLevel(1.f);
    // Right after the change every segment still shows its old colour ...
    EXPECT_EQ(meter.shownColor(0), unlit);
    EXPECT_EQ(meter.shownColor(29), unlit);
    // ... then all of them fade at once (no sweep from the left): segments of one zone are
    // always equal, whenever we look.
    for (int i = 0; i < 5; ++i) {
        // Each round pumps about 15 ms of events so the fade advances between the checks.
        pumpEvents(std::chrono::milliseconds(15));
        // Segments 0 and 21 share the accent zone and 22 and 26 the warning zone; equal colours at
        // every step mean one shared fade, not one started per segment.
        EXPECT_EQ(meter.shownColor(0), meter.shownColor(21));
        EXPECT_EQ(meter.shownColor(22), meter.shownColor(26));
    }
    // waitUntil polls until the fade lands on the accent; the test stops here if it never does.
    ASSERT_TRUE(waitUntil([&] { return meter.shownColor(0) == Theme::accent(); }));
    EXPECT_EQ(meter.shownColor(25), Theme::warning());
    EXPECT_EQ(meter.shownColor(29), Theme::record());

    // Without animations the new colours show at once.
    NoAnimations still;
    // NoAnimations turns animations back on when it is destroyed at the end of the test.
    meter.setLevel(0.f);
    EXPECT_EQ(meter.shownColor(0), unlit);
    EXPECT_EQ(meter.shownColor(29), unlit);
}

// An active button is drawn in the accent whether enabled or not; only an inactive one dims to the
// secondary text colour when disabled.
TEST(ToolbarButtonTest, LookFollowsActiveAndEnabled) {
    struct Case {
        bool enabled, active;
        QColor foreground;
    } cases[] = {
        {true, false, Theme::textPrimary()},
        {false, false, Theme::textSecondary()},
        {true, true, Theme::accent()},
        {false, true, Theme::accent()},
    };
    for (const Case& c : cases) {
        BlackBackdrop back;
        ToolbarButton button("Записи", "folder", c.enabled, c.active);
        EXPECT_EQ(button.foreground(), c.foreground) << c.enabled << c.active;
        EXPECT_EQ(button.sizeHint().height(), 34);
        {
            // This second button belongs to the backdrop and is destroyed with it at the end of
            // each iteration; the first stays unparented and is shown on its own for the click.
            auto* shown = new ToolbarButton("Записи", "folder", c.enabled, c.active, &back);
            shown->resize(shown->sizeHint());
            back.resize(shown->size());
            // Left of the icon, inside the capsule: accent 16 % when active, else white 6 %.
            const QColor fill = c.active ? Theme::withOpacity(Theme::accent(), 0.16) : Theme::white(0.06);
            // Point 8, 17 lies half way down the 34 px capsule and left of the icon; tolerance 2
            // absorbs rounding in the composite.
            EXPECT_TRUE(near(grabImage(back).pixelColor(8, 17), composite(fill, Qt::black), 2))
                << c.enabled << c.active;
        }
        QSignalSpy clicks(&button, &QAbstractButton::clicked);
        button.resize(button.sizeHint());
        button.show();
        // A click at the centre of a disabled button emits nothing, so the spy counts one only
        // when enabled.
        QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
        EXPECT_EQ(clicks.count(), c.enabled ? 1 : 0);
    }
}

TEST(PanelWidgetsTest, SectionToggleSegmentsSliderCorners) {
    // The caption shows the title in capitals.
    PanelSection section("Камера", new QLabel("x"));
    EXPECT_EQ(section.caption(), QString("КАМЕРА"));
    // Content narrower than the section sits at its left edge; a card takes the full width.
    for (bool narrow : {true, false}) {
        // CornerGrid's 72 px hint is narrower than the 280 px section, while SettingToggle is a
        // card that fills the width.
        QWidget* content = narrow ? static_cast<QWidget*>(new CornerGrid(AvatarStyle::Corner::topLeft))
                                  : new SettingToggle("Зеркало", std::nullopt, false);
        PanelSection wide("Угол", content);
        wide.resize(280, wide.sizeHint().height());
        wide.show();
        // Events are processed after show so the section's layout has placed its content before
        // the geometry is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(content->x(), 0) << narrow;
        EXPECT_EQ(content->width(), narrow ? 72 : 280) << narrow;
    }

    // With no subtitle passed, the toggle reports none.
    SettingToggle plain("Зеркало", std::nullopt, true);
    EXPECT_FALSE(plain.hasSubtitle());
    plain.resize(280, plain.sizeHint().height());
    plain.show();
    QSignalSpy toggled(&plain, &SettingToggle::toggled);
    // Pressed and released with the mouse, which Qt handles apart from click().
    QTest::mouseClick(plain.toggle(), Qt::LeftButton);
    // One mouse click turns the toggle from on to off and emits the new value, false, once.
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_FALSE(toggled.at(0).at(0).toBool());
    EXPECT_FALSE(plain.isOn());
    EXPECT_EQ(plain.toggle()->knobPosition(), 0.0);  // the knob follows the click
    // setOn moves the knob straight away but emits nothing, as the count below confirms.
    plain.setOn(true);
    EXPECT_EQ(toggled.count(), 1);  // setting from the model does not echo back
    EXPECT_EQ(plain.toggle()->knobPosition(), 1.0);
    // A model that refuses the click shows its own value from the signal: the knob shows it too.
    const QMetaObject::Connection refusing =
        QObject::connect(&plain, &SettingToggle::toggled, &plain, [&plain](bool on) { plain.setOn(!on); });
    QTest::mouseClick(plain.toggle(), Qt::LeftButton);
    EXPECT_TRUE(plain.isOn());
    EXPECT_EQ(plain.toggle()->knobPosition(), 1.0);
    QObject::disconnect(refusing);

    // Items carry a tag, an icon name and a tool tip; two items share tag 1, so selecting 1
    // highlights both the first and the last.
    SegmentedIcons segments({{1, "pip", "a"}, {2, "folder", "b"}, {1, "xmark", "c"}}, 1);
    EXPECT_TRUE(segments.isHighlighted(0));
    EXPECT_FALSE(segments.isHighlighted(1));
    EXPECT_TRUE(segments.isHighlighted(2));
    EXPECT_EQ(segments.button(1)->toolTip(), QString("b"));
    // A tag no item has highlights none.
    segments.setSelection(9);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(segments.isHighlighted(i));
    QSignalSpy picked(&segments, &SegmentedIcons::selectionChanged);
    segments.button(1)->click();
    segments.button(1)->click();  // already selected: written again
    // Both clicks emit, the second again carrying tag 2.
    ASSERT_EQ(picked.count(), 2);
    EXPECT_EQ(picked.at(1).at(0).toInt(), 2);

    // Value 0 within the range 0 to 1, shown as a percentage.
    LabeledSlider slider("Размер", 0, 0, 1);
    EXPECT_EQ(slider.valueText(), QString("0%"));
    slider.setValue(1.5);  // outside the range the text still follows
    EXPECT_EQ(slider.valueText(), QString("150%"));
    QSignalSpy moved(&slider, &LabeledSlider::valueChanged);
    slider.resize(216, 40);
    slider.show();
    ContinuousSlider* bar = slider.slider();
    // Press and release at the bar's middle, which maps to about half the range; valueChanged may
    // fire more than once, so only its last value is checked.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 2));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 2));
    ASSERT_GE(moved.count(), 1);
    EXPECT_NEAR(moved.last().at(0).toDouble(), 0.5, 0.01);
    EXPECT_EQ(slider.valueText(), QString("50%"));

    // Clicking the corner already chosen still emits, so two clicks give two signals.
    CornerGrid grid(AvatarStyle::Corner::bottomRight);
    QSignalSpy corners(&grid, &CornerGrid::cornerChanged);
    grid.cell(AvatarStyle::Corner::bottomRight)->click();
    grid.cell(AvatarStyle::Corner::topLeft)->click();
    ASSERT_EQ(corners.count(), 2);
    EXPECT_EQ(grid.corner(), AvatarStyle::Corner::topLeft);
}

TEST(PanelWidgetsTest, SegmentsShowTheirTitlesWholeOnAsManyRowsAsTheyNeed) {
    // Equal widths while every title fits so; widths after the titles when only that fits;
    // else more rows, the titles never cut to "…".
    const QStringList titles = {"Нет", "Pop", "Снизу", "Fade", "3D-поворот", "Из глубины"};
    SegmentedText row(titles);
    // The row's margins and the spacing between buttons enter every case width below.
    const QMargins margins = row.layout()->contentsMargins();
    int asked = 0, widest = 0;
    for (int i = 0; i < row.count(); ++i) {
        asked += row.button(i)->sizeHint().width();
        widest = std::max(widest, row.button(i)->sizeHint().width());
    }
    const int between = row.layout()->spacing();
    // spacing totals the five gaps between the six buttons plus the left and right margins.
    const int spacing = between * (row.count() - 1) + margins.left() + margins.right();
    int firstHalf = 0, secondHalf = 0;
    // firstHalf and secondHalf are the hinted widths of titles 0 to 2 and 3 to 5, the two rows of
    // three that a split gives.
    for (int i = 0; i < row.count(); ++i) (i < 3 ? firstHalf : secondHalf) += row.button(i)->sizeHint().width();
    enum Widths { equal, afterTitles, either };
    struct Case {
        const char* name;
        int width;
        int rows;
        Widths widths;
    };
    // The first width gives every button the widest hint; the second is the sum of hints plus 6
    // px; the third holds the wider half with its two gaps; the last is half the widest title, so
    // each button goes on a row of its own.
    const Case cases[] = {
        {"room for equal widths", widest * 6 + spacing, 1, equal},
        {"room for the titles only", asked + spacing + 6, 1, afterTitles},
        {"two rows of three", std::max(firstHalf, secondHalf) + 2 * between + margins.left() + margins.right(), 2,
         either},
        {"narrower than any title", widest / 2, 6, equal},
    };
    row.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The height follows heightForWidth so the row has room for as many rows as it asks for at
        // that width.
        row.setFixedWidth(c.width);
        row.setFixedHeight(row.heightForWidth(c.width));
        QApplication::processEvents();
        // Distinct tops count the rows; distinct widths tell equal buttons from buttons sized
        // after their titles.
        std::set<int> tops, widths;
        for (int i = 0; i < row.count(); ++i) {
            tops.insert(row.button(i)->y());
            widths.insert(row.button(i)->width());
            // Titles are checked whole only where the row is at least as wide as the widest title.
            if (c.width >= widest) {
                EXPECT_EQ(row.shownTitle(i), titles[i]);
            }
            // Whatever the arrangement, no button reaches past the row's right edge.
            EXPECT_LE(row.button(i)->geometry().right(), c.width - 1);
        }
        EXPECT_EQ(int(tops.size()), c.rows);
        if (c.widths == equal) {
            EXPECT_LE(widths.size(), 2u);  // a pixel left over goes to the first ones
        }
        if (c.widths == afterTitles) {
            // More than two distinct widths means the buttons follow their titles instead of
            // sharing the row equally.
            EXPECT_GT(widths.size(), 2u);
        }
    }
}

TEST(PanelWidgetsTest, SizesOfTheKit) {
    SegmentedIcons segments({{1, "pip", "a"}, {2, "folder", "b"}, {3, "xmark", "c"}}, 1);
    // The corner grid's hint is 2 × 30 + 4 + 8 = 72 wide and 2 × 20 + 4 + 8 = 52 high: two cells,
    // one 4 px gap and 4 px of padding on each side.
    CornerGrid grid(AvatarStyle::Corner::topLeft);
    LevelMeter meter(30);
    // Segment buttons 32 high in 4 px of padding; corner cells 30 × 20, 4 apart, in 4 px.
    const std::tuple<const char*, QWidget*, int, int> cases[] = {
        {"segments", &segments, -1, 40},
        {"corner grid", &grid, 72, 52},
        {"level meter", &meter, -1, 6},
    };
    // A width of −1 leaves the hint's width unchecked, as for the segments and the meter.
    for (const auto& [name, widget, width, height] : cases) {
        const QSize hint = widget->sizeHint();
        if (width >= 0) {
            EXPECT_EQ(hint.width(), width) << name;
        }
        EXPECT_EQ(hint.height(), height) << name;
    }
    // The items share the row equally.
    segments.resize(304, 40);
    segments.show();
    QCoreApplication::processEvents();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(segments.button(i)->width(), 96) << i;
        EXPECT_EQ(segments.button(i)->height(), 32) << i;
    }

    // The switch stays vertically centred with one line of text or two.
    for (const std::optional<QString>& subtitle : {std::optional<QString>(), std::optional<QString>("Подпись")}) {
        SettingToggle toggle("Зеркало", subtitle, false);
        toggle.resize(280, toggle.sizeHint().height());
        toggle.show();
        QCoreApplication::processEvents();
        // The switch's centre must lie within 1 px of the row's middle.
        EXPECT_NEAR(toggle.toggle()->geometry().center().y(), toggle.rect().center().y(), 1) << subtitle.has_value();
        // geometry().right() is the last pixel column, hence the − 1: the switch ends 12 px in
        // from the row's right edge.
        EXPECT_EQ(toggle.toggle()->geometry().right(), toggle.width() - 12 - 1);
    }
}

TEST(PanelWidgetsTest, DisabledControlsLookDisabled) {
    NoAnimations still;
    // The brightest thing a control draws on black (a knob, the chosen cell, a selected
    // icon): a disabled control must draw it visibly fainter.
    auto brightness = [](QWidget& widget) {
        // brightness places the widget at 0, 0 on a black backdrop of its size, takes the highest
        // grey level of the grab, then detaches it again.
        BlackBackdrop back;
        widget.setParent(&back);
        widget.move(0, 0);
        back.resize(widget.size());
        const QImage image = grabImage(back);
        int brightest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) brightest = std::max(brightest, qGray(image.pixel(x, y)));
        // The widget leaves the backdrop before that is destroyed at the lambda's end; otherwise
        // QWidget's destructor would delete a child the unique_ptr still owns.
        widget.setParent(nullptr);
        return brightest;
    };
    // Each case builds its control in a state that draws its bright part: a checked switch, a
    // selected segment, a slider at 0.7, a chosen corner.
    std::vector<std::pair<const char*, std::function<std::unique_ptr<QWidget>()>>> cases = {
        {"switch",
         [] {
             auto w = std::make_unique<Switch>();
             w->setChecked(true);
             w->resize(w->sizeHint());
             return std::unique_ptr<QWidget>(std::move(w));
         }},
        {"segments",
         [] {
             auto w = std::make_unique<SegmentedIcons>(
                 std::vector<SegmentedIcons::Item>{{1, "pip", ""}, {2, "photo", ""}}, 1);
             w->resize(120, 40);
             return std::unique_ptr<QWidget>(std::move(w));
         }},
        {"slider",
         [] {
             auto w = std::make_unique<ContinuousSlider>(0, 1);
             w->setValue(0.7);
             w->resize(160, 20);
             return std::unique_ptr<QWidget>(std::move(w));
         }},
        {"corner grid",
         [] {
             auto w = std::make_unique<CornerGrid>(AvatarStyle::Corner::topRight);
             w->resize(w->sizeHint());
             return std::unique_ptr<QWidget>(std::move(w));
         }},
    };
    for (const auto& [name, make] : cases) {
        auto enabled = make();
        // Two identical controls are built so each is measured in one state only.
        auto disabled = make();
        disabled->setEnabled(false);
        const int on = brightness(*enabled), off = brightness(*disabled);
        // Disabled must be darker than three quarters of the enabled brightness, under 180 when
        // enabled reaches 240, yet not black.
        EXPECT_LT(off, on * 3 / 4) << name;
        EXPECT_GT(off, 0) << name;
    }
}

TEST(PanelWidgetsTest, CheckerboardPattern) {
    // The image starts red so any pixel the checkerboard leaves unpainted fails the comparison.
    QImage image(20, 13, QImage::Format_ARGB32);
    image.fill(Qt::red);
    {
        QPainter painter(&image);
        Checkerboard::paint(painter, QSizeF(20, 13));
    }
    const QColor light = QColor::fromRgbF(0.82f, 0.82f, 0.82f), dark = QColor::fromRgbF(0.68f, 0.68f, 0.68f);
    // Dark squares at x = 0, 12 in rows y = 0 and 12; at x = 6, 18 in the row y = 6.
    struct Probe {
        int x, y;
        bool dark;
    } probes[] = {{0, 0, true},  {6, 0, false},  {12, 0, true}, {18, 0, false}, {0, 6, false}, {6, 6, true},
                  {18, 6, true}, {19, 11, true}, {0, 12, true}, {6, 12, false}, {12, 12, true}};
    // Squares are 6 px, dark where column and row indices share parity: 19, 11 is column 3, row 1
    // and so dark, and probes at x 18 and 19 and at y 12 check the squares cut at the image's
    // right and bottom edges.
    for (const Probe& p : probes)
        EXPECT_EQ(image.pixelColor(p.x, p.y).rgb(), (p.dark ? dark : light).rgb()) << p.x << "," << p.y;
}

TEST(PanelWidgetsTest, CollapsibleTakesNoRoomWhenClosed) {
    // A stretch below the box keeps the column from handing it extra height, so its height comes
    // from its own hint.
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    auto* inner = new QLabel("содержимое");
    inner->setMinimumHeight(40);
    auto* box = new Collapsible(true, inner);
    layout->addWidget(box);
    layout->addStretch(1);
    column.resize(200, 200);
    column.show();
    QCoreApplication::processEvents();
    EXPECT_GE(box->height(), 40);
    box->setOpen(false);
    // activate applies the layout at once instead of waiting for the event loop.
    column.layout()->activate();
    EXPECT_EQ(box->height(), 0);
    // Closed, the box also lets mouse events pass through.
    EXPECT_TRUE(box->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(box->content(), inner);  // kept, with its state
    box->setOpen(true);
    column.layout()->activate();
    EXPECT_GE(box->height(), 40);
}

TEST(IconsTest, EveryNameDrawsSomethingInsideItsBox) {
    // Every symbol name the studio's views and panels ask for.
    const QStringList used = {"arrow.clockwise",
                              "arrow.counterclockwise",
                              "arrow.up.left.and.arrow.down.right",
                              "backward.end.fill",
                              "checkmark",
                              "checkmark.circle.fill",
                              "checkmark.shield",
                              "chevron.up.chevron.down",
                              "circle.lefthalf.filled",
                              "dot.radiowaves.left.and.right",
                              "drop.halffull",
                              "exclamationmark.triangle.fill",
                              "folder",
                              "info.circle.fill",
                              "lock.slash",
                              "macwindow",
                              "macwindow.badge.plus",
                              "mic.fill",
                              "mic.slash.fill",
                              "paintpalette",
                              "pause.fill",
                              "person.crop.rectangle",
                              "person.wave.2.fill",
                              "photo",
                              "pip",
                              "play.circle",
                              "play.fill",
                              "plus",
                              "rectangle",
                              "rectangle.dashed.badge.record",
                              "rectangle.on.rectangle",
                              "scissors",
                              "slash.circle",
                              "slider.horizontal.3",
                              "sparkles.tv",
                              "speaker.wave.2.fill",
                              "speaker.wave.3.fill",
                              "square.and.arrow.down",
                              "stop.circle.fill",
                              "text.alignleft",
                              "textformat",
                              "video.fill",
                              "video.slash",
                              "video.slash.fill",
                              "waveform.circle",
                              "xmark"};
    // Each picture's raw bytes key the map, so two names drawing identical pixels collide.
    std::map<QByteArray, QString> pictures;  // no two names may share a picture
    for (const QString& name : used) {
        ASSERT_TRUE(Icons::has(name)) << name.toStdString();
        // A 20 px box drawn at 10, 10 in a 40 px image leaves 10 px on every side in which stray
        // strokes show up.
        QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            Icons::paint(painter, name, QRectF(10, 10, 20, 20), Qt::white);
        }
        int inside = 0, outside = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) {
                // Pixels from 9 to 30 count as inside: the box covers 10 to 29, with one pixel of
                // slack on each side for antialiasing.
                if (qAlpha(image.pixel(x, y)) == 0) continue;
                (x >= 9 && x <= 30 && y >= 9 && y <= 30 ? inside : outside)++;
            }
        // At least 16 painted pixels inside the box are required for each name.
        EXPECT_GT(inside, 15) << name.toStdString();
        EXPECT_EQ(outside, 0) << name.toStdString();
        const QByteArray bytes(reinterpret_cast<const char*>(image.constBits()), int(image.sizeInBytes()));
        // emplace leaves the map unchanged on a duplicate key and returns the earlier entry, whose
        // name goes into the failure message.
        const auto [it, fresh] = pictures.emplace(bytes, name);
        EXPECT_TRUE(fresh) << name.toStdString() << " looks like " << it->second.toStdString();
    }
    // An unknown name draws nothing rather than failing.
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    Icons::paint(painter, "no.such.symbol", QRectF(0, 0, 20, 20), Qt::white);
    painter.end();
    // The result must equal a freshly cleared image, pixel for pixel.
    EXPECT_EQ(image, [] {
        QImage empty(20, 20, QImage::Format_ARGB32_Premultiplied);
        empty.fill(Qt::transparent);
        return empty;
    }());
}

TEST(ThemeTest, CardLook) {
    QImage image(100, 60, QImage::Format_ARGB32);
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        // The image is black so the card's translucent parts read as composites over black.
        paintCard(painter, QRectF(0, 0, 100, 60));
    }
    EXPECT_TRUE(near(image.pixelColor(50, 30), Theme::elevated(), 1));
    // The top row: half covered by the fill, wholly by the centred 1 px outline.
    const QColor halfFill = composite(
        QColor::fromRgbF(Theme::elevated().redF(), Theme::elevated().greenF(), Theme::elevated().blueF(), 0.5f),
        Qt::black);
    // The border is composited over the half-covered fill, with a tolerance of 3.
    EXPECT_TRUE(near(image.pixelColor(50, 0), composite(Theme::border(), halfFill), 3));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));  // outside the rounded corner
}

TEST(TextLabelsTest, ElideAndWrapWithinTheirWidth) {
    const QString ellipsis(QChar(0x2026));
    for (bool tabular : {false, true}) {
        ElidedLabel label("Запись 2024-05-17 12:30:45", uiFont(13), Theme::textPrimary());
        label.setTabularDigits(tabular);
        // The hint's width is the full text's width, at which shownText returns the text
        // unchanged.
        const qreal full = label.sizeHint().width();
        EXPECT_EQ(label.shownText(full), label.text()) << tabular;
        const QString cut = label.shownText(full / 2);
        EXPECT_TRUE(cut.endsWith(ellipsis)) << tabular << " " << cut.toStdString();
        EXPECT_LT(cut.size(), label.text().size()) << tabular;
        // Tabular digits are measured with tabularTextWidth and proportional ones with the font's
        // metrics, to check the cut text fits in half the width.
        const qreal cutWidth =
            tabular ? tabularTextWidth(label.font(), cut) : QFontMetricsF(label.font()).horizontalAdvance(cut);
        EXPECT_LE(cutWidth, full / 2) << tabular;
        // At zero width nothing shows, not even the ellipsis.
        EXPECT_EQ(label.shownText(0), QString()) << tabular;
        EXPECT_EQ(label.minimumSizeHint().width(), 0) << "it may shrink to nothing";
    }

    struct Case {
        const char* text;
        qreal width;
        int lines;
        bool cut;
    } cases[] = {
        {"Коротко", 300, 1, false},
        {"Первая строка\nвторая строка", 2000, 1, false},  // outside line breaks do not add lines
        {"<b>нет</b> & <i>да</i>", 2000, 1, false},        // markup stays text
        {"очень длинная причина очень длинная причина очень длинная причина очень длинная причина", 150, 2, true},
    };
    for (const Case& c : cases) {
        // Each label allows two lines at most, so the long text at 150 px ends its second line
        // with an ellipsis.
        WrappedLabel label(QString::fromUtf8(c.text), uiFont(12), Theme::textSecondary(), 2);
        const QStringList lines = label.linesForWidth(c.width);
        ASSERT_EQ(lines.size(), c.lines) << c.text;
        EXPECT_EQ(lines.back().endsWith(ellipsis), c.cut) << c.text;
        if (!c.cut) {
            // Uncut, the lines joined together give back the text with its newline read as a
            // space.
            EXPECT_EQ(lines.join(""), QString::fromUtf8(c.text).replace('\n', ' ')) << c.text;
        }
    }
}

TEST(WidgetKitScreenshot, EveryWidgetAndIcon) {
    NoAnimations still;
    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    // Without the directory the test is skipped, so ordinary runs write no file.
    if (!dir) GTEST_SKIP() << "QEV_TEST_ARTEFACTS not set; no picture written";
    // Widgets added to the nested layouts are reparented onto the sheet, which therefore owns
    // everything built below.
    Sheet sheet(Theme::panel());
    auto* columns = new QHBoxLayout(&sheet);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new ToolbarButton("Суфлёр", "text.alignleft", true, false));
    buttons->addWidget(new ToolbarButton("Трансляция", "dot.radiowaves.left.and.right", true, true));
    // The four buttons cover each combination of enabled and active.
    buttons->addWidget(new ToolbarButton("Мини-окно", "pip", false, false));
    buttons->addWidget(new ToolbarButton("Монтаж", "scissors", false, true));
    left->addLayout(buttons);
    auto* texts = new QHBoxLayout;
    texts->addWidget(new ProminentButton("Открыть настройки"));
    auto* elided = new ElidedLabel("Длинное название записи, которое не помещается", uiFont(13), Theme::textPrimary());
    elided->setFixedWidth(180);
    texts->addWidget(elided);
    texts->addStretch(1);
    left->addLayout(texts);
    left->addWidget(
        new WrappedLabel("Камера недоступна: устройство занято другой программой или отключено, "
                         "проверьте подключение и попробуйте снова",
                         uiFont(12), Theme::textSecondary(), 2));
    auto* meter = new LevelMeter(30);
    // At 0.95, 28.5 of 30 segments light, reaching the record zone; the second meter at 0.5 stays
    // in the accent zone.
    meter->setLevel(0.95f);
    left->addWidget(meter);
    auto* half = new LevelMeter(30);
    half->setLevel(0.5f);
    left->addWidget(half);
    left->addWidget(new PanelSection("Камера", new SettingToggle("Зеркало", std::nullopt, true)));
    left->addWidget(
        new SettingToggle("Размытие фона", QString("Отделяет человека от фона, немного нагружает процессор"), false));
    auto* disabled = new SettingToggle("Выключено", std::nullopt, true);
    disabled->setEnabled(false);
    left->addWidget(disabled);
    left->addWidget(new SegmentedIcons({{0, "person.crop.rectangle", "Как есть"},
                                        {1, "drop.halffull", "Размытие"},
                                        {2, "paintpalette", "Цвет"},
                                        {3, "photo", "Картинка"}},
                                       1));
    left->addWidget(new LabeledSlider("Яркость", 0.125, 0, 1));
    auto* corners = new QHBoxLayout;
    corners->addWidget(new CornerGrid(AvatarStyle::Corner::bottomRight));
    auto* board = new Checkerboard;
    board->setFixedSize(80, 50);
    corners->addWidget(board);
    corners->addStretch(1);
    left->addLayout(corners);
    left->addStretch(1);

    auto* grid = new QGridLayout;
    const QStringList names = Icons::names();
    // Icons go two to a row: name i sits at row i / 2, column i % 2.
    for (int i = 0; i < names.size(); ++i) {
        auto* cell = new QHBoxLayout;
        cell->addWidget(new IconView(names[i], 20, Theme::textPrimary()));
        QLabel* name = new QLabel(names[i]);
        name->setStyleSheet("color: rgba(255,255,255,120); font-size: 10px");
        cell->addWidget(name, 1);
        grid->addLayout(cell, i / 2, i % 2);
    }
    right->addLayout(grid);
    right->addStretch(1);

    // saveScreenshot writes the 900 × 600 sheet as widget-kit.png in the directory from the
    // environment.
    sheet.resize(900, 600);
    saveScreenshot(sheet, dir, "widget-kit.png");
}
