/*
 * Describes what an X server shows and copies its pixels, all through xcb. XcbScreen::connect
 * checks the session and the pixel format and loads the EWMH atoms. readWindows batches its
 * requests for every EWMH client window and resolves each one to its window manager frame;
 * content() and windowList() build on it, and toplevelRect() walks up to the frame the same way.
 * Pixel geometry becomes points by dividing by scale(), which comes from Xft.dpi. XcbGrabber reads
 * root-window pixels through a reused MIT-SHM segment, or through GetImage, forces them opaque and
 * then blends in the XFixes cursor. XcbActivationWatcher runs a second connection on its own
 * thread and reports _NET_ACTIVE_WINDOW changes.
 */
#include "pipeline/screen/XcbScreen.h"

#include <libyuv/planar_functions.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qev {

namespace {

// xcb hands out replies allocated with malloc, and the caller must free them; Reply<T> frees them
// on every return path, early ones included.
template <typename T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// An unset variable reads as an empty string, so callers can compare without checking for null.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The executable behind a process: what makes two processes the same program.
std::optional<std::string> executableOf(int32_t pid) {
    std::error_code ec;
    // The error code is set, and none is returned, when the link cannot be read, for example when
    // the process has already exited.
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || target.empty()) return std::nullopt;
    return target.string();
}

// The kernel's short command name is the first line of /proc/<pid>/comm; the result is empty when
// the file cannot be opened.
std::string processName(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The string takes exactly `length` bytes; example: "Terminal\0" with length 9 gives "Terminal".
std::string textOf(const char* data, uint32_t length) {
    std::string s(data, length);
    // Some clients include the terminating NUL in the property.
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

}  // namespace

// A client window as the server reports it, in pixels and before any process lookup. pid is absent
// when the window has no _NET_WM_PID or it is 0. className stays empty when names were not
// requested or the window has no WM_CLASS.
struct XcbScreen::RawWindow {
    uint32_t id = 0;
    QRect rect;  // pixels, decorations included
    std::optional<std::string> title;
    int layer = 0;
    std::optional<int32_t> pid;
    std::string className;
};

// Every failure returns nullptr and sets *error. The checks run in order: session, DISPLAY,
// connection, screen, pixel format, EWMH atoms. A half-built object is dropped by its shared_ptr,
// and its destructor releases whatever was set up.
std::shared_ptr<XcbScreen> XcbScreen::connect(std::string* error) {
    auto fail = [&](const std::string& message) -> std::shared_ptr<XcbScreen> {
        if (error) *error = message;
        return nullptr;
    };
    // Under Wayland the X server we might reach is XWayland, which sees neither the other
    // applications' windows nor their pixels: better to say so than to record black.
    if (envOr("XDG_SESSION_TYPE") == "wayland" || !envOr("WAYLAND_DISPLAY").empty()) {
        return fail("запись экрана в сеансе Wayland пока не поддерживается, войди в сеанс X11");
    }
    if (envOr("DISPLAY").empty()) return fail("нет X-сервера: переменная DISPLAY не задана");

    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<XcbScreen> s(new XcbScreen);
    // A null display name makes xcb use DISPLAY and write that display's screen number into
    // screenNumber_.
    s->conn_ = xcb_connect(nullptr, &s->screenNumber_);
    if (!s->conn_ || xcb_connection_has_error(s->conn_)) {
        return fail("не удалось подключиться к X-серверу " + envOr("DISPLAY"));
    }
    const xcb_setup_t* setup = xcb_get_setup(s->conn_);
    auto it = xcb_setup_roots_iterator(setup);
    // Walks the list of roots to the screen named by DISPLAY; it.rem drops to 0 when that number
    // is past the last screen.
    for (int i = 0; i < s->screenNumber_ && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("X-сервер не сообщил о своём экране");
    const xcb_screen_t* screen = it.data;
    s->root_ = screen->root;

    // Frames are copied as they are: the server's pixels must already be 32-bit B,G,R,X.
    bool bgrx = false;
    // bpp is the bits per pixel of the pixmap format at the root's depth. A 24-deep root stored at
    // 32 bits per pixel passes the check just as a 32-deep one does, because grabbing copies 4
    // bytes per pixel.
    int bpp = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
    }
    // bgrx stays false when the root visual is missing from the list. These masks with LSB-first
    // byte order put blue in byte 0, green in byte 1 and red in byte 2.
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen->root_visual) continue;
            bgrx = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
                   v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
        }
    }
    if (!bgrx || bpp != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return fail("X-сервер отдаёт пиксели в неподдерживаемом формате (нужен 24/32-битный TrueColor)");
    }

    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(s->conn_, &s->ewmh_);
    s->ewmhReady_ = xcb_ewmh_init_atoms_replies(&s->ewmh_, cookies, nullptr) != 0;
    if (!s->ewmhReady_) return fail("X-сервер не ответил на запрос атомов EWMH");

    // The reply is only freed. The request tells the server which RandR version this client
    // speaks, and GetMonitors, used later, belongs to version 1.5.
    Reply<xcb_randr_query_version_reply_t> randr(
        xcb_randr_query_version_reply(s->conn_, xcb_randr_query_version(s->conn_, 1, 5), nullptr));
    (void)randr;
    return s;
}

