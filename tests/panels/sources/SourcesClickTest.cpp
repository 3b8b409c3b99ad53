// The sources panel on the real X server, bound to a real studio on the synthetic camera: each
// switch the panel ties to a studio value, clicked with the real pointer (XTest, through
// xdotool), switches the value and shows its new state, in the switch and on the screen.

#include "panels/sources/SourcesBinding.h"

#include "pipeline/image/ImageLibrary.h"
#include "studio/StudioFixture.h"
#include "ui/kit/KitTestSupport.h"
#include "ui/kit/SegmentedIcons.h"
#include "ui/kit/SettingToggle.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <functional>

using namespace qev;
using namespace qev::test;
using namespace std::chrono_literals;

namespace {

class SourcesOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            if (serviceAddress("QEV_TEST_SERVICES")) FAIL() << "no X server: DISPLAY is not set or unreachable";
            GTEST_SKIP() << "no X server (run through tools/test)";
        }
        QEV_REQUIRE_SERVICE("PULSE_SERVER");
        if (!commandOutput("xdotool", {"version"})) GTEST_SKIP() << "xdotool is not installed";
        rig.buildGranted();
        ASSERT_TRUE(waitUntil([&] { return !studio().microphones().empty() && !studio().screenTargets().empty(); }));
        panel = std::make_unique<SourcesPanel>(FilePickerRow::Library::of<ImageLibrary>(ImageLibrary::backgrounds()));
        binding = std::make_unique<SourcesBinding>(studio(), *panel);
        panel->resize(SourcesPanel::kWidth, 860);
        panel->move(40, 40);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    }
    void TearDown() override {
        binding.reset();
        panel.reset();
    }
    Studio& studio() { return *rig.studio; }

    // A press and release of the real pointer's first button on the widget's centre.
    static bool clickWithThePointer(QWidget* widget) {
        const QPoint at = widget->mapToGlobal(widget->rect().center());
        return commandOutput("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"})
            .has_value();
    }

    // Whether the X server shows the switch's white knob at its "on" end (and not at its
    // "off" end), read from the screen.
    static std::optional<bool> knobShownOn(QWidget* toggle) {
        const QPoint origin = toggle->mapToGlobal(QPoint(0, 0));
        const QImage shot = toggle->screen()
                                ->grabWindow(0, origin.x(), origin.y(), toggle->width(), toggle->height())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
        if (shot.size() != toggle->size()) return std::nullopt;
        const int middle = toggle->height() / 2, inset = toggle->height() / 2;
        const bool whiteOff = near(shot.pixelColor(inset, middle), Qt::white, 12);
        const bool whiteOn = near(shot.pixelColor(toggle->width() - 1 - inset, middle), Qt::white, 12);
        if (whiteOff == whiteOn) return std::nullopt;
        return whiteOn;
    }

    NoAnimations still;
    StudioRig rig;
    std::unique_ptr<SourcesPanel> panel;
    std::unique_ptr<SourcesBinding> binding;
};

}  // namespace

TEST_F(SourcesOnX11, EachSwitchShowsWhatAClickSwitched) {
    struct Case {
        const char* what;
        SourcesPanel::Tab tab;
        SettingToggle* toggle;
        std::function<bool()> value;
    };
    const Case cases[] = {
        {"screen", SourcesPanel::Tab::screen, panel->screenToggle(), [&] { return studio().screenEnabled(); }},
        {"system audio", SourcesPanel::Tab::screen, panel->systemAudioToggle(),
         [&] { return studio().systemAudioEnabled(); }},
        {"auto gain", SourcesPanel::Tab::microphone, panel->autoGainToggle(), [&] { return studio().micAutoGain(); }},
        {"mirror", SourcesPanel::Tab::camera, panel->mirrorToggle(), [&] { return studio().effects().mirror; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        panel->setTab(c.tab);
        pumpEvents(100ms);
        panel->scrollArea()->ensureWidgetVisible(c.toggle);
        pumpEvents(100ms);
        const bool first = c.value();
        ASSERT_EQ(c.toggle->isOn(), first);
        for (const bool wanted : {!first, first}) {
            SCOPED_TRACE(wanted ? "on" : "off");
            ASSERT_TRUE(clickWithThePointer(c.toggle->toggle()));
            ASSERT_TRUE(waitUntil([&] { return c.value() == wanted; }));
            // Whatever the studio does after the switch (a capture starting or stopping) has
            // settled before the switch is read.
            if (c.toggle == panel->screenToggle()) {
                ASSERT_TRUE(waitUntil([&] { return studio().screenActive() == wanted; }, 20s));
            }
            pumpEvents(200ms);
            EXPECT_EQ(c.toggle->isOn(), wanted);
            EXPECT_EQ(c.toggle->toggle()->knobPosition(), wanted ? 1.0 : 0.0);
            std::optional<bool> shown;
            EXPECT_TRUE(waitUntil([&] { return (shown = knobShownOn(c.toggle->toggle())) == wanted; }, 5s))
                << (shown ? (*shown ? "shown on" : "shown off") : "no knob found");
        }
    }
    if (const char* dir = std::getenv("QEV_TEST_ARTEFACTS")) {
        panel->setTab(SourcesPanel::Tab::screen);
        saveScreenshot(*panel, dir, "sources-screen-x11.png");
    }
}
