/*
 * Builds the picker's list of capture targets from ShareableContent. The list holds one target per
 * display, one active-application entry, one per application owning at least one listed window,
 * and one per listed window, in that order. isListed decides which windows count: not this
 * program's, on layer 0, large enough and titled. ownApps picks out the applications that share
 * this program's bundle ID.
 */
#include "pipeline/screen/ScreenTarget.h"

#include <set>

namespace qev {

namespace {

// Windows smaller than this (points) are toolbars, tooltips and the like, not worth a target.
constexpr double kMinimumWindowWidth = 300;
// Both minimums must be met; a 300 × 199 window is left out.
constexpr double kMinimumWindowHeight = 200;

// position is 1-based. With a single display the title drops the number.
ScreenTarget displayTarget(const ScreenDisplay& display, size_t position, size_t displayCount) {
    ScreenTarget t;
    t.id = "display-" + std::to_string(display.id);
    t.kind = ScreenTarget::Kind::display;
    t.title = displayCount < 2 ? "Весь экран" : "Дисплей " + std::to_string(position);
    // An X server composites nothing for us, so a display capture shows our own windows too:
    // the subtitle makes no promise to leave them out.
    t.subtitle = std::to_string(display.width) + " × " + std::to_string(display.height) + " pt";
    t.display = display;
    return t;
}

}  // namespace

// The return after the switch covers values outside the enum.
const char* toString(ScreenTarget::Kind kind) {
    switch (kind) {
    case ScreenTarget::Kind::display: return "display";
    case ScreenTarget::Kind::activeApp: return "activeApp";
    case ScreenTarget::Kind::app: return "app";
    case ScreenTarget::Kind::window: return "window";
    }
    return "display";
}

// A window without an owner, owned by this program, on a layer other than 0, below either minimum,
// or without a non-empty title is left out.
bool ScreenTarget::isListed(const ScreenWindow& window, const std::optional<std::string>& ownBundleID) {
    if (!window.owner) return false;
    if (ownBundleID && window.owner->bundleID == ownBundleID) return false;
    if (window.layer != 0) return false;
    if (window.frame.width() < kMinimumWindowWidth || window.frame.height() < kMinimumWindowHeight) return false;
    return window.title && !window.title->empty();
}

std::vector<ScreenTarget> ScreenTarget::list(const ShareableContent& content) {
    std::vector<ScreenTarget> displays, apps, windows;
    for (size_t i = 0; i < content.displays.size(); ++i) {
        displays.push_back(displayTarget(content.displays[i], i + 1, content.displays.size()));
    }

    ScreenTarget active;
    active.id = "active-app";
    active.kind = Kind::activeApp;
    active.title = "Активное приложение";
    active.subtitle = "Следует за тем, в чём ты работаешь";

    std::vector<const ScreenWindow*> listed;
    // Process IDs owning a listed window. Applications without one get no target.
    std::set<int32_t> owners;
    for (const auto& w : content.windows) {
        if (!isListed(w, content.ownBundleID)) continue;
        listed.push_back(&w);
        owners.insert(w.owner->processID);
    }

    for (const auto& app : content.applications) {
        if (!owners.count(app.processID)) continue;
        size_t count = 0;
        // Counts only listed windows, so the subtitle matches the windows offered below it; the
        // subtitle uses the singular form for exactly one.
        for (const auto* w : listed) count += w->owner->processID == app.processID ? 1 : 0;
        ScreenTarget t;
        t.id = "app-" + std::to_string(app.processID);
        t.kind = Kind::app;
        t.title = app.name;
        t.subtitle = count == 1 ? std::string("Приложение · 1 окно") : "Приложение · окон: " + std::to_string(count);
        t.app = app;
        apps.push_back(std::move(t));
    }

    for (const auto* w : listed) {
        ScreenTarget t;
        // IDs are prefixed by kind, so a window and a display with the same number stay distinct.
        t.id = "window-" + std::to_string(w->id);
        t.kind = Kind::window;
        t.title = w->owner->name;
        t.subtitle = *w->title;
        t.window = *w;
        windows.push_back(std::move(t));
    }

    // Applications keep the order of content.applications, and windows the order of
    // content.windows.
    std::vector<ScreenTarget> out = std::move(displays);
    out.push_back(std::move(active));
    for (auto& t : apps) out.push_back(std::move(t));
    for (auto& t : windows) out.push_back(std::move(t));
    return out;
}

std::vector<ScreenApp> ScreenTarget::ownApps(const ShareableContent& content) {
    std::vector<ScreenApp> out;
    // Without its own bundle ID, nothing is recognised as this program.
    if (!content.ownBundleID) return out;
    for (const auto& app : content.applications) {
        if (app.bundleID == content.ownBundleID) out.push_back(app);
    }
    return out;
}

}  // namespace qev
