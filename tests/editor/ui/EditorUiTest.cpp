/*
 * Checks the editor's interface in Google Test under Qt. The pure helpers come first: clock text,
 * the fitted video rectangle, the edit note, the flow layout, transcript tokens, and word and chip
 * looks. Then come widgets built on a real EditSession over a temporary recordings folder. The
 * fixture makes that folder and gives every session it creates the same manual scheduler. Widget
 * tests drive input through QTest clicks, key presses, typed text and hand-sent mouse events, then
 * read the result back from the session, the widgets or pixels of a rendered picture.
 */
#include "EditorUiTestSupport.h"
#include "editor/core/EditTestSupport.h"
#include "editor/core/EditSession.h"
#include "editor/ui/EditorView.h"
#include "editor/ui/FormatClock.h"
#include "editor/ui/LibraryPanel.h"
#include "editor/ui/PlayerPane.h"
#include "editor/ui/SecondaryText.h"
#include "editor/ui/TimelineStrip.h"
#include "editor/ui/TranscriptPane.h"
#include "editor/ui/WordFlow.h"
#include "ui/kit/KitTestSupport.h"
#include "settings/PlateFont.h"
#include "ui/kit/Theme.h"

#include <QLabel>
#include <QPainter>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qev {
namespace {

using test::makeRecording;

// --- formatClock ---------------------------------------------------------------------------

TEST(FormatClock, MinutesSecondsAndCutTenths) {
    // Tenths are cut, not rounded, so 1.99 shows 00:01.9 and 59.99 stays 00:59.9 instead of
    // reaching a minute. Minutes never wrap into hours: 3725.5 s is 62 min 5.5 s, and 6000.04 s
    // needs three minute digits.
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char* shown;
    } cases[] = {
        {0, "00:00.0"},
        {1.99, "00:01.9"},
        {59.75, "00:59.7"},
        {61.25, "01:01.2"},
        {3725.5, "62:05.5"},
        {59.99, "00:59.9"},
        {600, "10:00.0"},
        {6000.04, "100:00.0"},
        // Not a time: shown as zero, never a crash.
        {std::nan(""), "00:00.0"},
        {inf, "00:00.0"},
        {-inf, "00:00.0"},
        {1e300, "00:00.0"},
        {-1e300, "00:00.0"},
        {-0.5, "00:00.0"},
        {9.3e18, "00:00.0"},
    };
    // Streaming the seconds into the failure message names the row that failed.
    for (const auto& c : cases) EXPECT_EQ(formatClock(c.seconds), QString(c.shown)) << c.seconds;
}

// --- video rectangle and edit note ----------------------------------------------------------

TEST(PlayerPaneGeometry, VideoRectangleFitsThePictureWhole) {
    // Each row is an aspect ratio, the area to fill and the expected rectangle, centred on the
    // spare axis. For 16:9 in 1000×400 the height limits: width 400·16/9 = 711.111, x = (1000 −
    // 711.111)/2 = 144.444. For 2.0 in 400×800 the width limits: height 200, y = (800 − 200)/2 =
    // 300. A zero, negative or NaN aspect gives back the whole area, and an empty side stays
    // empty.
    const struct {
        double aspect;
        QSizeF area;
        QRectF expected;
    } cases[] = {
        {16.0 / 9.0, {1000, 400}, {144.444, 0, 711.111, 400}},
        {9.0 / 16.0, {800, 600}, {231.25, 0, 337.5, 600}},
        {2.0, {400, 800}, {0, 300, 400, 200}},
        {0, {400, 300}, {0, 0, 400, 300}},
        {-1, {400, 300}, {0, 0, 400, 300}},
        {std::nan(""), {400, 300}, {0, 0, 400, 300}},
        {1.5, {0, 300}, {0, 0, 0, 300}},
        {1.5, {400, 0}, {0, 0, 400, 0}},
    };
    for (const auto& c : cases) {
        const QRectF r = fittedVideoRect(c.aspect, c.area);
        // The 0.01 tolerance absorbs the three-decimal rounding of the expected values.
        EXPECT_NEAR(r.x(), c.expected.x(), 0.01) << c.aspect;
        EXPECT_NEAR(r.y(), c.expected.y(), 0.01) << c.aspect;
        EXPECT_NEAR(r.width(), c.expected.width(), 0.01) << c.aspect;
        EXPECT_NEAR(r.height(), c.expected.height(), 0.01) << c.aspect;
    }
}

