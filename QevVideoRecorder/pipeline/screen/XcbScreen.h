#pragma once

#include "pipeline/screen/ScreenCropper.h"
#include "pipeline/screen/ScreenTarget.h"
#include "platform/PixelBuffer.h"

#include <QPoint>
#include <QRect>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qev {

// One connection to the X server for screen capture: what is on screen (RandR monitors, EWMH
// client windows and their processes), the display scale and the active window. Any thread:
// xcb serialises requests itself. Geometry from the server is in pixels; the content it
// reports is in points (pixels divided by the scale).
class XcbScreen {
public:
    struct Screen {
        uint32_t displayID = 0;
        double scale = 1;
    };

    // Fails with a message meant for people when there is no X server to talk to (a Wayland
    // session, no DISPLAY) or when its pixels are not 24/32-bit TrueColor.
    static std::shared_ptr<XcbScreen> connect(std::string* error);
    ~XcbScreen();

    XcbScreen(const XcbScreen&) = delete;
    XcbScreen& operator=(const XcbScreen&) = delete;

    xcb_connection_t* connection() const { return conn_; }
    xcb_window_t root() const { return root_; }
    // The connection failed (server gone); every later request fails too.
    bool isBroken() const;

    // Pixels per point: the server's Xft.dpi over 96, or 1 when it has none.
    double scale();
    std::vector<Screen> screens();
    bool content(ShareableContent& out, std::string* error);
    // The windows that decide an application crop: process, layer, bounds (points).
    std::vector<CropWindow> windowList();
    // The application owning the active window, if the window names its process.
    std::optional<ScreenApp> frontmostApp();
    // Where a client window lies on screen now, decorations included (pixels, root coordinates).
    std::optional<QRect> toplevelRect(uint32_t clientWindow);
    xcb_atom_t activeWindowAtom() const { return ewmh_._NET_ACTIVE_WINDOW; }

private:
    struct RawWindow;
    XcbScreen() = default;
    std::vector<RawWindow> readWindows(bool withNames);
    ScreenApp appFor(int32_t pid, const std::string& className);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    int screenNumber_ = 0;
    xcb_ewmh_connection_t ewmh_{};
    bool ewmhReady_ = false;
};

// Copies screen pixels into BGRA buffers through MIT-SHM when the server offers it, else
// through plain GetImage, and draws the cursor (XFixes) over them. One grabber per capture
// thread.
class XcbGrabber {
public:
    // Without `allowSharedMemory` (or when the server cannot share memory with us: a remote
    // display) pixels come through plain GetImage.
    explicit XcbGrabber(std::shared_ptr<XcbScreen> screen, bool allowSharedMemory = true);
    ~XcbGrabber();

    XcbGrabber(const XcbGrabber&) = delete;
    XcbGrabber& operator=(const XcbGrabber&) = delete;

    // Copies `area` (pixels, root coordinates) into `dst` with its top-left corner at `at`,
    // opaque. Parts of `area` off the screen and parts of `dst` not covered stay as they were.
    bool grab(const QRect& area, PixelBuffer& dst, QPoint at);
    // Draws the pointer over `dst`, where `dst` shows the screen from `origin` (root pixels) on.
    void drawCursor(PixelBuffer& dst, QPoint origin);
    bool usesSharedMemory() const { return shmSegment_ != 0; }

private:
    bool ensureSharedMemory(size_t bytes);
    void releaseSharedMemory();

    std::shared_ptr<XcbScreen> screen_;
    bool shmAvailable_ = false;
    bool xfixesAvailable_ = false;
    uint32_t shmSegment_ = 0;
    uint8_t* shmData_ = nullptr;
    size_t shmSize_ = 0;
};

// Watches the root window's _NET_ACTIVE_WINDOW on a connection and thread of its own and calls
// `changed` on that thread after each change.
class XcbActivationWatcher {
public:
    static std::unique_ptr<XcbActivationWatcher> start(std::function<void()> changed, std::string* error);
    ~XcbActivationWatcher();

private:
    XcbActivationWatcher() = default;
    void run();

    std::shared_ptr<XcbScreen> screen_;
    std::function<void()> changed_;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace qev
