/*
 * Drives the test X server through XCB to create, move, focus and inspect top-level windows that
 * carry EWMH and ICCCM properties, so capture tests can lay out a desktop of several posing
 * applications. The constructor opens the connection and loads the EWMH atoms. Every other method
 * uses conn_ without checking it, so ok() must be true first. Windows and helper processes are
 * recorded and torn down by the destructor. Moves and activation are client messages handled later
 * by the window manager, so callers poll clientRect, frameRect, activeWindow or isManaged for the
 * result.
 */
#include "XTestWindows.h"

#include <xcb/xcb_icccm.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

extern char** environ;

namespace qev::test {

namespace {
// XCB replies are malloc-allocated; this owner frees each with std::free on every return path.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
}

XTestWindows::XTestWindows() {
    // A null display name means the DISPLAY environment variable is used; screenNumber_ receives
    // that display's default screen.
    conn_ = xcb_connect(nullptr, &screenNumber_);
    // xcb_connect returns an object even on failure, which must still be disconnected; leaving
    // conn_ null makes ok() false.
    if (!conn_ || xcb_connection_has_error(conn_)) {
        if (conn_) xcb_disconnect(conn_);
        conn_ = nullptr;
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // Steps the root iterator to the default screen, whose root window and visual create() uses.
    for (int i = 0; i < screenNumber_; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    // Sends all EWMH atom requests and waits for their replies here, so later calls can read atoms
    // such as the window types from ewmh_.
    xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(conn_, &ewmh_), nullptr);
}

XTestWindows::~XTestWindows() {
    if (conn_) {
        // Only windows still recorded are destroyed, because destroy() removes its ids. The
        // requests are flushed before the EWMH data is wiped and the connection closed.
        for (auto w : windows_) xcb_destroy_window(conn_, w);
        xcb_flush(conn_);
        xcb_ewmh_connection_wipe(&ewmh_);
        xcb_disconnect(conn_);
    }
    // Helpers are ended even when there is no connection; waitpid reaps each one so none is left
    // as a zombie.
    for (pid_t p : helpers_) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
    }
}

// Starts "sleep 600", found on PATH, with the test's environment; the process only has to exist so
// a window can carry its pid. It returns 0 on failure, which create() treats as no pid.
pid_t XTestWindows::spawnHelperProcess() {
    pid_t pid = 0;
    // posix_spawnp takes non-const argument strings, so they live in writable arrays.
    char sleepName[] = "sleep";
    char duration[] = "600";
    char* argv[] = {sleepName, duration, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return 0;
    helpers_.push_back(pid);
    return pid;
}

xcb_window_t XTestWindows::create(const Options& o) {
    xcb_window_t w = xcb_generate_id(conn_);
    // The values follow the bit order of the value mask: the background pixel first, then the
    // event mask.
    uint32_t values[] = {o.rgb, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    // Coordinates are cast to X's 16-bit fields, so values outside their range wrap.
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, int16_t(o.rect.x()), int16_t(o.rect.y()),
                      uint16_t(o.rect.width()), uint16_t(o.rect.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_ewmh_set_wm_name(&ewmh_, w, uint32_t(o.title.size()), o.title.data());
    if (o.pid) xcb_ewmh_set_wm_pid(&ewmh_, w, o.pid);
    // WM_CLASS holds instance and class as two null-terminated strings, both set to className; the
    // size counts both terminators.
    std::string cls = o.className + '\0' + o.className + '\0';
    xcb_icccm_set_wm_class(conn_, w, uint32_t(cls.size()), cls.data());
    xcb_atom_t type = o.utility ? ewmh_._NET_WM_WINDOW_TYPE_UTILITY : ewmh_._NET_WM_WINDOW_TYPE_NORMAL;
    xcb_ewmh_set_wm_window_type(&ewmh_, w, 1, &type);
    // A user-given position, which the window manager honours instead of placing it itself.
    xcb_size_hints_t hints{};
    xcb_icccm_size_hints_set_position(&hints, 1, o.rect.x(), o.rect.y());
    xcb_icccm_size_hints_set_size(&hints, 1, o.rect.width(), o.rect.height());
    xcb_icccm_set_wm_normal_hints(conn_, w, &hints);
    // The window is mapped only after every property is set, so the window manager sees them when
    // it takes the window.
    xcb_map_window(conn_, w);
    xcb_flush(conn_);
    windows_.push_back(w);
    return w;
}

void XTestWindows::destroy(xcb_window_t w) {
    xcb_destroy_window(conn_, w);
    xcb_flush(conn_);
    std::erase(windows_, w);
}

// Sent as a _NET_MOVERESIZE_WINDOW message with static gravity, so x and y place the client area,
// not the frame.
void XTestWindows::moveResize(xcb_window_t w, const QRect& r) {
    // As a pager asks: the window manager applies it to the client area.
    xcb_ewmh_request_moveresize_window(
        &ewmh_, screenNumber_, w, XCB_GRAVITY_STATIC, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
        xcb_ewmh_moveresize_window_opt_flags_t(XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y |
                                               XCB_EWMH_MOVERESIZE_WINDOW_WIDTH | XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT),
        uint32_t(r.x()), uint32_t(r.y()), uint32_t(r.width()), uint32_t(r.height()));
    xcb_flush(conn_);
}

void XTestWindows::activate(xcb_window_t w) {
    xcb_ewmh_request_change_active_window(&ewmh_, screenNumber_, w, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                          XCB_NONE);
    xcb_flush(conn_);
}

void XTestWindows::warpPointer(int x, int y) {
    // With no source window, the pointer moves to absolute root coordinates.
    xcb_warp_pointer(conn_, XCB_NONE, screen_->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
    xcb_flush(conn_);
}

QRect XTestWindows::clientRect(xcb_window_t w) {
    // Geometry gives the size but a position relative to the parent, which is a frame once
    // managed; translating the origin to the root gives the position. A failed reply yields an
    // empty QRect.
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr), &std::free);
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, screen_->root, 0, 0), nullptr),
        &std::free);
    if (!g || !t) return {};
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

QRect XTestWindows::frameRect(xcb_window_t w) {
    xcb_window_t top = w;
    // Climbs parents to the root's child, the frame a reparenting window manager adds. It stops
    // after 8 levels or at a failed query.
    for (int i = 0; i < 8; ++i) {
        Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, top), nullptr), &std::free);
        if (!t || t->parent == screen_->root) break;
        top = t->parent;
    }
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, top), nullptr), &std::free);
    if (!g) return {};
    // Geometry width and height exclude the border, so twice the border width is added.
    return QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
}