// Each part is released only if connect got that far. A connection that failed to set up still
// gets xcb_disconnect, which xcb requires even for connections in the error state.
XcbScreen::~XcbScreen() {
    if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
    if (conn_) xcb_disconnect(conn_);
}

// xcb's error state is sticky, so once this is true it stays true.
bool XcbScreen::isBroken() const { return !conn_ || xcb_connection_has_error(conn_) != 0; }

// Reads the root's RESOURCE_MANAGER property, up to 1<<20 32-bit units, and takes the first
// "Xft.dpi:" line with a positive value. Example: "Xft.dpi:\t144" gives 144/96 = 1.5. The result
// is not cached, so every call costs a round trip.
double XcbScreen::scale() {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 20), nullptr));
    if (!r) return 1;
    // For an 8-bit STRING property the value length is in bytes.
    std::string resources(static_cast<const char*>(xcb_get_property_value(r.get())),
                          xcb_get_property_value_length(r.get()));
    std::istringstream lines(resources);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Xft.dpi:", 0) != 0) continue;
        double dpi = std::atof(line.c_str() + 8);
        if (dpi > 0) return dpi / 96.0;
    }
    return 1;
}

// Gives one entry per active RandR monitor, all at the same scale. The id is the monitor's first
// output, or its name atom when it has no outputs, which is the same rule content() uses, so ids
// from both match. Without monitors there is a single entry with id 0.
std::vector<XcbScreen::Screen> XcbScreen::screens() {
    std::vector<Screen> out;
    double s = scale();
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr));
    if (r) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
            uint32_t id = xcb_randr_monitor_info_outputs_length(it.data) > 0
                              ? xcb_randr_monitor_info_outputs(it.data)[0]
                              : uint32_t(it.data->name);
            out.push_back({id, s});
        }
    }
    if (out.empty()) out.push_back({0, s});
    return out;
}

