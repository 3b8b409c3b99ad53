#pragma once

#include <QRect>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qev::test {

// Windows made by a test on the test services' X server, managed by its window manager.
// Each names a process (_NET_WM_PID) and a class (WM_CLASS), so a test can pose as several
// applications; helper processes stand in for them and are ended with the object.
class XTestWindows {
public:
    XTestWindows();  // check ok() before use
    ~XTestWindows();
    bool ok() const { return conn_ != nullptr; }

    // A stand-in process for an application; ended by its id with this object.
    pid_t spawnHelperProcess();
    struct Options {
        QRect rect;        // client area, root pixels
        uint32_t rgb = 0;  // background colour 0xRRGGBB
        std::string title;
        std::string className;
        uint32_t pid = 0;
        bool utility = false;  // _NET_WM_WINDOW_TYPE_UTILITY
    };
    xcb_window_t create(const Options& o);
    void destroy(xcb_window_t w);
    void moveResize(xcb_window_t w, const QRect& clientRect);
    void activate(xcb_window_t w);
    void warpPointer(int x, int y);
    // The client area where it is now, root pixels.
    QRect clientRect(xcb_window_t w);
    // The window manager's frame around it, root pixels.
    QRect frameRect(xcb_window_t w);
    xcb_window_t activeWindow();
    // Waits until a window manager manages new windows: it may still be starting with the X
    // server, and windows mapped while it starts can be missed for good.
    bool waitForWindowManager();
    bool isManaged(xcb_window_t w);

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    int screenNumber_ = 0;
    xcb_ewmh_connection_t ewmh_{};
    std::vector<xcb_window_t> windows_;
    std::vector<pid_t> helpers_;
};

}  // namespace qev::test
