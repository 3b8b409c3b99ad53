// The studio and the editor opening on a 1366 x 768 screen with a window manager that frames
// them: each window, title bar and borders included, lies within the screen, as large as it
// asks where the screen has room and smaller (down to its minimum) where it has not.

#include "AppTestSupport.h"
#include "QevVideoRecorderApp.h"

#include "support/TestSupport.h"
#include "ui/kit/WindowPlacement.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

using namespace qev;
using namespace qev::test;

namespace {

// The frame window the window manager put around `window`, as the X server has it: our own
// connection, so what is read is what the server holds, not what the toolkit believes.
std::optional<QRect> frameOnServer(QWidget* window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::optional<QRect> frame;
    if (!xcb_connection_has_error(c)) {
        xcb_window_t w = xcb_window_t(window->winId());
        for (int depth = 0; depth < 16; ++depth) {
            auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            if (!tree) break;
            const xcb_window_t parent = tree->parent, root = tree->root;
            std::free(tree);
            if (parent == root) {
                // Unframed windows are children of the root themselves.
                if (depth == 0) break;
                auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
                if (g) {
                    const int border = g->border_width;
                    frame = QRect(g->x, g->y, g->width + 2 * border, g->height + 2 * border);
                    std::free(g);
                }
                break;
            }
            w = parent;
        }
    }
    xcb_disconnect(c);
    return frame;
}

// Where the window's client area is on the screen, as the server has it.
std::optional<QRect> clientOnServer(QWidget* window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::optional<QRect> client;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t w = xcb_window_t(window->winId());
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        if (at && g) client = QRect(at->dst_x, at->dst_y, g->width, g->height);
        std::free(at);
        std::free(g);
    }
    xcb_disconnect(c);
    return client;
}

void saveScreen(const char* name) {
    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (!dir) return;
    QDir().mkpath(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(dir).filePath(name));
}

// Waits until the window manager has framed `window` and the frame has stopped moving inside
// the screen (a window placed before its frame was known is fitted again once it is).
void expectWithinTheScreen(QWidget* window, QSize wanted, const char* shot) {
    SCOPED_TRACE(shot);
    // Hang guards only: on a loaded machine the window manager may take seconds to frame it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 30'000));
    const QRect screen(QPoint(0, 0), QGuiApplication::primaryScreen()->size());
    ASSERT_EQ(screen.size(), QSize(1366, 768));
    std::optional<QRect> frame, client;
    const bool settled = waitUntil(
        [&] {
            const auto before = frame;
            frame = frameOnServer(window);
            client = clientOnServer(window);
            return frame && client && before == frame && screen.contains(*frame);
        },
        std::chrono::seconds(30));
    pumpEvents(std::chrono::milliseconds(300));
    frame = frameOnServer(window);
    client = clientOnServer(window);
    saveScreen(shot);
    ASSERT_TRUE(frame && client);
    EXPECT_TRUE(settled);
    EXPECT_TRUE(screen.contains(*frame)) << "frame " << frame->x() << "," << frame->y() << " " << frame->width() << "x"
                                         << frame->height();
    EXPECT_GT(frame->height(), client->height()) << "the window manager drew no title bar";
    // As large as asked where the screen has room, never below the minimum.
    const QMargins margins(client->left() - frame->left(), client->top() - frame->top(),
                           frame->right() - client->right(), frame->bottom() - client->bottom());
    const QSize minimum = window->minimumSize().expandedTo(window->minimumSizeHint());
    EXPECT_EQ(client->size(), fittedWithin(wanted, minimum, margins, screen).size());
    EXPECT_EQ(window->size(), client->size());
    EXPECT_GE(client->width(), minimum.width());
    EXPECT_GE(client->height(), minimum.height());
}

}  // namespace

TEST(SmallScreen, TheStudioAndTheEditorOpenWithinTheScreen) {
    NoAnimations still;
    IsolatedPaths paths;
    QevVideoRecorderApp::applyAppearance(*qApp);
    QevVideoRecorderApp app{syntheticStudio(true, false)};
    QWidget* studio = app.showMainWindow();
    expectWithinTheScreen(studio, {1600, 900}, "small-screen-studio.png");
    QWidget* editor = app.openWindow(QStringLiteral("editor"));
    ASSERT_NE(editor, nullptr);
    expectWithinTheScreen(editor, {1200, 780}, "small-screen-editor.png");
    EXPECT_GE(editor->height(), 720);
}