// The windows come from the window manager's _NET_CLIENT_LIST and are empty when it publishes
// none. withNames false skips the three name requests for each window.
std::vector<XcbScreen::RawWindow> XcbScreen::readWindows(bool withNames) {
    std::vector<RawWindow> out;
    xcb_ewmh_get_windows_reply_t list{};
    if (!xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, screenNumber_), &list, nullptr)) {
        return out;
    }
    // The list is copied before the wipe, because the wipe frees list.windows.
    std::vector<xcb_window_t> clients(list.windows, list.windows + list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);

    // Ask for everything at once, then collect: one round trip for the whole list.
    struct Pending {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t pid, type, state, name, className, legacyName;
        xcb_query_tree_cookie_t tree;
    };
    // pending[i] belongs to clients[i]. The loop below collects every cookie it sent, even for
    // windows it then drops, so xcb does not keep their replies queued.
    std::vector<Pending> pending;
    for (auto w : clients) {
        Pending p{};
        p.attributes = xcb_get_window_attributes(conn_, w);
        p.pid = xcb_ewmh_get_wm_pid(&ewmh_, w);
        p.type = xcb_ewmh_get_wm_window_type(&ewmh_, w);
        p.state = xcb_ewmh_get_wm_state(&ewmh_, w);
        if (withNames) {
            p.name = xcb_ewmh_get_wm_name(&ewmh_, w);
            p.legacyName = xcb_icccm_get_wm_name(conn_, w);
            p.className = xcb_icccm_get_wm_class(conn_, w);
        }
        p.tree = xcb_query_tree(conn_, w);
        pending.push_back(p);
    }

    for (size_t i = 0; i < clients.size(); ++i) {
        Pending& p = pending[i];
        RawWindow w;
        w.id = clients[i];
        bool viewable = false;
        // Windows that are not viewable are still read to the end, so their cookies are used up,
        // and are dropped at the check after the tree reply.
        if (Reply<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(conn_, p.attributes, nullptr)}) {
            viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
        }
        uint32_t pid = 0;
        // A pid of 0 counts as unknown.
        if (xcb_ewmh_get_wm_pid_reply(&ewmh_, p.pid, &pid, nullptr) && pid > 0) w.pid = int32_t(pid);

        bool desktop = false;
        xcb_ewmh_get_atoms_reply_t atoms{};
        // Layers: 0 for normal and dialog windows, 20 for docks, 3 for floating kinds; a window
        // naming none of these types keeps 0. Example: types [UTILITY, NORMAL] give 3, because
        // UTILITY comes first. Desktop windows are dropped later.
        if (xcb_ewmh_get_wm_window_type_reply(&ewmh_, p.type, &atoms, nullptr)) {
            // The first type the window names that we know decides its level.
            for (uint32_t k = 0; k < atoms.atoms_len; ++k) {
                xcb_atom_t t = atoms.atoms[k];
                if (t == ewmh_._NET_WM_WINDOW_TYPE_NORMAL || t == ewmh_._NET_WM_WINDOW_TYPE_DIALOG) {
                    w.layer = 0;
                    break;
                }
                if (t == ewmh_._NET_WM_WINDOW_TYPE_DESKTOP) {
                    desktop = true;
                    break;
                }
                if (t == ewmh_._NET_WM_WINDOW_TYPE_DOCK) {
                    w.layer = 20;
                    break;
                }
                if (t == ewmh_._NET_WM_WINDOW_TYPE_TOOLBAR || t == ewmh_._NET_WM_WINDOW_TYPE_MENU ||
                    t == ewmh_._NET_WM_WINDOW_TYPE_UTILITY || t == ewmh_._NET_WM_WINDOW_TYPE_SPLASH ||
                    t == ewmh_._NET_WM_WINDOW_TYPE_DROPDOWN_MENU || t == ewmh_._NET_WM_WINDOW_TYPE_POPUP_MENU ||
                    t == ewmh_._NET_WM_WINDOW_TYPE_TOOLTIP || t == ewmh_._NET_WM_WINDOW_TYPE_NOTIFICATION ||
                    t == ewmh_._NET_WM_WINDOW_TYPE_COMBO || t == ewmh_._NET_WM_WINDOW_TYPE_DND) {
                    w.layer = 3;
                    break;
                }
            }
            // The wipe frees the atom array, so the same struct can take the state reply next.
            xcb_ewmh_get_atoms_reply_wipe(&atoms);
        }
        bool hidden = false;
        // Hidden windows, such as minimised ones, are dropped. ABOVE raises only layer 0 windows
        // to 3, so a dock stays at 20.
        if (xcb_ewmh_get_wm_state_reply(&ewmh_, p.state, &atoms, nullptr)) {
            for (uint32_t k = 0; k < atoms.atoms_len; ++k) {
                if (atoms.atoms[k] == ewmh_._NET_WM_STATE_HIDDEN) hidden = true;
                // Kept above the others: a floating palette, not a normal window.
                if (atoms.atoms[k] == ewmh_._NET_WM_STATE_ABOVE && w.layer == 0) w.layer = 3;
            }
            xcb_ewmh_get_atoms_reply_wipe(&atoms);
        }
        if (withNames) {
            xcb_ewmh_get_utf8_strings_reply_t name{};
            // The UTF-8 _NET_WM_NAME wins. WM_NAME only fills in when that is absent, but its
            // reply is still collected and freed.
            if (xcb_ewmh_get_wm_name_reply(&ewmh_, p.name, &name, nullptr)) {
                w.title = textOf(name.strings, name.strings_len);
                xcb_ewmh_get_utf8_strings_reply_wipe(&name);
            }
            xcb_icccm_get_text_property_reply_t legacy{};
            if (xcb_icccm_get_wm_name_reply(conn_, p.legacyName, &legacy, nullptr)) {
                if (!w.title) w.title = textOf(legacy.name, legacy.name_len);
                xcb_icccm_get_text_property_reply_wipe(&legacy);
            }
            xcb_icccm_get_wm_class_reply_t cls{};
            // The class part of WM_CLASS is preferred, and the instance part stands in when it is
            // missing.
            if (xcb_icccm_get_wm_class_reply(conn_, p.className, &cls, nullptr)) {
                if (cls.class_name)
                    w.className = cls.class_name;
                else if (cls.instance_name)
                    w.className = cls.instance_name;
                xcb_icccm_get_wm_class_reply_wipe(&cls);
            }
        }
        Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(conn_, p.tree, nullptr)};
        // Every reply for this window has been collected by now, so dropping it here leaves
        // nothing queued.
        if (!tree || !viewable || hidden || desktop) continue;
        // The window manager's frame (the client's ancestor just below the root) holds the
        // title bar and borders, which belong to what the user sees as the window.
        xcb_window_t top = w.id, parent = tree->parent;
        // Climbs at most 8 levels, one round trip each, toward the ancestor whose parent is the
        // root. Without a reparenting window manager the parent is already the root and the client
        // is its own top. If a query fails, the last ancestor reached is used.
        for (int depth = 0; parent != root_ && parent != XCB_NONE && depth < 8; ++depth) {
            top = parent;
            Reply<xcb_query_tree_reply_t> up{xcb_query_tree_reply(conn_, xcb_query_tree(conn_, top), nullptr)};
            if (!up) break;
            parent = up->parent;
        }
        Reply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, top), nullptr)};
        if (!g) continue;
        int border = g->border_width;
        // X places a window at its outer border corner, so the border counts on both sides:
        // 800×600 with border 1 gives 802×602.
        w.rect = QRect(g->x, g->y, g->width + 2 * border, g->height + 2 * border);
        out.push_back(std::move(w));
    }
    return out;
}

