// The on-stage overlay editor over a real studio on the synthetic camera: drags move and
// resize the overlays the compositor drew, dropping a call tile on another swaps them, the
// editor never takes the keyboard, and a picture of the stage with the editor and the
// banners showing.

#include "StudioWindowTest.h"
#include "QevVideoRecorderApp.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QTest>

#include <chrono>
#include <iostream>

using namespace std::chrono_literals;
using namespace qev;
using namespace qev::test;

namespace {

// Fixture helpers: open() builds the studio window, reported() polls the compositor's overlay
// layout, send() and drag() feed mouse events straight to the editor, and hover() sends Enter or
// Leave to the preview card that holds the editor.
class OverlayEditing : public StudioWindowTest {
protected:
    // Passing false for mic is how the picture test gets the refused microphone's row in the
    // permission banner.
    void open(bool mic = true) { openWindow(syntheticStudio(true, mic)); }
    OverlayEditor* editor() { return stage()->overlayEditor(); }

    // Waits until the compositor reports `kind` at about `where` (top-left corner).
    std::optional<QRectF> reported(OverlayKind kind, std::optional<QPointF> where = std::nullopt) {
        // Stays empty if the 20 s wait runs out, so each caller asserts on the result rather than
        // on the wait.
        std::optional<QRectF> found;
        waitUntil(
            [&] {
                const auto& layout = studio().live().overlayLayout();
                auto it = layout.find(kind);
                if (it == layout.end()) return false;
                // Positions here are fractions of the picture, so 0.003 is a tight match: a report
                // at x 0.402 matches a wanted 0.4, but one at 0.404 does not.
                if (where &&
                    (std::abs(it->second.x() - where->x()) > 0.003 || std::abs(it->second.y() - where->y()) > 0.003))
                    return false;
                found = it->second;
                return true;
            },
            20s);
        return found;
    }

