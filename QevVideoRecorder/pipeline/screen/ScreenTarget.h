#pragma once

#include <QRectF>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qev {

// What the X server shows right now, in the shapes screen capture works with. Coordinates are
// points (X pixels divided by the display scale), origin at the top-left of the root window.
struct ScreenDisplay {
    uint32_t id = 0;  // the RandR output of the monitor
    int width = 0;    // points
    int height = 0;   // points
    QRectF frame;     // points, global coordinates
};

struct ScreenApp {
    int32_t processID = 0;
    // Stands for the application's identity: the resolved executable of the process. Two
    // running copies of one program share it. None when the process cannot be inspected.
    std::optional<std::string> bundleID;
    std::string name;
};

struct ScreenWindow {
    uint32_t id = 0;  // the client window
    QRectF frame;     // points, including the window manager's decorations
    std::optional<std::string> title;
    int layer = 0;  // 0 for normal windows; raised levels (docks, palettes, menus) above
    std::optional<ScreenApp> owner;
};

// One snapshot of displays, windows and applications, each in the server's order.
struct ShareableContent {
    std::vector<ScreenDisplay> displays;
    std::vector<ScreenWindow> windows;
    std::vector<ScreenApp> applications;
    std::optional<std::string> ownBundleID;  // this program's identity
};

// One thing the screen source can capture. Equal when the ids are equal.
struct ScreenTarget {
    enum class Kind { display, activeApp, app, window };

    std::string id;
    Kind kind = Kind::display;
    std::string title;
    std::string subtitle;
    std::optional<ScreenDisplay> display;
    std::optional<ScreenApp> app;
    std::optional<ScreenWindow> window;

    friend bool operator==(const ScreenTarget& a, const ScreenTarget& b) { return a.id == b.id; }

    // The capturable targets of `content`: displays, the active application, applications
    // with listed windows, then those windows.
    static std::vector<ScreenTarget> list(const ShareableContent& content);
    // The applications of `content` that are this program (every running copy).
    static std::vector<ScreenApp> ownApps(const ShareableContent& content);
    // Whether `window` is offered as a capture target of its own.
    static bool isListed(const ScreenWindow& window, const std::optional<std::string>& ownBundleID);
};

const char* toString(ScreenTarget::Kind kind);

}  // namespace qev