// The application's identity is the resolved executable. Its name is the window's class, or the
// /proc command name when the class is empty.
ScreenApp XcbScreen::appFor(int32_t pid, const std::string& className) {
    ScreenApp app;
    app.processID = pid;
    app.bundleID = executableOf(pid);
    app.name = !className.empty() ? className : processName(pid);
    return app;
}

// Displays come first. The connection is then checked, and applications are built from the
// windows, one per pid, in the order of their first window.
bool XcbScreen::content(ShareableContent& out, std::string* error) {
    out = ShareableContent{};
    out.ownBundleID = executableOf(getpid());
    const double s = scale();
    // Example at scale 1.5: pixels (1920,0,2880,1620) become points (1280,0,1920,1080).
    auto points = [s](const QRect& r) { return QRectF(r.x() / s, r.y() / s, r.width() / s, r.height() / s); };

    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr));
    if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
            ScreenDisplay d;
            // The same id rule as screens(), so display ids from both agree.
            d.id = xcb_randr_monitor_info_outputs_length(it.data) > 0 ? xcb_randr_monitor_info_outputs(it.data)[0]
                                                                      : uint32_t(it.data->name);
            d.frame = points(QRect(it.data->x, it.data->y, it.data->width, it.data->height));
            // Width and height are whole points, rounded from the scaled frame.
            d.width = int(std::lround(d.frame.width()));
            d.height = int(std::lround(d.frame.height()));
            out.displays.push_back(d);
        }
    }
    // This display keeps id 0, as screens() does in the same case.
    if (out.displays.empty()) {
        // A server without RandR monitors: the root window is the one display.
        Reply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), nullptr)};
        if (g) {
            ScreenDisplay d;
            d.frame = points(QRect(0, 0, g->width, g->height));
            d.width = int(std::lround(d.frame.width()));
            d.height = int(std::lround(d.frame.height()));
            out.displays.push_back(d);
        }
    }
    // A failed request just yields a null reply. Without this check a lost connection would look
    // like a screen with no displays.
    if (isBroken()) {
        if (error) *error = "соединение с X-сервером потеряно";
        return false;
    }

    // appIndex maps a pid to its place in applications, so each process is listed once. Each
    // window's owner holds its own copy of that ScreenApp.
    std::map<int32_t, size_t> appIndex;
    for (auto& raw : readWindows(true)) {
        ScreenWindow w;
        w.id = raw.id;
        w.frame = points(raw.rect);
        w.title = raw.title;
        w.layer = raw.layer;
        if (raw.pid) {
            auto found = appIndex.find(*raw.pid);
            if (found == appIndex.end()) {
                found = appIndex.emplace(*raw.pid, out.applications.size()).first;
                // The first window seen for a process supplies the class name for the application.
                out.applications.push_back(appFor(*raw.pid, raw.className));
            }
            w.owner = out.applications[found->second];
        }
        out.windows.push_back(std::move(w));
    }
    if (isBroken()) {
        if (error) *error = "соединение с X-сервером потеряно";
        return false;
    }
    return true;
}