    void send(QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        // The changed button is always the left one, while `buttons` gives what is still held.
        // sendEvent delivers at once, so each drag step is handled before the next line runs, with
        // no real pointer involved.
        QMouseEvent event(type, at, editor()->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(editor(), &event);
    }
    // A drag as a hand makes it: press, a few moves, release.
    void drag(QPointF from, QPointF delta) {
        send(QEvent::MouseButtonPress, from, Qt::LeftButton);
        // Four moves at quarter steps, e.g. a delta of (60, 30) passes +15,+7.5 and +30,+15 on its
        // way to the full delta; the release then reports no button held.
        for (int i = 1; i <= 4; ++i) send(QEvent::MouseMove, from + delta * (i / 4.0), Qt::LeftButton);
        send(QEvent::MouseButtonRelease, from + delta, Qt::NoButton);
    }
    void hover(bool in) {
        QEvent event(in ? QEvent::Enter : QEvent::Leave);
        // Sent to the card rather than the editor, because the test checks what happens when the
        // pointer enters or leaves the stage picture.
        QCoreApplication::sendEvent(stage()->previewArea()->card(), &event);
    }
};

}  // namespace

TEST_F(OverlayEditing, DragsMoveAndResizeTheAvatar) {
    open();
    studio().setScene(SceneKind::pip);
    ASSERT_TRUE(reported(OverlayKind::avatar)) << "no avatar drawn in the pip scene";
    using C = OverlayEditor::Corner;
    enum class Part { box, corner };
    struct Case {
        const char* name;
        Part part;
        C corner;
        QPointF delta;  // px
        // What the studio is asked for, from the rectangle s at the start and the editor size.
        std::function<QRectF(const QRectF& s, double W, double H)> expected;
    };
    // Keeps the rectangle inside the unit square at its own size: with width 0.25, a requested x
    // of 1 becomes 0.75 and −0.5 becomes 0. The outer max stops the upper bound going negative
    // when an overlay is wider than the picture.
    const auto clampedMove = [](const QRectF& s, double x, double y) {
        x = std::min(std::max(x, 0.0), std::max(0.0, 1 - s.width()));
        y = std::min(std::max(y, 0.0), std::max(0.0, 1 - s.height()));
        return QRectF(x, y, s.width(), s.height());
    };
    const Case cases[] = {
        {"move inside",
         Part::box,
         C::topLeft,
         {60, 30},
         [&](const QRectF& s, double W, double H) { return clampedMove(s, s.x() + 60 / W, s.y() + 30 / H); }},
        {"move past the left edge",
         Part::box,
         C::topLeft,
         {-4000, 0},
         [&](const QRectF& s, double, double) { return clampedMove(s, 0, s.y()); }},
        {"move past the bottom-right",
         Part::box,
         C::topLeft,
         {4000, 4000},
         [&](const QRectF& s, double, double) { return clampedMove(s, 1, 1); }},
        {"grow from the bottom-right dot",
         Part::corner,
         C::bottomRight,
         {50, 7},
         [](const QRectF& s, double W, double) {
             // Only the horizontal part of the drag sets the size, and the height keeps the
             // aspect. With W = 800, width 0.25 grows by 50/800 = 0.0625 to 0.3125, inside the
             // 0.08 to 0.8 range, so the clamp leaves it alone.
             const double a = std::clamp(s.width() + 50 / W, 0.08, 0.8);
             return QRectF(s.x(), s.y(), a, a * s.height() / s.width());
         }},
        {"shrink from the top-left dot: the bottom-right stays",
         Part::corner,
         C::topLeft,
         {30, -3},
         [](const QRectF& s, double W, double) {
             // Dragging the top-left dot right shrinks the overlay, and the new top-left is worked
             // back from the unchanged right and bottom edges.
             const double a = std::clamp(s.width() - 30 / W, 0.08, 0.8);
             const double h = a * s.height() / s.width();
             return QRectF(s.right() - a, s.bottom() - h, a, h);
         }},
        {"a vertical drag does not resize",
         Part::corner,
         C::bottomLeft,
         {0, 60},
         [](const QRectF& s, double, double) { return s; }},
        {"a right dot past the left edge: the studio's minimum",
         Part::corner,
         C::topRight,
         {-4000, 0},
         [](const QRectF& s, double, double) {
             // A top dot: the bottom edge stays.
             const double h = 0.08 * s.height() / s.width();
             // A 4000 px drag to the left clamps the width to 0.08; a right dot keeps the left
             // edge (s.x()), and a top dot keeps the bottom edge.
             return QRectF(s.x(), s.bottom() - h, 0.08, h);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same place and size, as drawn.
        AvatarStyle avatar = studio().avatar();
        avatar.size = 0.25;
        avatar.position = NormPoint{0.4, 0.3};
        studio().setAvatar(avatar);
        const std::optional<QRectF> s = reported(OverlayKind::avatar, QPointF(0.4, 0.3));
        ASSERT_TRUE(s);
        // The start point below comes from the editor's shown rectangle and its dots, so the
        // editor must show exactly the reported rectangle before the drag begins.
        ASSERT_TRUE(waitUntil([&] { return editor()->shownRect(OverlayKind::avatar) == *s; }, 5s));
        const double W = editor()->width(), H = editor()->height();
        // A box drag presses at the overlay's centre, turned from fractions into editor pixels; a
        // corner drag presses on the dot itself.
        const QPointF from = c.part == Part::box ? QPointF(s->center().x() * W, s->center().y() * H)
                                                 : editor()->cornerPoint(OverlayKind::avatar, c.corner);
        drag(from, c.delta);
        const QRectF want = c.expected(*s, W, H);
        EXPECT_NEAR(studio().avatar().position.x, want.x(), 1e-6);
        EXPECT_NEAR(studio().avatar().position.y, want.y(), 1e-6);
        // A move must leave the size exactly as it was, while a resize is only checked to 0.002 of
        // the width.
        EXPECT_NEAR(studio().avatar().size, want.width(), c.part == Part::box ? 1e-9 : 0.002);
        // The box shows the edit at once, then follows the compositor's report again.
        EXPECT_FALSE(editor()->activeOverlay().has_value());
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto shown = editor()->shownRect(OverlayKind::avatar);
                const auto& layout = studio().live().overlayLayout();
                // Passes only once the editor shows the same rectangle the compositor reports, and
                // that rectangle sits where the edit asked.
                return shown && layout.count(OverlayKind::avatar) && *shown == layout.at(OverlayKind::avatar) &&
                       std::abs(shown->x() - want.x()) < 0.003 && std::abs(shown->y() - want.y()) < 0.003;
            },
            10s));
    }
}