xcb_window_t XTestWindows::activeWindow() {
    xcb_window_t w = XCB_NONE;
    // Reads _NET_ACTIVE_WINDOW; if the read fails, w stays XCB_NONE.
    xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, screenNumber_), &w, nullptr);
    return w;
}

// Tries for up to 30 s. Each probe gets 2 s, polled every 20 ms, to enter the client list with a
// frame that differs from its client area.
bool XTestWindows::waitForWindowManager() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // A probe window, tried again until one is managed.
        xcb_window_t probe = create({QRect(0, 0, 50, 50), 0, "probe", "QevProbe", 0, false});
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        bool managed = false;
        while (!managed && std::chrono::steady_clock::now() < until) {
            // Listing alone is not enough: only a manager that has put a frame around the probe
            // passes.
            managed = isManaged(probe) && frameRect(probe) != clientRect(probe);
            if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        destroy(probe);
        if (managed) {
            // Let the window manager see the probe go before the test's own windows come.
            until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Waits up to 5 s for the probe to leave _NET_CLIENT_LIST, and returns true whether or
            // not it left in time.
            while (isManaged(probe) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return true;
        }
    }
    return false;
}

bool XTestWindows::isManaged(xcb_window_t w) {
    xcb_ewmh_get_windows_reply_t list{};
    // If there is no client list yet, for example before an EWMH manager runs, the window counts
    // as not managed.
    if (!xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, screenNumber_), &list, nullptr)) {
        return false;
    }
    bool found = false;
    for (uint32_t i = 0; i < list.windows_len; ++i) found = found || list.windows[i] == w;
    xcb_ewmh_get_windows_reply_wipe(&list);
    return found;
}

}  // namespace qev::test