// The rows bound the threshold: 0.04 s and 0.05 s removed give no note, while 0.06 s gives one.
// Zero length gives none. The note shows the edited length, then the removed length, both through
// formatClock's cut tenths. So 10 → 9.94 shows 00:09.9, and the 0.06 s removed reads 00:00.0 even
// though the note appears. For 125 → 65, 60 s removed reads 01:00.0.
TEST(PlayerPaneGeometry, EditNoteOnlyWhenMoreThanAFiftiethIsCut) {
    EXPECT_EQ(editNoteText(10, 10), QString());
    EXPECT_EQ(editNoteText(2.05, 2.0), QString());
    EXPECT_EQ(editNoteText(10, 9.96), QString());
    EXPECT_EQ(editNoteText(0, 0), QString());
    EXPECT_EQ(editNoteText(10, 9.94), QStringLiteral("после монтажа 00:09.9 · вырезано 00:00.0"));
    EXPECT_EQ(editNoteText(125, 65), QStringLiteral("после монтажа 01:05.0 · вырезано 01:00.0"));
}

// --- the flow -------------------------------------------------------------------------------

TEST(FlowLayoutTest, RowsBreakAndPlaceAsTheTableSays) {
    // The rows pin the spacing: 6 px between children on a row and 10 px between rows. Two 50 px
    // children need 50 + 6 + 50 = 106, so a width of 106 keeps them together and 105 wraps them.
    // With no width the row is 600 wide: 300 + 6 + 290 = 596 fits, but adding 6 + 10 exceeds 600.
    // A row is as tall as its tallest child, so 34 puts the next row at 44. The reported width is
    // the given width, even when one child is wider.
    const struct {
        const char* name;
        std::optional<double> width;
        std::vector<QSizeF> sizes;
        QSizeF size;
        std::vector<QPointF> origins;
    } cases[] = {
        {"no children", 300, {}, {300, 0}, {}},
        {"first child wider than the row stays on it", 100, {{150, 20}, {30, 20}}, {100, 50}, {{0, 0}, {0, 30}}},
        {"no width: 600", std::nullopt, {{300, 20}, {290, 20}, {10, 20}}, {600, 50}, {{0, 0}, {306, 0}, {0, 30}}},
        {"exact fit shares the row", 106, {{50, 20}, {50, 20}}, {106, 20}, {{0, 0}, {56, 0}}},
        {"one point more wraps", 105, {{50, 20}, {50, 20}}, {105, 50}, {{0, 0}, {0, 30}}},
        {"the tallest child sets the row", 200, {{50, 20}, {50, 34}, {150, 10}}, {200, 54}, {{0, 0}, {56, 0}, {0, 44}}},
        {"children hang from the row's top", 200, {{50, 40}, {50, 10}}, {200, 40}, {{0, 0}, {56, 0}}},
    };
    const FlowLayout flow;
    for (const auto& c : cases) {
        EXPECT_EQ(flow.sizeThatFits(c.width, c.sizes), c.size) << c.name;
        // place needs a concrete rectangle, so the no-width row is placed at the same 600 that
        // sizeThatFits assumed.
        const double width = c.width.value_or(600);
        // The rectangle starts at (10, 20), and the expected origins are shifted by that corner.
        // This checks that origins come out in the rectangle's own coordinates plus its position.
        const auto origins = flow.place(QRectF(10, 20, width, 0), c.sizes);
        ASSERT_EQ(origins.size(), c.origins.size()) << c.name;
        for (std::size_t i = 0; i < origins.size(); ++i)
            EXPECT_EQ(origins[i], c.origins[i] + QPointF(10, 20)) << c.name << " child " << i;
    }
}