TEST_F(OverlayEditing, TheNamePlateMovesAndWhatIsNotDrawnHasNoHandle) {
    open();
    studio().setScene(SceneKind::camera);
    LowerThird plate = studio().lowerThird();
    plate.enabled = true;
    // The name carries markup, so the plate is drawn from a name that is more than plain text.
    plate.name = "Аня <b>Петрова</b>";
    studio().setLowerThird(plate);
    const std::optional<QRectF> s = reported(OverlayKind::plate);
    ASSERT_TRUE(s) << "no plate drawn";
    ASSERT_TRUE(waitUntil([&] { return editor()->shownRect(OverlayKind::plate).has_value(); }));
    // The camera scene draws no avatar and no screen, so neither may get a handle.
    EXPECT_FALSE(editor()->shownRect(OverlayKind::avatar).has_value()) << "no avatar in the camera scene";
    EXPECT_FALSE(editor()->shownRect(OverlayKind::screen).has_value());
    const double W = editor()->width(), H = editor()->height();
    const QRectF r = *editor()->shownRect(OverlayKind::plate);
    drag(QPointF(r.center().x() * W, r.center().y() * H), QPointF(-40, -80));
    // The left edge clamps at 0 and the top is not clamped: a plate at x 0.02 in an 800 px editor
    // moved 40 px left would ask for −0.03, and 0 is expected.
    EXPECT_NEAR(studio().lowerThird().position.x, std::max(0.0, r.x() - 40 / W), 1e-6);
    EXPECT_NEAR(studio().lowerThird().position.y, r.y() - 80 / H, 1e-6);

    // A press that catches no handle passes through (the placeholder's and the screen
    // hint's buttons lie under the editor); a handle takes it.
    EXPECT_FALSE(editor()->mask().isEmpty());
    // A point 10 px from the top, midway across, lies on no handle, so the mask lets presses there
    // through to the widgets underneath.
    EXPECT_FALSE(editor()->mask().contains(QPoint(int(W / 2), 10)));
    const QRectF now = *editor()->shownRect(OverlayKind::plate);
    EXPECT_TRUE(editor()->mask().contains(QPointF(now.center().x() * W, now.center().y() * H).toPoint()));

    // Hover shows every handle; without the pointer and without an edit, nothing shows.
    hover(true);
    EXPECT_TRUE(editor()->isHighlighted(OverlayKind::plate));
    hover(false);
    EXPECT_FALSE(editor()->isHighlighted(OverlayKind::plate));
}