// Only windows with a known process are kept, because the entries are keyed by process. No names
// are fetched. Rectangles are converted to points as in content().
std::vector<CropWindow> XcbScreen::windowList() {
    std::vector<CropWindow> out;
    const double s = scale();
    for (auto& raw : readWindows(false)) {
        if (!raw.pid) continue;
        out.push_back({*raw.pid, raw.layer,
                       QRectF(raw.rect.x() / s, raw.rect.y() / s, raw.rect.width() / s, raw.rect.height() / s)});
    }
    return out;
}

// Nothing is returned when the window manager sets no active window, when it is XCB_NONE, or when
// that window names no process.
std::optional<ScreenApp> XcbScreen::frontmostApp() {
    xcb_window_t active = XCB_NONE;
    if (!xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, screenNumber_), &active,
                                          nullptr) ||
        active == XCB_NONE) {
        return std::nullopt;
    }
    uint32_t pid = 0;
    if (!xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, active), &pid, nullptr) || pid == 0) {
        return std::nullopt;
    }
    std::string className;
    xcb_icccm_get_wm_class_reply_t cls{};
    // Only the class part of WM_CLASS is taken; without it, appFor falls back to the /proc command
    // name.
    if (xcb_icccm_get_wm_class_reply(conn_, xcb_icccm_get_wm_class(conn_, active), &cls, nullptr)) {
        if (cls.class_name) className = cls.class_name;
        xcb_icccm_get_wm_class_reply_wipe(&cls);
    }
    return appFor(int32_t(pid), className);
}

// The result is in pixels, not points. It is none when the window is not viewable or any query
// fails. It does not look at the hidden or desktop state.
std::optional<QRect> XcbScreen::toplevelRect(uint32_t clientWindow) {
    Reply<xcb_get_window_attributes_reply_t> a{
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, clientWindow), nullptr)};
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    xcb_window_t top = clientWindow;
    // The same 8-level climb as readWindows, stopping at the child of the root.
    for (int depth = 0; depth < 8; ++depth) {
        Reply<xcb_query_tree_reply_t> t{xcb_query_tree_reply(conn_, xcb_query_tree(conn_, top), nullptr)};
        if (!t) return std::nullopt;
        if (t->parent == root_ || t->parent == XCB_NONE) break;
        top = t->parent;
    }
    Reply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, top), nullptr)};
    if (!g) return std::nullopt;
    return QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
}

// ---- grabbing

XcbGrabber::XcbGrabber(std::shared_ptr<XcbScreen> screen, bool allowSharedMemory) : screen_(std::move(screen)) {
    // The grabber shares XcbScreen's connection, so a lost server shows up through
    // screen_->isBroken().
    xcb_connection_t* c = screen_->connection();
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    // This only records that the server has MIT-SHM. Attaching can still fail later, and
    // ensureSharedMemory then turns it off.
    shmAvailable_ = allowSharedMemory && shm && shm->present;
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (fixes && fixes->present) {
        // XFixes answers nothing else until the client has said which version it speaks.
        Reply<xcb_xfixes_query_version_reply_t> v{
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr)};
        // drawCursor needs GetCursorImage, which exists from XFixes major version 1.
        xfixesAvailable_ = v && v->major_version >= 1;
    }
}

XcbGrabber::~XcbGrabber() { releaseSharedMemory(); }

// The server detaches first, flushed at once, and then this process does. The segment was marked
// for removal when attached, so the last detach frees it. All three fields are reset, so a second
// call does nothing.
void XcbGrabber::releaseSharedMemory() {
    if (shmSegment_) {
        xcb_shm_detach(screen_->connection(), shmSegment_);
        xcb_flush(screen_->connection());
        shmSegment_ = 0;
    }
    if (shmData_) shmdt(shmData_);
    shmData_ = nullptr;
    shmSize_ = 0;
}

