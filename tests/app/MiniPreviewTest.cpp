// The mini preview's floating window: where a flick lands, tucking at the screen edges, the
// move button, resizing, the hover buttons and the move animation.

#include "AppTestSupport.h"
#include "MiniPreviewPanel.h"
#include "ui/kit/Theme.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCursor>
#include <QTest>

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;

namespace {

constexpr double kAspect = 16.0 / 9.0;
// A 1440 × 900 screen whose bottom 25 px are taken by a panel of the desktop.
const QRectF kVisible(0, 0, 1440, 875);
const QSizeF kPanel(360, 360 / kAspect);

QRectF inset(const QRectF& visible) { return visible.adjusted(24, 24, -24, -24); }

// Where a frame of `size` sits in each corner of `visible`.
QRectF corner(const std::string& name, const QRectF& visible, QSizeF size) {
    const QRectF r = inset(visible);
    const double left = r.left(), right = r.right() - size.width();
    const double top = r.top(), bottom = r.bottom() - size.height();
    if (name == "bottom-left") return QRectF(QPointF(left, bottom), size);
    if (name == "bottom-right") return QRectF(QPointF(right, bottom), size);
    if (name == "top-left") return QRectF(QPointF(left, top), size);
    return QRectF(QPointF(right, top), size);
}

// What the end of a drag does: "tuck-left", "tuck-right" or the corner's name.
std::string releaseOutcome(const QRectF& frame, const QRectF& visible, QPointF velocity) {
    if (const auto side = MiniPreviewWindow::tuckSide(frame, visible, velocity))
        return *side ? "tuck-right" : "tuck-left";
    const QRectF snapped = MiniPreviewWindow::snapFrame(frame, visible, velocity);
    for (const char* name : {"bottom-left", "bottom-right", "top-left", "top-right"})
        if (snapped == corner(name, visible, frame.size())) return name;
    return "nowhere";
}

bool sameRect(const QRect& actual, const QRectF& expected) {
    return std::abs(actual.x() - expected.x()) <= 1 && std::abs(actual.y() - expected.y()) <= 1 &&
           std::abs(actual.width() - expected.width()) <= 1 && std::abs(actual.height() - expected.height()) <= 1;
}

std::string describe(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

}  // namespace

TEST(MiniPreviewGeometry, FirstFrameSitsInTheBottomRightCorner) {
    const QRectF f = MiniPreviewWindow::initialFrame(kVisible, 1920.0 / 1080.0);
    EXPECT_EQ(f, QRectF(1056, 875 - 24 - 202.5, 360, 202.5));
}

TEST(MiniPreviewGeometry, ReleaseEndsInACornerOrTucked) {
    const QRectF r = inset(kVisible);
    const double w = kPanel.width(), h = kPanel.height();
    const QPointF middle(kVisible.center().x() - w / 2, kVisible.center().y() - h / 2);
    struct Case {
        const char* what;
        QPointF origin;
        QPointF velocity;
        const char* outcome;
    };
    const Case cases[] = {
        {"resting a little right of and below the middle", middle + QPointF(10, 10), {}, "bottom-right"},
        {"resting a little left of and above the middle", middle + QPointF(-10, -10), {}, "top-left"},
        {"flicked up and right from the middle", middle + QPointF(-50, 50), {1500, -1500}, "top-right"},
        {"flicked up from the bottom-left corner", {r.left(), r.bottom() - h}, {0, -3000}, "top-left"},
        {"nudged up from the bottom-left corner", {r.left(), r.bottom() - h}, {0, -2000}, "bottom-left"},
        {"flicked down from the top-right corner", {r.right() - w, r.top()}, {-1700, 3000}, "bottom-right"},
        // Ties go to the earlier corner: bottom-left, bottom-right, top-left, top-right.
        {"exactly between the bottom corners", {(r.left() + r.right() - w) / 2, r.bottom() - h}, {}, "bottom-left"},
        {"exactly between the top corners", {(r.left() + r.right() - w) / 2, r.top()}, {}, "top-left"},
        {"exactly between the right corners", {r.right() - w, (r.top() + r.bottom() - h) / 2}, {}, "bottom-right"},
        {"exactly in the middle of all four",
         {(r.left() + r.right() - w) / 2, (r.top() + r.bottom() - h) / 2},
         {},
         "bottom-left"},
        // Fast sideways releases tuck against the edge they go to.
        {"flicked up and left from the middle", middle, {-2000, -300}, "tuck-left"},
        {"flicked right from the middle", middle, {2500, 0}, "tuck-right"},
        {"at exactly the tuck speed", middle + QPointF(10, 10), {1800, 0}, "bottom-right"},
        {"just over the tuck speed", middle + QPointF(-10, 10), {1800.5, 0}, "tuck-right"},
        // A centre beyond an edge tucks; the sign of the speed picks the side whenever it has one.
        {"centre just past the right edge, at rest", {kVisible.right() - w / 2 + 1, 300}, {}, "tuck-right"},
        {"centre just past the left edge, at rest", {kVisible.left() - w / 2 - 1, 300}, {}, "tuck-left"},
        {"centre on the right edge, at rest", {kVisible.right() - w / 2, 300}, {}, "top-right"},
        {"past the left edge, drifting right", {kVisible.left() - w / 2 - 40, 300}, {200, 0}, "tuck-right"},
        {"past the right edge, drifting left", {kVisible.right() - w / 2 + 40, 300}, {-1, 0}, "tuck-left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(releaseOutcome(QRectF(c.origin, kPanel), kVisible, c.velocity), c.outcome) << c.what;
    }
}

TEST(MiniPreviewGeometry, TuckLeavesTheEdgeVisibleAndKeepsTheHeightOnScreen) {
    const double w = kPanel.width(), h = kPanel.height();
    struct Case {
        double top;
        bool right;
        double x, y;
    };
    const Case cases[] = {
        {300, true, kVisible.right() - 28, 300},
        {300, false, kVisible.left() - w + 28, 300},
        {-500, true, kVisible.right() - 28, 24},                              // above the screen: 24 below the top
        {2000, false, kVisible.left() - w + 28, kVisible.bottom() - h - 24},  // below it: 24 above the bottom
    };
    for (const Case& c : cases) {
        const QRectF tucked = MiniPreviewWindow::tuckFrame(QRectF(QPointF(500, c.top), kPanel), kVisible, c.right);
        EXPECT_EQ(tucked, QRectF(c.x, c.y, w, h)) << c.top << (c.right ? " right" : " left");
    }
    // A screen lower than the panel: the top margin wins.
    const QRectF low(0, 0, 1440, 150);
    EXPECT_EQ(MiniPreviewWindow::tuckFrame(QRectF(QPointF(0, 40), kPanel), low, true).top(), 24);
}

TEST(MiniPreviewGeometry, ResizingKeepsTheShapeWithinItsLimits) {
    // In the upper left of the screen, and in its bottom-right corner.
    const QRectF start(300, 200, 360, 202.5);
    const QRectF cornered(1056, 648.5, 360, 202.5);
    const QSizeF minimum(200, 112.5);
    struct Case {
        const char* what;
        QRectF start;
        Qt::Edges edges;
        QPointF delta;
        QRectF expected;
    };
    const Case cases[] = {
        {"right edge outward", start, Qt::RightEdge, {100, 37}, {300, 200, 460, 258.75}},
        {"left edge outward", start, Qt::LeftEdge, {-100, 0}, {200, 200, 460, 258.75}},
        {"bottom edge down", start, Qt::BottomEdge, {0, 56.25}, {300, 200, 460, 258.75}},
        {"top edge up", start, Qt::TopEdge, {0, -56.25}, {300, 143.75, 460, 258.75}},
        {"top-left corner, the wider pull leads",
         start,
         Qt::TopEdge | Qt::LeftEdge,
         {-50, -10},
         {250, 171.875, 410, 230.625}},
        {"bottom-right corner, the taller pull leads",
         start,
         Qt::BottomEdge | Qt::RightEdge,
         {10, 56.25},
         {300, 200, 460, 258.75}},
        {"shrunk below the minimum", start, Qt::RightEdge, {-300, 0}, {300, 200, 200, 112.5}},
        {"shrunk from the left below the minimum", start, Qt::LeftEdge, {300, 0}, {460, 200, 200, 112.5}},
        // Never larger than fits in a corner.
        {"grown beyond the screen", start, Qt::BottomEdge | Qt::RightEdge, {5000, 5000}, {300, 200, 1392, 783}},
        // A window in the bottom-right corner grows out of it.
        {"left edge of a cornered window", cornered, Qt::LeftEdge, {-100, 0}, {956, 592.25, 460, 258.75}},
        {"top edge of a cornered window", cornered, Qt::TopEdge, {0, -56.25}, {956, 592.25, 460, 258.75}},
    };
    for (const Case& c : cases) {
        const QRectF got = miniResizedFrame(c.start, c.edges, c.delta, kAspect, minimum, kVisible);
        EXPECT_NEAR(got.x(), c.expected.x(), 1e-6) << c.what;
        EXPECT_NEAR(got.y(), c.expected.y(), 1e-6) << c.what;
        EXPECT_NEAR(got.width(), c.expected.width(), 1e-6) << c.what;
        EXPECT_NEAR(got.height(), c.expected.height(), 1e-6) << c.what;
    }
    // A taller programme than the one the panel was made for: the minimum width still holds.
    const QRectF square = miniResizedFrame(QRectF(0, 0, 300, 300), Qt::RightEdge, {-500, 0}, 1.0, minimum, kVisible);
    EXPECT_EQ(square.size(), QSizeF(200, 200));
}

TEST(MiniPreviewGeometry, DragFollowsThePointerAndHandsOverASmoothedSpeed) {
    MiniDragTracker drag;
    drag.press({100, 100}, {40, 50}, 10.0);
    EXPECT_EQ(drag.drag({110, 100}, 10.01), QPointF(50, 50));  // 1000 px/s, halved by the smoothing
    EXPECT_EQ(drag.drag({130, 90}, 10.02), QPointF(70, 40));   // 2000 px/s right, 1000 px/s up
    // Two events with the same timestamp count as 1/240 s apart.
    EXPECT_EQ(drag.drag({131, 90}, 10.02), QPointF(71, 40));
    const auto release = drag.release();
    ASSERT_TRUE(release.has_value());
    EXPECT_TRUE(release->moved);
    EXPECT_NEAR(release->velocity.x(), ((500 * 0.5 + 2000 * 0.5) * 0.5 + 240 * 0.5), 1e-6);
    EXPECT_NEAR(release->velocity.y(), (-1000 * 0.5) * 0.5, 1e-6);
    EXPECT_FALSE(drag.release().has_value());
    EXPECT_FALSE(drag.drag({1, 1}, 11).has_value());

    drag.press({5, 5}, {0, 0}, 20.0);
    const auto click = drag.release();
    ASSERT_TRUE(click.has_value());
    EXPECT_FALSE(click->moved);
}

TEST(MiniPreviewGeometry, BadgeFollowsTheRecordingState) {
    struct Case {
        bool recording, paused;
        const char* label;
        QColor dot;
    };
    const Case cases[] = {
        {false, false, "ПРЕВЬЮ", Theme::accent()},
        {false, true, "ПРЕВЬЮ", Theme::accent()},
        {true, false, "ЗАПИСЬ", Theme::record()},
        {true, true, "ПАУЗА", Theme::warning()},
    };
    for (const Case& c : cases) {
        const MiniBadge badge = miniBadge(MiniOverlay{c.recording, c.paused, false});
        EXPECT_EQ(badge.label, QString(c.label));
        EXPECT_EQ(badge.dot, c.dot) << c.label;
    }
}

// The real window on the test platform's screen.
class MiniPreviewPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        mini.setPanelFactory([](MiniPreviewWindow& owner) { return std::make_unique<MiniPreviewPanelWindow>(owner); });
        mini.orderFront();
        panel = dynamic_cast<MiniPreviewPanelWindow*>(mini.panel());
        ASSERT_NE(panel, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        visible = *panel->visibleFrame();
    }
    QRect geometry() const { return panel->geometry(); }
    QRectF cornerFrame(const char* name) const { return corner(name, visible, QSizeF(geometry().size())); }

    NoAnimations still;
    MiniPreviewWindow mini;
    MiniPreviewPanelWindow* panel = nullptr;
    QRectF visible;
};

TEST_F(MiniPreviewPanelTest, ShowsAsAFloatingToolWindowInTheCorner) {
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    // Exactly 24 px inside the bottom-right corner, 360 px wide, of the programme's shape.
    EXPECT_EQ(geometry().width(), 360);
    EXPECT_NEAR(geometry().height(), 360 / kAspect, 0.5);
    EXPECT_EQ(geometry().right() + 1, int(visible.right()) - 24);
    EXPECT_EQ(geometry().bottom() + 1, int(visible.bottom()) - 24);
    EXPECT_EQ(panel->moveButton()->toolTip(), QString("В другой угол"));
    EXPECT_EQ(panel->closeButton()->toolTip(), QString("Выключить мини-окно (Ctrl+M включает обратно)"));
    EXPECT_FALSE(panel->controlsShown());

    // Hidden and shown again, it comes back where it was.
    mini.moveToNextCorner();
    const QRect before = geometry();
    mini.hide();
    EXPECT_FALSE(panel->isVisible());
    mini.orderFront();
    EXPECT_EQ(geometry(), before);
}

TEST_F(MiniPreviewPanelTest, MoveButtonWalksTheCornersClockwise) {
    mini.moveToNextCorner();  // bottom-right -> bottom-left
    mini.moveToNextCorner();  // -> top-left
    mini.moveToNextCorner();  // -> top-right
    ASSERT_TRUE(sameRect(geometry(), cornerFrame("top-right"))) << describe(geometry());
    mini.refreshOverlay(true);
    ASSERT_TRUE(panel->controlsShown());
    for (const char* next : {"bottom-right", "bottom-left", "top-left", "top-right"}) {
        QTest::mouseClick(panel->moveButton(), Qt::LeftButton);
        EXPECT_TRUE(sameRect(geometry(), cornerFrame(next))) << next << ": " << describe(geometry());
    }
    // From a tucked place too, and it untucks.
    mini.settle({-2500, 0});
    ASSERT_TRUE(mini.tucked());
    mini.moveToNextCorner();
    EXPECT_FALSE(mini.tucked());
    EXPECT_TRUE(visible.contains(QRectF(geometry())));
}

TEST_F(MiniPreviewPanelTest, TucksOnAFlickAndComesBackOnAClick) {
    mini.refreshOverlay(true);
    ASSERT_TRUE(panel->controlsShown());
    const QRect start = geometry();
    mini.settle({-2000, -300});
    EXPECT_TRUE(mini.tucked());
    EXPECT_EQ(geometry().right() + 1 - int(visible.left()), 28) << describe(geometry());
    EXPECT_NEAR(geometry().top(), start.top(), 1);
    // The hover buttons go away and stay away while tucked.
    EXPECT_FALSE(panel->controlsShown());
    mini.refreshOverlay(true);
    EXPECT_FALSE(panel->controlsShown());

    // A click on the visible strip brings it back to the nearest corner.
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(geometry().width() - 10, geometry().height() / 2));
    EXPECT_FALSE(mini.tucked());
    EXPECT_TRUE(sameRect(geometry(), cornerFrame("bottom-left"))) << describe(geometry());