TEST_F(OverlayEditing, DroppingATileOnAnotherSwapsThem) {
    open();
    const QUuid guest = QUuid::createUuid();
    studio().setCallNames({{guest, "Гость <i>1</i>"}});
    // Set and then pushed, the same order the one-tile step at the end uses, before the grid scene
    // is chosen.
    studio().setCallOrder({Compositor::localTileID, guest});
    studio().pushCallOrder();
    studio().setScene(SceneKind::grid);
    ASSERT_TRUE(waitUntil([&] { return editor()->tileHandlesShown(); }, 20s)) << "no two tiles drawn";
    // The local tile and an id with no name get fixed names; a guest's set name comes back as
    // given, markup and all.
    EXPECT_EQ(editor()->tileName(Compositor::localTileID), QString("Я"));
    EXPECT_EQ(editor()->tileName(guest), QString("Гость <i>1</i>"));
    EXPECT_EQ(editor()->tileName(QUuid::createUuid()), QString("Гость"));

    // The tile centres are taken once, before the loop; the swapping case comes last, so every
    // earlier case uses this layout.
    const auto tiles = studio().live().tileLayout();
    const double W = editor()->width(), H = editor()->height();
    const auto centre = [&](const QUuid& id) {
        return QPointF(tiles.at(id).center().x() * W, tiles.at(id).center().y() * H);
    };
    const QPointF me = centre(Compositor::localTileID), them = centre(guest);
    struct Case {
        const char* name;
        QPointF to;
        bool swaps;
    };
    const Case cases[] = {
        {"onto itself", me + QPointF(5, 5), false},
        {"a small move below the threshold", me + QPointF(1, 1), false},
        {"outside the picture", QPointF(-50, -50), false},
        {"onto the other tile", them, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<QUuid> before = studio().callOrder();
        // Press on own tile, then two moves: the first is halfway to the target and the second
        // lands on it. The (1, 1) case moves about 1.4 px in all, and (5, 5) stays on own tile.
        send(QEvent::MouseButtonPress, me, Qt::LeftButton);
        send(QEvent::MouseMove, (me + c.to) / 2, Qt::LeftButton);
        send(QEvent::MouseMove, c.to, Qt::LeftButton);
        if (c.swaps) {
            EXPECT_EQ(editor()->draggingTile(), std::optional<QUuid>(Compositor::localTileID));
            EXPECT_EQ(editor()->dropTarget(), std::optional<QUuid>(guest));
            // While the drag hovers over the guest, only the guest's tile is outlined.
            EXPECT_EQ(editor()->targetOutline(guest), 1.0);
            EXPECT_EQ(editor()->targetOutline(Compositor::localTileID), 0.0);
            // The picture mid-drag is written only when an artefacts folder is given.
            if (const char* dir = std::getenv("QEV_TEST_ARTEFACTS")) {
                QDir().mkpath(dir);
                grabImage(*stage()->previewArea()->card()).save(QDir(dir).filePath("stage-tile-drag.png"));
            }
        } else {
            EXPECT_FALSE(editor()->dropTarget().has_value());
        }
        send(QEvent::MouseButtonRelease, c.to, Qt::NoButton);
        EXPECT_FALSE(editor()->draggingTile().has_value());
        EXPECT_FALSE(editor()->dropTarget().has_value());
        EXPECT_EQ(editor()->targetOutline(guest), 0.0);
        // With two tiles, a swap reverses the order; every other case must leave it unchanged.
        const std::vector<QUuid> swapped{before[1], before[0]};
        EXPECT_EQ(studio().callOrder(), c.swaps ? swapped : before);
    }

    // With one tile there are no tile handles.
    studio().setCallOrder({Compositor::localTileID});
    studio().pushCallOrder();
    EXPECT_TRUE(waitUntil([&] { return !editor()->tileHandlesShown(); }, 20s));
}

TEST_F(OverlayEditing, TheEditorLeavesTheKeyboardToTheToolbar) {
    open();
    studio().setScene(SceneKind::pip);
    ASSERT_TRUE(reported(OverlayKind::avatar));
    // The window must be active for focusWidget() to name the toolbar widget that holds the
    // keyboard.
    window->activateWindow();
    EXPECT_EQ(editor()->focusPolicy(), Qt::NoFocus);
    QWidget* before = QApplication::focusWidget();
    const QRectF r = *editor()->shownRect(OverlayKind::avatar);
    // A full press and release on the avatar, through QTest this time, to show a real click does
    // not move the focus.
    QTest::mouseClick(editor(), Qt::LeftButton, {},
                      QPoint(int(r.center().x() * editor()->width()), int(r.center().y() * editor()->height())));
    EXPECT_EQ(QApplication::focusWidget(), before);
    EXPECT_FALSE(editor()->hasFocus());
}

TEST_F(OverlayEditing, PictureOfTheStageWithTheEditorAndBanners) {
    // Without the microphone the permission banner gains the refused microphone's row.
    open(false);  // the refused microphone's row in the permission banner
    // Waits for at least three programme notifications, so a picture has reached the stage before
    // the grab.
    ASSERT_TRUE(waitUntil([&] { return app->programme()->notificationCount() >= 3; }, 20s));
    studio().setScene(SceneKind::pip);
    LowerThird plate = studio().lowerThird();
    plate.enabled = true;
    plate.name = "Аня Петрова";
    plate.subtitle = "ведущая";
    studio().setLowerThird(plate);
    ASSERT_TRUE(reported(OverlayKind::avatar));
    ASSERT_TRUE(reported(OverlayKind::plate));
    studio().setScreenPermissionDenied(true);
    // The host asks, the microphone is off: the call layers show too.
    stage()->hostRequestBanner()->setRequest(HostRequest::camera);
    stage()->hostRequestBanner()->show();
    stage()->mutedBadge()->show();
    // Hovering the card shows every handle in the picture.
    hover(true);
    pumpEvents(300ms);
    EXPECT_TRUE(stage()->permissionBanner()->isVisible());
    const QImage image = grabImage(*window);
    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    // The grab above runs either way; only writing the file needs the folder.
    if (!dir) GTEST_SKIP() << "QEV_TEST_ARTEFACTS not set; no picture written";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString file = QDir(dir).filePath("stage-overlay-editor.png");
    ASSERT_TRUE(image.save(file)) << file.toStdString();
    std::cout << "stage with the overlay editor: " << file.toStdString() << std::endl;
}