// A token with index −1 is a pause chip spanning a silence; the others carry a word index and the
// word's times. At a threshold of 0.8, a gap of exactly 0.8 (0.5 → 1.3) gets a chip and 0.79 does
// not. A chip covers the silence before the first word (0 → 1.0), but never anything after the
// last word. The gap is measured from the latest end so far: c starts at 3.5 after a's end at 3.0,
// a gap of 0.5, not the 2.3 since b's end.
TEST(FlowLayoutTest, TokensPutChipsBeforeLongSilences) {
    const struct {
        const char* name;
        std::vector<test::W> words;
        std::vector<TranscriptToken> tokens;
    } cases[] = {
        {"silence before the first word", {{"a", 1.0, 1.2}}, {{-1, 0, 1.0}, {0, 1.0, 1.2}}},
        {"exactly the threshold", {{"a", 0, 0.5}, {"b", 1.3, 1.5}}, {{0, 0, 0.5}, {-1, 0.5, 1.3}, {1, 1.3, 1.5}}},
        {"0.01 s shorter", {{"a", 0, 0.5}, {"b", 1.29, 1.5}}, {{0, 0, 0.5}, {1, 1.29, 1.5}}},
        {"nothing after the last word", {{"a", 0, 0.5}}, {{0, 0, 0.5}}},
        {"measured from the latest end",
         {{"a", 0, 3.0}, {"b", 1.0, 1.2}, {"c", 3.5, 4.0}},
         {{0, 0, 3.0}, {1, 1.0, 1.2}, {2, 3.5, 4.0}}},
        {"no words", {}, {}},
    };
    for (const auto& c : cases) {
        // A fresh project per row keeps one row's words from reaching the next.
        EditProject project;
        project.pauseThreshold = 0.8;
        project.words = test::makeWords(c.words);
        EXPECT_EQ(transcriptTokens(project), c.tokens) << c.name;
    }
}

