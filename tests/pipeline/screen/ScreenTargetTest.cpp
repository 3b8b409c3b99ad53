/*
 * Tests how a snapshot of shareable content (displays, applications and windows) becomes the
 * ordered list of capture targets, and tests the ScreenSource helpers for backing scale, the
 * program's own applications and the active-application filter. Small builders fill in defaults so
 * that each case states only what it checks. Lists are compared by their ids in order: displays
 * first, then the single active-application entry, then applications, then windows.
 */
#include "pipeline/screen/ScreenSource.h"
#include "pipeline/screen/ScreenTarget.h"

#include <gtest/gtest.h>

using namespace qev;

namespace {

// When no bundle is given, the identity is "/usr/bin/" plus the name, so two apps with different
// names never share an identity.
ScreenApp app(int32_t pid, const std::string& name, std::optional<std::string> bundle = std::nullopt) {
    return ScreenApp{pid, bundle ? bundle : std::optional<std::string>("/usr/bin/" + name), name};
}

// The default frame is 800 × 600 on layer 0, which the listing test treats as a normal window
// above the minimum size.
ScreenWindow window(uint32_t id, const ScreenApp& owner, const std::string& title, QRectF frame = {0, 0, 800, 600},
                    int layer = 0) {
    return ScreenWindow{id, frame, title, layer, owner};
}

// Reduces targets to their ids so that a whole list compares in one expectation.
std::vector<std::string> ids(const std::vector<ScreenTarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.id);
    return out;
}

// Displays sit side by side along x, so the second display in the two-display case starts at 2560,
// right of the first.
ScreenDisplay display(uint32_t id, int w, int h, double x = 0) { return ScreenDisplay{id, w, h, QRectF(x, 0, w, h)}; }

}  // namespace

TEST(ScreenTargetTest, DisplaysAreTitledByCount) {
    ShareableContent one;
    one.displays = {display(66, 1920, 1080)};
    auto targets = ScreenTarget::list(one);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].id, "display-66");
    EXPECT_EQ(targets[0].kind, ScreenTarget::Kind::display);
    EXPECT_EQ(targets[0].title, "Весь экран");
    // The subtitle is built from the display's width and height in points.
    EXPECT_EQ(targets[0].subtitle, "1920 × 1080 pt");
    ASSERT_TRUE(targets[0].display);
    // The active application is always offered, once, after the displays, even with nothing running.
    EXPECT_EQ(targets[1].id, "active-app");
    EXPECT_EQ(targets[1].kind, ScreenTarget::Kind::activeApp);
    EXPECT_EQ(targets[1].title, "Активное приложение");
    EXPECT_EQ(targets[1].subtitle, "Следует за тем, в чём ты работаешь");

    ShareableContent two;
    two.displays = {display(4294967295u, 2560, 1440), display(7, 1512, 982, 2560)};
    targets = ScreenTarget::list(two);
    EXPECT_EQ(ids(targets), (std::vector<std::string>{"display-4294967295", "display-7", "active-app"}));
    // Numbered titles follow the order in the list, not the ids: the largest uint32_t id is still
    // number 1, and its id string prints in full.
    EXPECT_EQ(targets[0].title, "Дисплей 1");
    EXPECT_EQ(targets[1].title, "Дисплей 2");
    EXPECT_EQ(targets[1].subtitle, "1512 × 982 pt");

    // Even empty content yields exactly one target, the active-application entry.
    EXPECT_EQ(ScreenTarget::list(ShareableContent{}).size(), 1u);
}