// A segment is reused while it is large enough and never shrinks. Example: after a 1920×1080 grab
// (8294400 bytes), an 800×600 grab reuses it. Any failure disables SHM for this grabber's
// lifetime.
bool XcbGrabber::ensureSharedMemory(size_t bytes) {
    if (!shmAvailable_) return false;
    if (shmSegment_ && shmSize_ >= bytes) return true;
    releaseSharedMemory();
    xcb_connection_t* c = screen_->connection();
    // Mode 0600: only this user can attach to the segment.
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        shmAvailable_ = false;
        return false;
    }
    void* data = shmat(id, nullptr, 0);
    if (data == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        shmAvailable_ = false;
        return false;
    }
    uint32_t seg = xcb_generate_id(c);
    // request_check waits for the server's answer, so a refused attach surfaces here rather than
    // in the first image request.
    xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0));
    // Marked for removal at once: the segment goes away with the last process that detaches,
    // even if we crash.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
        // A server on another machine cannot share our memory: plain GetImage from now on.
        std::free(err);
        shmdt(data);
        shmAvailable_ = false;
        return false;
    }
    shmSegment_ = seg;
    shmData_ = static_cast<uint8_t*>(data);
    shmSize_ = bytes;
    return true;
}

namespace {

// X's 24-bit TrueColor leaves the fourth byte undefined: make every pixel opaque.
void copyOpaque(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width, int height) {
    // With 4 bytes per pixel, OR-ing 0xff000000 sets the fourth byte (alpha) to 0xff and leaves B,
    // G and R alone.
    for (int y = 0; y < height; ++y) {
        const uint32_t* s = reinterpret_cast<const uint32_t*>(src + size_t(y) * srcStride);
        uint32_t* d = reinterpret_cast<uint32_t*>(dst + size_t(y) * dstStride);
        for (int x = 0; x < width; ++x) d[x] = s[x] | 0xff000000u;
    }
}

}  // namespace

// The area is clipped to the root, the result is clipped to dst, and dst's part is mapped back.
// Example: area (-100,0,400,300), at (0,0), root 1920×1080: the source is (0,0,300,300) and the
// target is (100,0,300,300). Returns true with nothing copied when nothing overlaps.
bool XcbGrabber::grab(const QRect& area, PixelBuffer& dst, QPoint at) {
    xcb_connection_t* c = screen_->connection();
    Reply<xcb_get_geometry_reply_t> rootGeometry{
        xcb_get_geometry_reply(c, xcb_get_geometry(c, screen_->root()), nullptr)};
    if (!rootGeometry) return false;
    // Only what lies on the screen and inside the buffer can be read.
    QRect source = area.intersected(QRect(0, 0, rootGeometry->width, rootGeometry->height));
    QRect target = source.translated(at - area.topLeft()).intersected(QRect(0, 0, dst.width(), dst.height()));
    source = target.translated(area.topLeft() - at);
    if (source.isEmpty()) return true;

    // out is the target's top-left pixel in dst; bytes is the source with rows packed tightly
    // (width × 4).
    uint8_t* out = dst.data() + size_t(target.y()) * dst.bytesPerRow() + size_t(target.x()) * 4;
    const size_t bytes = size_t(source.width()) * size_t(source.height()) * 4;
    if (ensureSharedMemory(bytes)) {
        // The server writes the image at offset 0 of the segment, rows packed, with an all-ones
        // plane mask.
        Reply<xcb_shm_get_image_reply_t> r{xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, screen_->root(), int16_t(source.x()), int16_t(source.y()), uint16_t(source.width()),
                              uint16_t(source.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment_, 0),
            nullptr)};
        if (r) {
            copyOpaque(shmData_, source.width() * 4, out, dst.bytesPerRow(), source.width(), source.height());
            return true;
        }
        // A failed SHM request on a live connection falls through to GetImage for this frame only;
        // SHM stays enabled.
        if (screen_->isBroken()) return false;
    }
    Reply<xcb_get_image_reply_t> r{xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root(), int16_t(source.x()), int16_t(source.y()),
                      uint16_t(source.width()), uint16_t(source.height()), ~0u),
        nullptr)};
    // A reply shorter than width × height × 4 is rejected rather than read past its end.
    if (!r || size_t(xcb_get_image_data_length(r.get())) < bytes) return false;
    copyOpaque(xcb_get_image_data(r.get()), source.width() * 4, out, dst.bytesPerRow(), source.width(),
               source.height());
    return true;
}