TEST(WordLabelTest, LooksDecideWeightColourAndMarks) {
    const WordLook plain;
    // All seven flags are set; the default-built plain look is the other extreme.
    WordLook every{true, true, true, true, true, true, true};
    EXPECT_FALSE(WordLabel::isBold(plain));
    EXPECT_TRUE(WordLabel::isBold(every));
    // The word font is 17 px. The flags switch it from Normal to DemiBold, and the heavier weight
    // makes the same word measure wider.
    EXPECT_EQ(WordLabel::font(plain).pixelSize(), 17);
    EXPECT_EQ(WordLabel::font(plain).weight(), QFont::Normal);
    EXPECT_EQ(WordLabel::font(every).weight(), QFont::DemiBold);
    EXPECT_GT(WordLabel::size(QStringLiteral("слово"), every).width(),
              WordLabel::size(QStringLiteral("слово"), plain).width());

    // Drawn on black with room for the marks around: no flag leaves the background clear, every
    // flag draws the selection fill, the break bar after the word and the title badge above.
    auto draw = [](const WordLook& look) {
        // On a 120×60 black image, the label is placed at (20, 20), leaving room on every side for
        // marks drawn outside the word's rectangle. The lambda returns both the picture and that
        // rectangle for sampling.
        QImage image(120, 60, QImage::Format_ARGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        const QSizeF size = WordLabel::size(QStringLiteral("ab"), look);
        WordLabel::paint(painter, QRectF(QPointF(20, 20), size), QStringLiteral("ab"), look);
        return std::make_pair(image, QRectF(QPointF(20, 20), size));
    };
    auto [none, noneRect] = draw(plain);
    // The pixel just inside the lower-left corner stays pure black, so a plain look paints no
    // background.
    EXPECT_EQ(none.pixelColor(noneRect.left() + 1, int(noneRect.bottom()) - 1), QColor(Qt::black));
    auto [all, allRect] = draw(every);
    // The same corner, sampled two pixels above the bottom, must carry some blue and green: the
    // selection fill.
    const QColor fill = all.pixelColor(int(allRect.left()) + 1, int(allRect.bottom()) - 2);
    EXPECT_GT(fill.blue() + fill.green(), 40) << "selection fill";
    // The pixel 4 px right of the rectangle at mid-height lies outside the word. It must match the
    // accent colour within 30: the break bar.
    const QColor bar = all.pixelColor(int(allRect.right()) + 4, int(allRect.center().y()));
    EXPECT_TRUE(test::near(bar, Theme::accent(), 30)) << "break bar";
    // The pixel at the right edge, 6 px above the top, is where the title badge sits. It must be
    // light.
    const QColor badge = all.pixelColor(int(allRect.right()), int(allRect.top()) - 6);
    EXPECT_GT(badge.lightness(), 150) << "title badge";
}

// "textSecondary at opacity a" multiplies the colour's own alpha; the pause chip is set in the
// interface's rounded design.
TEST(EditorLooks, SecondaryTextOpacityMultipliesAndThePauseChipIsRounded) {
    // Alpha is multiplied while the RGB channels stay untouched, so a = 1.0 gives textSecondary
    // itself.
    for (double a : {0.45, 0.5, 0.7, 1.0}) {
        SCOPED_TRACE(a);
        EXPECT_NEAR(secondaryTextAt(a).alphaF(), Theme::textSecondary().alphaF() * a, 0.01);
        EXPECT_EQ(secondaryTextAt(a).rgb(), Theme::textSecondary().rgb());
    }
    // The chip's font must match the rounded plate font at 11 px Medium in family, size and
    // weight.
    const QFont rounded = PlateFont::withID("rounded")->nsFont(11, QFont::Medium);
    EXPECT_EQ(PauseChip::font().family(), rounded.family());
    EXPECT_EQ(PauseChip::font().pixelSize(), 11);
    EXPECT_EQ(PauseChip::font().weight(), QFont::Medium);
}

// --- the window on a session ---------------------------------------------------------------

class EditorViewTest : public ::testing::Test {
protected:
    // The session's root is a Recordings folder inside the temporary directory, and each test
    // creates recording folders under it.
    void SetUp() override {
        root = dir.path() / "Recordings";
        std::filesystem::create_directories(root);
    }
    // Every session made in a test shares the fixture's one ManualScheduler.
    std::unique_ptr<EditSession> makeSession() { return std::make_unique<EditSession>(root, scheduler); }
    test::NoAnimations still;
    test::TempDir dir;
    std::filesystem::path root;
    std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
};

TEST_F(EditorViewTest, LibraryListsTheSessionsRecordingsInOrder) {
    auto session = makeSession();
    EditorView view(*session);
    view.resize(1200, 720);
    view.show();
    // Empty root: the header and no rows, no placeholder text.
    EXPECT_TRUE(view.library()->rows().empty());
    EXPECT_FALSE(view.showsEditing());
    EXPECT_TRUE(view.emptyState()->isVisible());

    // Only this recording gets a project file (knownProject). notes.txt sits among its files so
    // the rescan below can show which files are listed.
    const auto older = makeRecording(root, "2024-05-01_12-30-00", {"program.mov", "microphone.wav", "notes.txt"},
                                     test::knownProject());
    const auto newer = makeRecording(root, "abc", {"camera.mov"});
    const auto third = makeRecording(root, "a_b_c", {"screen.mov", "camera.mov", "program.mov"});
    // These hand-made items give the file lists and project flags the rows should echo.
    RecordingItem o{older, Date::min(), {"microphone.wav", "program.mov"}, true};
    RecordingItem n{newer, Date::min(), {"camera.mov"}, false};
    RecordingItem t{third, Date::min(), {"camera.mov", "program.mov", "screen.mov"}, false};
    // Rows keep the order given to setRecordings (n, t, o), not an alphabetical or date order.
    // Titles turn underscores into spaces: a_b_c reads as "a b c".
    session->setRecordings({n, t, o});
    auto rows = view.library()->rows();
    ASSERT_EQ(rows.size(), 3u);
    const struct {
        const char* title;
        std::filesystem::path folder;
        bool project;
    } expected[] = {{"abc", newer, false}, {"a b c", third, false}, {"2024-05-01 12-30-00", older, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recordingTitle(rows[i]->item()), QString(expected[i].title));
        EXPECT_EQ(rows[i]->item().folder, expected[i].folder);
        EXPECT_EQ(rows[i]->item().hasProject, expected[i].project);
        EXPECT_FALSE(rows[i]->isOpen());
    }

    // The rescan button lists the real folder: all three, files sorted, project found.
    QTest::mouseClick(view.library()->rescanButton(), Qt::LeftButton);
    // After the rescan, the older recording's files equal o.files. So notes.txt is left out and
    // the other two are listed in sorted order.
    rows = view.library()->rows();
    ASSERT_EQ(rows.size(), 3u);
    for (auto* row : rows) {
        if (row->item().folder == older) {
            EXPECT_EQ(row->item().files, o.files);
        }
    }

    // A click opens; the open row is highlighted; the editing layout replaces the empty state.
    QSignalSpy opened(session.get(), &EditSession::currentChanged);
    RecordingRow* row = nullptr;
    for (auto* r : rows) {
        if (r->item().folder == older) row = r;
    }
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(session->current());
    EXPECT_EQ(session->current()->folder, older);
    EXPECT_TRUE(row->isOpen());
    EXPECT_TRUE(view.showsEditing());
    EXPECT_TRUE(view.toolsColumn()->isVisible());
    // The small project's words are available right after the click, with no wait, unlike the
    // large project in the test below.
    EXPECT_EQ(session->project().words.size(), test::knownWords().size());
    // Clicking the open row opens it afresh.
    QTest::mouseClick(row, Qt::LeftButton);
    // Two clicks give two signals: reopening the open row emits again.
    EXPECT_EQ(opened.count(), 2);
    EXPECT_TRUE(row->isOpen());
    // Rows made while the library is on screen show, one under the other.
    int below = 0;
    for (auto* r : view.library()->rows()) {
        EXPECT_TRUE(r->isVisible());
        EXPECT_GE(r->y(), below);
        below = r->y() + r->height();
    }
    test::saveArtefact(view, "editor-library.png");
}

TEST_F(EditorViewTest, LibraryRescansWhenShownAndWhenTheApplicationBecomesActive) {
    auto session = makeSession();
    EditorView view(*session);
    // The window's minimum size is 1200×720, and the empty state holds exactly two labels, in this
    // order.
    EXPECT_EQ(view.minimumSize(), QSize(1200, 720));
    const auto labels = view.emptyState()->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), QStringLiteral("Выбери запись слева"));
    EXPECT_EQ(labels[1]->text(), QStringLiteral("Распознаем речь, и ты режешь видео, редактируя текст."));

    makeRecording(root, "first", {"program.mov"});
    view.show();
    EXPECT_EQ(view.library()->rows().size(), 1u);
    makeRecording(root, "second", {"program.mov"});
    // A folder added while the window stays shown is not picked up on its own. Becoming Inactive
    // does not rescan, but becoming Active does. Hiding and showing again also rescans.
    EXPECT_EQ(view.library()->rows().size(), 1u);
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(view.library()->rows().size(), 1u);
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(view.library()->rows().size(), 2u);
    makeRecording(root, "third", {"program.mov"});
    view.hide();
    view.show();
    EXPECT_EQ(view.library()->rows().size(), 3u);
    // A root that cannot be listed: an empty library, no message.
    std::filesystem::remove_all(root);
    QTest::mouseClick(view.library()->rescanButton(), Qt::LeftButton);
    EXPECT_TRUE(view.library()->rows().empty());
    // With the root deleted, the rescan gives an empty library, and the session reports no error
    // message.
    EXPECT_FALSE(session->errorMessage());
}