TEST(ScreenTargetTest, ListsOnlyNormalTitledLargeWindowsOfOtherProgramsWithTheirApplications) {
    ShareableContent c;
    c.ownBundleID = "/opt/qev/qev-recorder";
    const ScreenApp editor = app(100, "Editor"), browser = app(200, "Browser"), palette = app(300, "Palette");
    // Two running copies carry the program's own bundle identity; both must be left out of the
    // targets and both returned by ownApps.
    const ScreenApp self = app(400, "qev-recorder", c.ownBundleID), selfCopy = app(401, "qev-recorder", c.ownBundleID);
    c.displays = {display(1, 1920, 1080)};
    c.applications = {editor, browser, palette, self, selfCopy, app(500, "NoWindows")};
    c.windows = {
        window(10, editor, "a.txt"),
        window(11, browser, "News"),
        window(12, editor, "b.txt"),
        window(13, editor, "c.txt", {0, 0, 300, 200}),  // exactly the minimum size
        window(14, editor, "narrow", {0, 0, 299, 800}),
        window(15, editor, "short", {0, 0, 800, 199}),
        window(16, editor, ""),
        ScreenWindow{17, {0, 0, 800, 600}, std::nullopt, 0, editor},  // untitled
        window(18, palette, "Tools", {0, 0, 800, 600}, 3),            // floating palette only
        window(19, self, "Qev Recorder"),
        window(20, selfCopy, "Qev Recorder"),
        ScreenWindow{21, {0, 0, 800, 600}, "orphan", 0, std::nullopt},
    };
    // Window 13 is exactly 300 × 200 and passes while 299 wide or 199 high fail, so the minimum is
    // inclusive; empty or absent titles, layer-3 windows, own windows and the ownerless window are
    // dropped. Only apps left with a window appear, so Palette, the own apps and NoWindows are
    // absent.
    auto targets = ScreenTarget::list(c);
    EXPECT_EQ(ids(targets), (std::vector<std::string>{"display-1", "active-app", "app-100", "app-200", "window-10",
                                                      "window-11", "window-12", "window-13"}));
    EXPECT_EQ(targets[2].title, "Editor");
    // The count is of qualifying windows only: Editor has eight windows, but only 10, 12 and 13
    // pass.
    EXPECT_EQ(targets[2].subtitle, "Приложение · окон: 3");
    EXPECT_EQ(targets[3].title, "Browser");
    EXPECT_EQ(targets[3].subtitle, "Приложение · 1 окно");
    ASSERT_TRUE(targets[3].app);
    EXPECT_EQ(targets[3].app->processID, 200);
    // A window target takes its owner's name as title and the window title as subtitle.
    EXPECT_EQ(targets[5].title, "Browser");
    EXPECT_EQ(targets[5].subtitle, "News");
    ASSERT_TRUE(targets[5].window);
    EXPECT_EQ(targets[5].window->id, 11u);

    auto own = ScreenSource::ownApps(c);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].processID, 400);
    EXPECT_EQ(own[1].processID, 401);
    // Without an own bundle identity, no application counts as the program itself.
    c.ownBundleID.reset();
    EXPECT_TRUE(ScreenSource::ownApps(c).empty());
}

TEST(ScreenTargetTest, BackingScaleAndActiveApplicationFilter) {
    const ScreenDisplay d = display(5, 1920, 1080);
    // The display id is looked up in the given scale pairs; with no match or no pairs the result
    // falls back to 2.0.
    EXPECT_EQ(ScreenSource::backingScale(d, {{4, 1.0}, {5, 1.5}}), 1.5);
    EXPECT_EQ(ScreenSource::backingScale(d, {{4, 1.0}}), 2.0);
    EXPECT_EQ(ScreenSource::backingScale(d, {}), 2.0);

    ShareableContent c;
    c.ownBundleID = "/opt/qev/qev-recorder";
    c.displays = {d};
    c.applications = {app(100, "Editor"), app(400, "qev-recorder", c.ownBundleID)};
    // Nothing frontmost, the program itself, an application started after the snapshot: nothing.
    EXPECT_FALSE(ScreenSource::activeAppFilter(d, c, std::nullopt));
    EXPECT_FALSE(ScreenSource::activeAppFilter(d, c, app(400, "qev-recorder", c.ownBundleID)));
    // Pid 999 is not among the snapshot's applications, so there is nothing to filter on.
    EXPECT_FALSE(ScreenSource::activeAppFilter(d, c, app(999, "Late")));
    // The result pairs a filter bound to the display, which includes just the frontmost
    // application, with that application.
    auto f = ScreenSource::activeAppFilter(d, c, app(100, "Editor"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->second.processID, 100);
    EXPECT_EQ(f->first.display.id, 5u);
    ASSERT_EQ(f->first.includedApps.size(), 1u);
    EXPECT_EQ(f->first.includedApps[0].processID, 100);
    // Without identities on either side the frontmost counts as the program itself.
    c.ownBundleID.reset();
    EXPECT_FALSE(ScreenSource::activeAppFilter(d, c, ScreenApp{100, std::nullopt, "Editor"}));
}
