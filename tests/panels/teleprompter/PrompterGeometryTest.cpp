/*
 * Checks the pure geometry of the floating teleprompter, with no widgets involved. It converts
 * stored stage fractions to pixel rectangles, turns drag and resize translations back into clamped
 * fractions, and fits an unplaced panel into the band above the video. It also makes any stored
 * numbers, including NaN, infinities and overflow, safe to draw. Each table case is traced by hand
 * against a 1000 × 600 stage unless it says otherwise.
 */
#include "teleprompter/PrompterGeometry.h"

#include "studio/Teleprompter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace qev;
using namespace qev::prompter_geometry;

TEST(PrompterGeometry, PanelRectIsTheStoredFractionsOfTheStage) {
    PrompterSettings s;
    // Default settings map to x 0.2, y 0, width 0.6, height 0.26 of the stage: 0.26 × 600 = 156.
    EXPECT_EQ(panelRect(s, QSizeF(1000, 600)), QRectF(200, 0, 600, 156));
    s.position = {0.5, 0.25};
    s.width = 1;
    s.height = 0.5;
    // The rectangle is not clamped, so a panel at x 0.5 with full width reaches 400 + 800, past
    // the 800 px stage.
    EXPECT_EQ(panelRect(s, QSizeF(800, 400)), QRectF(400, 100, 800, 200));
    EXPECT_EQ(panelRect(s, QSizeF(0, 0)), QRectF(0, 0, 0, 0));
}

TEST(PrompterGeometry, DraggingKeepsThePanelInsideTheStage) {
    struct Case {
        const char* what;
        NormPoint start;
        QPointF translation;
        QSizeF panel;
        QSizeF stage;
        NormPoint expected;
    };
    const QSizeF stage(1000, 600);
    const QSizeF panel(600, 156);
    // The upper limits are (stage − panel) / stage: (1000 − 600) / 1000 = 0.4 and (600 − 156) /
    // 600 = 0.74. The inside case adds 100 / 1000 and 60 / 600 to the start.
    const Case cases[] = {
        {"inside", {0.2, 0}, {100, 60}, panel, stage, {0.3, 0.1}},
        {"far right and down: touches those edges", {0.2, 0}, {10000, 10000}, panel, stage, {0.4, 0.74}},
        {"far left and up: at zero", {0.2, 0.3}, {-10000, -10000}, panel, stage, {0, 0}},
        {"no move", {0.25, 0.5}, {0, 0}, panel, stage, {0.25, 0.5}},
        {"as large as the stage: pinned to the top-left", {0, 0}, {300, 300}, QSizeF(1200, 700), stage, {0, 0}},
        {"no stage yet: stays", {0.2, 0.1}, {300, 300}, panel, QSizeF(0, 0), {0.2, 0.1}},
    };
    for (const Case& c : cases) {
        const NormPoint p = draggedPosition(c.start, c.translation, c.panel, c.stage);
        // Near, not equal, because dividing by the stage size leaves rounding error.
        EXPECT_NEAR(p.x, c.expected.x, 1e-12) << c.what;
        EXPECT_NEAR(p.y, c.expected.y, 1e-12) << c.what;
    }
}

TEST(PrompterGeometry, ResizingStaysWithinItsLimits) {
    struct Case {
        const char* what;
        PanelSize start;
        QPointF translation;
        PanelSize expected;
    };
    const QSizeF stage(1000, 600);
    // Growth is the translation over the stage: 0.6 + 100 / 1000 = 0.7 and 0.26 + 60 / 600 = 0.36.
    // Width stays within 0.1 to 1.0 and height within 0.1 to 0.9.
    const Case cases[] = {
        {"grows by the stage fractions", {0.6, 0.26}, {100, 60}, {0.7, 0.36}},
        {"smallest: 10 % by 10 %", {0.6, 0.26}, {-10000, -10000}, {0.1, 0.1}},
        {"largest: full width, 90 % of the height", {0.6, 0.26}, {10000, 10000}, {1.0, 0.9}},
        {"shrinks", {0.5, 0.5}, {-200, -120}, {0.3, 0.3}},
    };
    for (const Case& c : cases) {
        const PanelSize size = resizedSize(c.start, c.translation, stage);
        EXPECT_NEAR(size.width, c.expected.width, 1e-12) << c.what;
        EXPECT_NEAR(size.height, c.expected.height, 1e-12) << c.what;
    }
    // A stage of zero width leaves the size unchanged rather than dividing by zero.
    EXPECT_EQ(resizedSize({0.6, 0.26}, {50, 50}, QSizeF(0, 600)), (PanelSize{0.6, 0.26}));
}

TEST(PrompterGeometry, FitsIntoTheBandAboveThePicture) {
    struct Case {
        const char* what;
        bool placed;
        double stageHeight;
        double videoHeight;
        std::optional<double> height;  // none: left as it is
    };
    // The expected heights agree with half the spare height less 12 px: (600 − 400) / 2 − 12 = 88.
    // The result is held to at least 0.12 and at most 0.8 of the stage.
    const Case cases[] = {
        {"band of 88 px above a 400 px picture on 600", false, 600, 400, 88.0 / 600},
        {"picture as high as the stage: the 12 % floor", false, 600, 600, 0.12},
        {"band under the floor", false, 1000, 900, 0.12},
        {"a tall band", false, 1000, 200, 388.0 / 1000},
        {"never more than 80 %", false, 1000, -1000, 0.8},
        {"placed by the user", true, 600, 400, std::nullopt},
        {"no stage yet", false, 0, 0, std::nullopt},
        {"a negative stage", false, -10, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Fit> fit = fitAboveVideo(c.placed, c.stageHeight, c.videoHeight);
        // A placed panel or a stage of zero or negative height gives no fit, and the loop skips
        // those cases.
        ASSERT_EQ(fit.has_value(), c.height.has_value()) << c.what;
        if (!fit) continue;
        EXPECT_NEAR(fit->height, *c.height, 1e-12) << c.what;
        // Every fit has the same width of 0.7 and sits at x 0.15, y 0, so it is centred.
        EXPECT_EQ(fit->width, 0.7) << c.what;
        EXPECT_EQ(fit->position, (NormPoint{0.15, 0})) << c.what;
    }
}

TEST(PrompterGeometry, DamagedFractionsNeverOverflowTheWidget) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        QRectF rect;
        QRect expected;
    };
    // Sizes are rounded to whole pixels and held within ±100000. NaN and infinity become 0, and a
    // negative width becomes 0.
    const Case cases[] = {
        {{200, 0, 600, 156.4}, {200, 0, 600, 156}},
        {{-1e300, 1e300, 1e300, 1e300}, {-100000, 100000, 100000, 100000}},
        {{nan, inf, -inf, nan}, {0, 0, 0, 0}},
        {{10, 10, -50, 20}, {10, 10, 0, 20}},
    };
    for (const Case& c : cases) EXPECT_EQ(widgetRect(c.rect), c.expected) << c.rect.x() << " " << c.rect.width();
    struct Font {
        double stored, drawn;
    };
    // Font sizes are held between 1 and 400, and a non-finite size falls back to 34.
    for (const Font& f :
         {Font{34, 34}, Font{18, 18}, Font{0, 1}, Font{1e300, 400}, Font{nan, 34}, Font{-inf, 34}, Font{-5, 1}})
        EXPECT_EQ(drawableFontSize(f.stored), f.drawn) << f.stored;
}
