// The mini preview's window on the real X server with its window manager: what it asks of the
// window manager (every desktop, above the others, out of the taskbar, pager and focus) and
// where it lands.

#include "AppTestSupport.h"
#include "MiniPreviewPanel.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

using namespace qev;
using namespace qev::test;

namespace {

// Our own connection, so what is read is what the server holds, not what the toolkit wrote.
class XConnection {
public:
    XConnection() : c_(xcb_connect(nullptr, nullptr)) {}
    ~XConnection() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    std::vector<uint32_t> property(xcb_window_t window, const char* name, xcb_atom_t type) {
        std::vector<uint32_t> values;
        auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, atom(name), type, 0, 64), nullptr);
        if (!reply) return values;
        const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        std::free(reply);
        return values;
    }
    std::optional<bool> acceptsInput(xcb_window_t window) {
        xcb_icccm_wm_hints_t hints;
        if (!xcb_icccm_get_wm_hints_reply(c_, xcb_icccm_get_wm_hints(c_, window), &hints, nullptr)) return std::nullopt;
        if (!(hints.flags & XCB_ICCCM_WM_HINT_INPUT)) return std::nullopt;
        return hints.input != 0;
    }

    // Where the window's top-left corner is on the screen.
    std::optional<QPoint> rootPosition(xcb_window_t window) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        auto* reply = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root, 0, 0), nullptr);
        if (!reply) return std::nullopt;
        const QPoint p(reply->dst_x, reply->dst_y);
        std::free(reply);
        return p;
    }

private:
    xcb_connection_t* c_;
};

}  // namespace

TEST(MiniPreviewOnX11, AsksToFloatOnEveryDesktopWithoutTakingTheFocus) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        if (serviceAddress("QEV_TEST_SERVICES")) FAIL() << "no X server: DISPLAY is not set or unreachable";
        GTEST_SKIP() << "no X server (run through tools/test)";
    }
    NoAnimations still;
    MiniPreviewWindow mini;
    mini.setPanelFactory([](MiniPreviewWindow& owner) { return std::make_unique<MiniPreviewPanelWindow>(owner); });
    mini.orderFront();
    auto* panel = dynamic_cast<MiniPreviewPanelWindow*>(mini.panel());
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));

    XConnection x;
    ASSERT_TRUE(x.ok());
    const auto id = xcb_window_t(panel->winId());
    // The window manager answers the request for every desktop in its own time.
    const auto onEveryDesktop = [&] {
        return x.property(id, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL) == std::vector<uint32_t>{0xFFFFFFFF};
    };
    EXPECT_TRUE(waitUntil(onEveryDesktop));
    const std::vector<uint32_t> states = x.property(id, "_NET_WM_STATE", XCB_ATOM_ATOM);
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        EXPECT_NE(std::find(states.begin(), states.end(), x.atom(state)), states.end()) << state;
    }
    EXPECT_EQ(x.acceptsInput(id), std::optional<bool>(false));

    // In the bottom-right corner of the usable area, where the window manager put it and
    // where the window believes it is (the hover test and the corner moves start from there).
    const QRect visible = panel->screen()->availableGeometry();
    const auto inCorner = [&] {
        const QRect g = panel->geometry();
        return g.right() + 1 == visible.right() + 1 - 24 && g.bottom() + 1 == visible.bottom() + 1 - 24 &&
               x.rootPosition(id) == g.topLeft();
    };
    pumpEvents(std::chrono::milliseconds(300));
    EXPECT_TRUE(waitUntil(inCorner)) << panel->geometry().x() << "," << panel->geometry().y();

    // Hidden and shown again: the same place and the same requests.
    mini.hide();
    mini.orderFront();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    pumpEvents(std::chrono::milliseconds(300));
    EXPECT_TRUE(waitUntil(inCorner)) << panel->geometry().x() << "," << panel->geometry().y();
    EXPECT_TRUE(waitUntil(onEveryDesktop));
}