// Does nothing without XFixes or for an empty cursor image.
void XcbGrabber::drawCursor(PixelBuffer& dst, QPoint origin) {
    if (!xfixesAvailable_) return;
    xcb_connection_t* c = screen_->connection();
    Reply<xcb_xfixes_get_cursor_image_reply_t> r{
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr)};
    if (!r || r->width == 0 || r->height == 0) return;
    // The cursor image is premultiplied ARGB in native order: B,G,R,A bytes, like our frames.
    QRect cursor(r->x - r->xhot - origin.x(), r->y - r->yhot - origin.y(), r->width, r->height);
    // The pointer position minus the hotspot minus origin places the cursor in dst. Example:
    // pointer (500,400), hotspot (1,1), origin (100,0) give (399,399). The result is then clipped
    // to dst.
    QRect visible = cursor.intersected(QRect(0, 0, dst.width(), dst.height()));
    if (visible.isEmpty()) return;
    const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    // The source start skips the clipped rows and columns of the cursor image, whose rows are
    // r->width pixels long.
    const auto* src =
        reinterpret_cast<const uint8_t*>(image + (visible.y() - cursor.y()) * r->width + (visible.x() - cursor.x()));
    uint8_t* out = dst.data() + size_t(visible.y()) * dst.bytesPerRow() + size_t(visible.x()) * 4;
    // Blends the cursor over dst in place, with dst as both background and output.
    libyuv::ARGBBlend(src, r->width * 4, out, dst.bytesPerRow(), out, dst.bytesPerRow(), visible.width(),
                      visible.height());
}

// ---- activation

std::unique_ptr<XcbActivationWatcher> XcbActivationWatcher::start(std::function<void()> changed, std::string* error) {
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<XcbActivationWatcher> w(new XcbActivationWatcher);
    // The watcher has its own connection, so its event loop never competes with replies on the
    // capture connection.
    w->screen_ = XcbScreen::connect(error);
    if (!w->screen_) return nullptr;
    // The destructor writes to this pipe to wake poll. On any early return the destructor closes
    // whatever was opened, and no thread has started.
    if (pipe(w->wakePipe_) != 0) {
        if (error) *error = "не удалось создать канал пробуждения";
        return nullptr;
    }
    w->changed_ = std::move(changed);
    xcb_connection_t* c = w->screen_->connection();
    // Event masks are per client, so this replaces only this connection's mask on the root.
    // PropertyChange reports every root property, and run() keeps just _NET_ACTIVE_WINDOW.
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Waits until the server has the subscription, so that a caller reading the active
    // window after start() misses no change made after that read.
    if (xcb_generic_error_t* e = xcb_request_check(
            c, xcb_change_window_attributes_checked(c, w->screen_->root(), XCB_CW_EVENT_MASK, &mask))) {
        std::free(e);
        if (error) *error = "не удалось подписаться на смену активного окна";
        return nullptr;
    }
    // The thread holds a raw pointer to the watcher; the destructor joins it before any member is
    // destroyed.
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    return w;
}

// One byte on the pipe ends the poll. After the join no thread touches the descriptors, so both
// can be closed.
XcbActivationWatcher::~XcbActivationWatcher() {
    if (wakePipe_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = write(wakePipe_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : wakePipe_) {
        if (fd >= 0) close(fd);
    }
}

// Each pass drains the queued events, calls changed_ at most once however many matching
// notifications arrived, and then blocks on the xcb socket and the pipe. The loop ends on a broken
// connection, a poll error other than EINTR, or any activity on the pipe.
void XcbActivationWatcher::run() {
    pthread_setname_np(pthread_self(), "qev.screen.act");
    xcb_connection_t* c = screen_->connection();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    for (;;) {
        bool activated = false;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            // Masking with 0x7f clears the bit that marks events sent through SendEvent, so they
            // match too.
            if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                if (p->atom == screen_->activeWindowAtom()) activated = true;
            }
            std::free(e);
        }
        if (activated && changed_) changed_();
        if (screen_->isBroken()) return;
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
    }
}

}  // namespace qev
