#include "KitTestSupport.h"

#include "ui/kit/Bindings.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/SettingToggle.h"

#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace qev;
using namespace qev::test;

namespace {

// A model value kept within [0, 1] the way the studio keeps its settings: a write out of
// range is clamped, and only a real change is announced. It counts every write it gets.
class Level : public QObject {
    Q_OBJECT
public:
    double value() const { return value_; }
    void setValue(double value) {
        ++writes;
        value = std::clamp(value, 0.0, 1.0);
        if (value == value_) return;
        value_ = value;
        emit valueChanged();
    }
    bool on() const { return on_; }
    void setOn(bool on) {
        ++writes;
        if (on == on_) return;
        on_ = on;
        emit onChanged();
    }

    int writes = 0;

signals:
    void valueChanged();
    void onChanged();

private:
    double value_ = 0.5;
    bool on_ = false;
};

int percent(const Level& level) { return int(std::lround(level.value() * 100)); }
void setPercent(Level& level, int value) { level.setValue(value / 100.0); }

}  // namespace

// Qt's own slider announces every value it is given, by the user or by code: the case where a
// clamped value would otherwise write itself back.
TEST(BindingsTest, TwoWaySliderTakesTheModelsValueAndNeverWritesBack) {
    struct Case {
        const char* what;
        double start;  // the model's value before the user's edit
        int edit;      // what the user moves the slider to
        double kept;   // the model's value after it
        int shown;     // what the slider shows after it
    } cases[] = {
        {"inside the range", 0.5, 80, 0.8, 80},
        {"clamped at the top", 0.5, 150, 1.0, 100},
        {"refused, already at the top", 1.0, 170, 1.0, 100},
        {"clamped at the bottom", 0.3, -40, 0.0, 0},
    };
    for (const Case& c : cases) {
        Level level;
        level.setValue(c.start);
        QSlider slider(Qt::Horizontal);
        slider.setRange(-100, 200);
        QSignalSpy edits(&slider, &QSlider::valueChanged);
        Bindings links;
        links.twoWay(&level, percent, setPercent, &Level::valueChanged, &slider, &QSlider::setValue,
                     &QSlider::valueChanged);
        EXPECT_EQ(slider.value(), int(std::lround(c.start * 100))) << c.what;
        EXPECT_EQ(edits.count(), 0) << c.what << ": showing the model is no edit";

        level.writes = 0;
        slider.setValue(c.edit);
        EXPECT_DOUBLE_EQ(level.value(), c.kept) << c.what;
        EXPECT_EQ(slider.value(), c.shown) << c.what;
        EXPECT_EQ(level.writes, 1) << c.what << ": the edit is written once, the clamped value never";
        EXPECT_EQ(edits.count(), 1) << c.what;
    }
}

TEST(BindingsTest, TwoWayKitSliderFollowsTheModelAndClampsTheUsersDrag) {
    NoAnimations still;
    Level level;
    LabeledSlider slider("Громкость", 0, 0, 2);
    slider.resize(216, 40);
    slider.show();
    QApplication::processEvents();
    Bindings links;
    links.twoWay(&level, &Level::value, &Level::setValue, &Level::valueChanged, &slider, &LabeledSlider::setValue,
                 &LabeledSlider::valueChanged);
    EXPECT_DOUBLE_EQ(slider.value(), 0.5);
    EXPECT_EQ(slider.valueText(), "50%");

    // The model changes on its own: the view follows and writes nothing.
    level.setValue(0.25);
    level.writes = 0;
    EXPECT_DOUBLE_EQ(slider.value(), 0.25);
    EXPECT_EQ(slider.valueText(), "25%");
    EXPECT_EQ(level.writes, 0);

    // A drag to three quarters of the track (1.5 on the slider's scale) is clamped to 1.
    ContinuousSlider* track = slider.slider();
    const int x = 8 + int(std::lround((track->width() - 16) * 0.75));
    QTest::mousePress(track, Qt::LeftButton, {}, QPoint(x, track->height() / 2));
    QTest::mouseRelease(track, Qt::LeftButton, {}, QPoint(x, track->height() / 2));
    EXPECT_DOUBLE_EQ(level.value(), 1.0);
    EXPECT_DOUBLE_EQ(slider.value(), 1.0);
    EXPECT_DOUBLE_EQ(track->value(), 1.0);
    EXPECT_EQ(slider.valueText(), "100%");
    EXPECT_EQ(level.writes, 1);
}

TEST(BindingsTest, EveryTieEndsWithItsBindings) {
    Level level;
    QSlider slider(Qt::Horizontal);
    slider.setRange(0, 100);
    SettingToggle toggle("Зеркало", std::nullopt, true);
    int shown = 0, requests = 0;
    auto links = std::make_unique<Bindings>();
    links->twoWay(&level, percent, setPercent, &Level::valueChanged, &slider, &QSlider::setValue,
                  &QSlider::valueChanged);
    links->twoWay(&level, &Level::on, &Level::setOn, &Level::onChanged, &toggle, &SettingToggle::setOn,
                  &SettingToggle::toggled);
    links->follow(&level, &Level::valueChanged, [&] { ++shown; });
    links->request(&slider, &QSlider::sliderPressed, [&] { ++requests; });
    EXPECT_EQ(shown, 1) << "follow shows the value at once";
    EXPECT_FALSE(toggle.isOn()) << "the toggle takes the model's state, not its own";

    toggle.toggle()->click();
    EXPECT_TRUE(level.on());
    EXPECT_TRUE(toggle.isOn());
    level.setValue(0.7);
    EXPECT_EQ(slider.value(), 70);
    EXPECT_EQ(shown, 2);
    emit slider.sliderPressed();
    EXPECT_EQ(requests, 1);

    links.reset();
    level.writes = 0;
    level.setValue(0.2);
    slider.setValue(90);
    toggle.toggle()->click();
    emit slider.sliderPressed();
    EXPECT_EQ(slider.value(), 90);
    EXPECT_DOUBLE_EQ(level.value(), 0.2);
    EXPECT_TRUE(level.on());
    EXPECT_EQ(level.writes, 1);
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(requests, 1);
}

#include "BindingsTest.moc"