    // A click on an untucked window leaves it where it is.
    const QRect placed = geometry();
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(geometry().width() / 2, geometry().height() / 2));
    EXPECT_EQ(geometry(), placed);

    // A slow release past the right edge tucks there.
    panel->setFrame(
        QRectF(visible.right() - geometry().width() / 2.0 + 5, 100, geometry().width(), geometry().height()), false);
    mini.settle({});
    EXPECT_TRUE(mini.tucked());
    EXPECT_EQ(int(visible.right()) - geometry().left(), 28);
    // A new usable area keeps it tucked on the same side.
    mini.screenChanged();
    EXPECT_TRUE(mini.tucked());
    EXPECT_EQ(int(visible.right()) - geometry().left(), 28);
}

TEST_F(MiniPreviewPanelTest, ResizingAtTheEdgeKeepsTheShapeAndSnapsBack) {
    const QRect start = geometry();
    const QPoint grip(start.width() - 2, start.height() / 2);
    ASSERT_EQ(miniResizeEdgesAt(grip, QSizeF(start.size())), Qt::Edges(Qt::RightEdge));
    QTest::mousePress(panel, Qt::LeftButton, {}, grip);
    QTest::mouseMove(panel, grip - QPoint(100, 0));
    EXPECT_EQ(geometry().width(), start.width() - 100);
    EXPECT_EQ(geometry().left(), start.left());
    QTest::mouseRelease(panel, Qt::LeftButton, {}, grip - QPoint(100, 0));
    // Back in the nearest corner with the programme's shape.
    EXPECT_NEAR(double(geometry().width()) / geometry().height(), kAspect, 0.02);
    EXPECT_TRUE(sameRect(geometry(), cornerFrame("bottom-right"))) << describe(geometry());
}