// A project of many megabytes is read off the main thread; meanwhile the window says so in
// place of the editing panes.
TEST_F(EditorViewTest, ALargeProjectShowsThatItIsLoading) {
    EditProject project;
    std::vector<test::W> timings;
    // 60,000 words, each lasting 0.4 s and starting every 0.5 s, make a project file large enough
    // that opening it is still loading when open returns.
    for (int i = 0; i < 60000; ++i) timings.push_back({"слово", i * 0.5, i * 0.5 + 0.4});
    project.words = test::makeWords(timings);
    const auto folder = makeRecording(root, "long", {"program.mov"}, project);
    auto session = makeSession();
    EditorView view(*session);
    view.resize(1200, 800);
    view.show();
    session->open(RecordingItem{folder, Date::min(), {"program.mov"}, true});
    // While loading, the loading state replaces the editing panes, the tools column is hidden and
    // disabled, and the tabs are disabled. Everything returns once loading ends, within the 60 s
    // wait.
    ASSERT_TRUE(session->isLoadingProject());
    EXPECT_TRUE(view.loadingState()->isVisible());
    EXPECT_FALSE(view.showsEditing());
    EXPECT_FALSE(view.toolsColumn()->isVisible());
    EXPECT_FALSE(view.toolsColumn()->isEnabled());
    EXPECT_FALSE(view.tabs()->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return !session->isLoadingProject(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(view.loadingState()->isVisible());
    EXPECT_TRUE(view.showsEditing());
    EXPECT_TRUE(view.toolsColumn()->isEnabled());
    EXPECT_TRUE(view.tabs()->isEnabled());
    EXPECT_EQ(session->project().words.size(), project.words.size());
}

TEST_F(EditorViewTest, TabsShowTheirPanesInBarOrder) {
    auto session = makeSession();
    EditorView view(*session);
    BottomTabs* tabs = view.tabs();
    EXPECT_EQ(tabs->tab(), 0);
    EXPECT_EQ(tabs->shownPane(), tabs->transcript());
    auto* lines = new QLabel("lines");
    auto* titles = new QLabel("titles");
    auto* text = new QLabel("text");
    tabs->setCaptionLinesPane(lines);
    tabs->setTitlesPane(titles);
    tabs->setCaptionTextPane(text);
    const struct {
        std::size_t button;
        const char* title;
        int tab;
        QWidget* pane;
    } cases[] = {
        {2, "Субтитры · список", 3, lines},
        {3, "Титры", 2, titles},
        {1, "Субтитры · как текст", 1, text},
        {0, "Текст · резать", 0, tabs->transcript()},
    };
    for (const auto& c : cases) {
        TabButton* button = tabs->buttons()[c.button];
        EXPECT_EQ(button->title(), QString(c.title));
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(tabs->tab(), c.tab) << c.title;
        EXPECT_EQ(tabs->shownPane(), c.pane) << c.title;
        EXPECT_TRUE(button->isChosen());
    }
    // A tab number with no pane falls back to the transcript pane.
    tabs->setTab(7);
    EXPECT_EQ(tabs->shownPane(), tabs->transcript());
}

TEST_F(EditorViewTest, StripDrawsCutsAndTitlesAndSeeksByPressAndDrag) {
    // knownProject(10) makes the recording 10 s long, so 1000 px is 100 px per second. The manual
    // cut 2–4 s covers x 200–400, the 10 ms pause cut sits at x 600, and the title at 8 s lands at
    // x 800.
    EditProject project = test::knownProject(10);
    project.cuts = {Cut(2.0, 4.0, Cut::Reason::manual), Cut(6.0, 6.01, Cut::Reason::pause)};
    project.titles = {TitleClip("T", 8.0, 8.001)};
    const auto folder = makeRecording(root, "r", {"program.mov"}, project);
    auto session = makeSession();
    session->open(RecordingItem{folder, Date::min(), {"program.mov"}, true});
    test::BlackBackdrop backdrop;
    auto& strip = *new TimelineStrip(*session, &backdrop);
    // A bar 1000 px wide, with the overhang above and to the right of it.
    constexpr int o = TimelineStrip::kOverhang;
    strip.resize(1000 + o, TimelineStrip::kHeight + o);
    backdrop.resize(1000 + o, TimelineStrip::kHeight + o);
    backdrop.show();
    EXPECT_EQ(strip.height(), TimelineStrip::kHeight + o);
    // The bar starts at x 0 and sits kOverhang below the top, so y 11 is inside the bar.
    EXPECT_EQ(strip.bar(), QRectF(0, o, 1000, TimelineStrip::kHeight));

    // Half-way, no movement: half the duration at once, and the playhead is drawn there.
    QTest::mousePress(&strip, Qt::LeftButton, {}, QPoint(500, 11));
    // Press at x 500 seeks to 500/1000 × 10 s = 5.0 s at once, before any move. The playhead is
    // drawn white there and not at x 560.
    EXPECT_NEAR(session->clock().currentTime(), 5.0, 1e-9);
    QTest::mouseRelease(&strip, Qt::LeftButton, {}, QPoint(500, 11));
    QImage shown = test::picture(backdrop);
    EXPECT_EQ(shown.pixelColor(500, 11), QColor(Qt::white));
    EXPECT_NE(shown.pixelColor(560, 11), QColor(Qt::white));

    // A drag past either end clamps.
    QTest::mousePress(&strip, Qt::LeftButton, {}, QPoint(300, 11));
    // Move events are sent by hand with no button changing and the left button held, as during a
    // real drag. x 1400 clamps to 10 s and x −30 clamps to 0 s.
    QMouseEvent right(QEvent::MouseMove, QPointF(1400, 11), QPointF(1400, 11), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&strip, &right);
    EXPECT_NEAR(session->clock().currentTime(), 10.0, 1e-9);
    QMouseEvent left(QEvent::MouseMove, QPointF(-30, 11), QPointF(-30, 11), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&strip, &left);
    EXPECT_NEAR(session->clock().currentTime(), 0.0, 1e-9);
    QTest::mouseRelease(&strip, Qt::LeftButton, {}, QPoint(0, 11));

    // A time past the end stops at the end: the playhead's left edge on the bar's right edge,
    // drawn whole in the overhang.
    session->clock().setCurrentTime(50);
    shown = test::picture(backdrop);
    EXPECT_EQ(shown.pixelColor(1000, 11), QColor(Qt::white));
    EXPECT_EQ(shown.pixelColor(1001, 11), QColor(Qt::white));
    EXPECT_NE(shown.pixelColor(998, 11), QColor(Qt::white));
    // Seeking to 9 s moves the playhead to x 900, clear of the pixels sampled below.
    session->clock().setCurrentTime(9.0);
    shown = test::picture(backdrop);
    // The manual cut is lighter than the kept background, the 10 ms pause cut is still 2 px wide.
    const QColor kept = shown.pixelColor(100, 11), cut = shown.pixelColor(300, 11);
    EXPECT_GT(cut.lightness(), kept.lightness());
    // At 100 px per second, 10 ms would be 1 px, yet x 601 still differs from kept footage.
    EXPECT_NE(shown.pixelColor(601, 11), kept);
    // The title's mark lies on the bar's top edge, 2 px wide, drawn whole: its upper half in
    // the overhang, its lower half on the bar.
    EXPECT_GT(shown.pixelColor(801, 0).lightness(), kept.lightness() + 40);
    EXPECT_GT(shown.pixelColor(801, o - 2).lightness(), kept.lightness() + 40);
    EXPECT_GT(shown.pixelColor(801, o + 1).lightness(), kept.lightness() + 40);
    EXPECT_EQ(shown.pixelColor(801, 11), kept);
}

TEST_F(EditorViewTest, CaptionLineBarEditsOnlyTheScreenItWasTypedFor) {
    EditProject project = test::knownProject();
    const auto folder = makeRecording(root, "r", {"program.mov"}, project);
    auto session = makeSession();
    session->open(RecordingItem{folder, Date::min(), {"program.mov"}, true});
    CaptionLineBar bar(*session);
    bar.resize(700, 38);
    bar.show();

    // In the silence between the screens: empty, disabled, the placeholder, no times.
    session->seek(1.9);
    // 1.9 s falls in a silence between caption groups of the known project, so there is no current
    // group.
    EXPECT_FALSE(session->currentGroup());
    EXPECT_TRUE(bar.field()->text().isEmpty());
    EXPECT_FALSE(bar.field()->isEnabled());
    EXPECT_EQ(bar.field()->placeholderText(), QStringLiteral("— (нет субтитра в этот момент)"));
    EXPECT_FALSE(bar.times()->isVisibleTo(&bar));

    session->seek(0.2);
    const auto first = session->currentGroup();
    ASSERT_TRUE(first);
    EXPECT_EQ(bar.field()->text(), QStringLiteral("Привет это запись для"));
    // The first group spans 0.1–1.3 s, shown with one decimal and a seconds suffix.
    EXPECT_EQ(bar.times()->text(), QStringLiteral("0.1–1.3 с"));
    EXPECT_TRUE(bar.field()->isEnabled());

    // Typed for the first screen, the playhead moves on, Return there changes nothing.
    bar.field()->setFocus();
    bar.field()->selectAll();
    test::typeText(bar.field(), QStringLiteral("Привет это тест для"));
    // Typing ties the edit to the group's start time, not to whatever group is current later.
    EXPECT_EQ(bar.editingGroupStart(), first->start());
    session->seek(3.0);
    // Moving to 3.0 s replaces the field's text with that moment's group. Return then drops the
    // pending edit and leaves every word unchanged.
    EXPECT_NE(bar.field()->text(), QStringLiteral("Привет это тест для"));
    QTest::keyClick(bar.field(), Qt::Key_Return);
    EXPECT_FALSE(bar.editingGroupStart());
    EXPECT_EQ(session->project().words, project.words);

    // Back on the first screen and typed again: Return hands the text to the session.
    session->seek(0.2);
    bar.field()->selectAll();
    test::typeText(bar.field(), QStringLiteral("Привет это тест для"));
    QTest::keyClick(bar.field(), Qt::Key_Return);
    // Only the third word differs from the original line, so the session rewrites words[2] in
    // place and keeps its id. The field keeps the typed text.
    EXPECT_EQ(session->project().words[2].text, "тест");
    EXPECT_EQ(session->project().words[2].id, project.words[2].id);
    EXPECT_EQ(bar.field()->text(), QStringLiteral("Привет это тест для"));
}

TEST_F(EditorViewTest, TransportShowsTimesNotesAndTheTimesOfAGroup) {
    // knownProject(125) runs 125 s. Cutting 10–70 s removes 60 s, leaving 65 s.
    EditProject project = test::knownProject(125);
    project.cuts = {Cut(10, 70, Cut::Reason::manual)};
    const auto folder = makeRecording(root, "r", {"program.mov"}, project);
    auto session = makeSession();
    session->open(RecordingItem{folder, Date::min(), {"program.mov"}, true});
    TransportBar bar(*session);
    bar.show();
    session->seek(75.25);
    // 75.25 s shows as 01:15.2, with cut tenths. The total after the slash is the full 125 s, not
    // the edited 65 s.
    EXPECT_EQ(bar.timeLabel()->text(), QStringLiteral("01:15.2  /  02:05.0"));
    EXPECT_TRUE(bar.editNote()->isVisibleTo(&bar));
    // The note repeats editNoteText(125, 65). Seeking alone does not start playback, and the
    // preview note stays hidden.
    EXPECT_EQ(bar.editNote()->text(), QStringLiteral("после монтажа 01:05.0 · вырезано 01:00.0"));
    EXPECT_FALSE(bar.previewNote()->isVisibleTo(&bar));
    EXPECT_FALSE(bar.playButton()->playing());
    session->resetCuts();
    // resetCuts removes the cut, so nothing is removed and the edit note hides again.
    EXPECT_FALSE(bar.editNote()->isVisibleTo(&bar));
}

}  // namespace
}  // namespace qev