TEST_F(MiniPreviewPanelTest, AspectChangeKeepsTheWidthThenSnaps) {
    const int width = geometry().width();
    mini.setAspect(4.0 / 3.0);
    EXPECT_EQ(geometry().width(), width);
    EXPECT_NEAR(geometry().height(), width * 3.0 / 4.0, 1);
    EXPECT_TRUE(sameRect(geometry(), cornerFrame("bottom-right"))) << describe(geometry());
    const QRect before = geometry();
    mini.setAspect(4.0 / 3.0 + 0.009);  // too small a change to follow
    EXPECT_EQ(geometry(), before);
}

TEST_F(MiniPreviewPanelTest, HoverButtonsFollowThePointer) {
    mini.startHoverPolling();
    QCursor::setPos(geometry().center());
    EXPECT_TRUE(waitUntil([&] { return panel->controlsShown(); })) << "no buttons with the pointer over the window";
    EXPECT_TRUE(mini.hovering());
    // Within 4 px of the window still counts.
    QCursor::setPos(geometry().topLeft() - QPoint(3, 3));
    pumpEvents(300ms);
    EXPECT_TRUE(panel->controlsShown());
    QCursor::setPos(geometry().topLeft() - QPoint(40, 40));
    EXPECT_TRUE(waitUntil([&] { return !panel->controlsShown(); })) << "buttons stay after the pointer left";
    // Never while tucked.
    mini.settle({3000, 0});
    ASSERT_TRUE(mini.tucked());
    QCursor::setPos(QPoint(geometry().left() + 10, geometry().center().y()));  // on the strip left on screen
    EXPECT_TRUE(waitUntil([&] { return mini.hovering(); }));
    EXPECT_FALSE(panel->controlsShown());
}

TEST_F(MiniPreviewPanelTest, MovesGlideUnlessAnimationsAreOff) {
    // Off: every move lands at once.
    mini.moveToNextCorner();
    EXPECT_FALSE(panel->isMoving());
    EXPECT_TRUE(sameRect(geometry(), cornerFrame("bottom-left")));

    Animations::setEnabled(true);
    const QRect from = geometry();
    mini.moveToNextCorner();
    EXPECT_TRUE(panel->isMoving());
    EXPECT_EQ(geometry(), from);
    // Where it is going counts as where it is: a second press walks on from there.
    mini.moveToNextCorner();
    const QRectF target = cornerFrame("top-right");
    EXPECT_TRUE(sameRect(panel->frame().toRect(), target));
    EXPECT_TRUE(waitUntil([&] { return !panel->isMoving(); }));
    EXPECT_TRUE(sameRect(geometry(), target)) << describe(geometry());
    // The glide starts fast and lands softly.
    const QEasingCurve curve = MiniPreviewPanelWindow::moveCurve();
    EXPECT_GT(curve.valueForProgress(0.3), 0.8);
    EXPECT_DOUBLE_EQ(curve.valueForProgress(1.0), 1.0);
}
