#include "PrompterTestSupport.h"

#include "teleprompter/PrompterFloating.h"
#include "teleprompter/PrompterPanel.h"
#include "teleprompter/PrompterSettingsSection.h"

#include "ui/kit/Collapsible.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/PanelSection.h"
#include "ui/kit/SettingToggle.h"
#include "ui/kit/Switch.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPalette>
#include <QVariantAnimation>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>
#include <iostream>

using namespace qev;
using namespace qev::test;

namespace {

// A stage area holding the floating prompter, as the preview area does.
struct Stage {
    StoredPrompter p;
    QWidget area;
    PrompterFloating* floating = new PrompterFloating(p.prompter, &area);

    explicit Stage(QSize size = {1000, 600}, qreal videoHeight = 400) {
        area.resize(size);
        floating->setStage(QSizeF(size), videoHeight);
        area.show();
    }
    // Left-button drags made of real mouse events, in global coordinates.
    static void drag(QWidget* target, QPoint from, std::initializer_list<QPoint> steps) {
        const QPoint global = target->mapToGlobal(from);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(from), QPointF(global), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QPoint last = global;
        for (QPoint step : steps) {
            last = global + step;
            const QPointF local = QPointF(target->mapFromGlobal(last));
            QMouseEvent move(QEvent::MouseMove, local, QPointF(last), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &move);
        }
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(target->mapFromGlobal(last)), QPointF(last),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    }
};

void wheel(QWidget* target, QPoint at, QPoint pixels, QPoint angle) {
    QWheelEvent event(QPointF(at), QPointF(target->mapToGlobal(at)), pixels, angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// Pixels brighter than the panel's dark background in one band of rows.
int brightPixels(const QImage& image, int top, int bottom) {
    int count = 0;
    for (int y = std::max(0, top); y < std::min(image.height(), bottom); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) > 160) ++count;
    return count;
}

}  // namespace

TEST(PrompterFloatingTest, ShowingFitsItAboveThePictureUntilTheUserPlacesIt) {
    Stage s({1000, 600}, 400);
    Prompter& prompter = s.p.prompter;
    prompter.setVisible(true);
    EXPECT_NEAR(prompter.settings().height, 88.0 / 600, 1e-12);
    EXPECT_EQ(prompter.settings().width, 0.7);
    EXPECT_EQ(prompter.settings().position, (NormPoint{0.15, 0}));
    EXPECT_FALSE(prompter.settings().placed);
    EXPECT_EQ(s.floating->panelGeometry(), QRect(150, 0, 700, 88));
    EXPECT_EQ(s.p.stored().width, 0.7);  // each write is stored

    // Not placed: every showing fits again, to the stage as it is then.
    prompter.setVisible(false);
    s.floating->setStage(QSizeF(1000, 600), 600);
    prompter.setVisible(true);
    EXPECT_NEAR(prompter.settings().height, 0.12, 1e-12);

    // One drag, and it keeps its place and size from then on.
    Stage::drag(s.floating->dragHandle(), {50, 10}, {{100, 60}});
    EXPECT_TRUE(prompter.settings().placed);
    const PrompterSettings placed = prompter.settings();
    prompter.setVisible(false);
    s.floating->setStage(QSizeF(1000, 600), 300);
    prompter.setVisible(true);
    EXPECT_EQ(prompter.settings(), placed);
    EXPECT_EQ(s.p.stored(), placed);
}

TEST(PrompterFloatingTest, DragsMoveAndSizeThePanelWithinTheirLimits) {
    Stage s;
    Prompter& prompter = s.p.prompter;
    prompter.setVisible(true);
    prompter.updateSettings([](PrompterSettings& p) {
        p.position = {0.2, 0};
        p.width = 0.6;
        p.height = 0.26;
    });
    ASSERT_EQ(s.floating->panelGeometry(), QRect(200, 0, 600, 156));

    // Under the 2 px threshold nothing moves.
    Stage::drag(s.floating->dragHandle(), {50, 10}, {{1, 1}});
    EXPECT_EQ(prompter.settings().position, (NormPoint{0.2, 0}));
    EXPECT_FALSE(prompter.settings().placed);

    // Every step counts from where the drag began.
    Stage::drag(s.floating->dragHandle(), {50, 10}, {{50, 30}, {100, 60}});
    EXPECT_NEAR(prompter.settings().position.x, 0.3, 1e-12);
    EXPECT_NEAR(prompter.settings().position.y, 0.1, 1e-12);
    EXPECT_TRUE(prompter.settings().placed);
    EXPECT_EQ(s.floating->panelGeometry(), QRect(300, 60, 600, 156));
    EXPECT_EQ(s.p.stored().position, prompter.settings().position);

    // Far past the bottom-right corner it touches those edges; past the top-left, zero.
    Stage::drag(s.floating->dragHandle(), {50, 10}, {{10000, 10000}});
    EXPECT_NEAR(prompter.settings().position.x, 0.4, 1e-12);
    EXPECT_NEAR(prompter.settings().position.y, 0.74, 1e-12);
    Stage::drag(s.floating->dragHandle(), {50, 10}, {{-10000, -10000}});
    EXPECT_EQ(prompter.settings().position, (NormPoint{0, 0}));

    // The grip: smallest and largest sizes; the place stays.
    QWidget* grip = s.floating->resizeGrip();
    EXPECT_EQ(grip->geometry().bottomRight(), s.floating->panel()->geometry().bottomRight());
    Stage::drag(grip, {10, 10}, {{-10000, -10000}});
    EXPECT_EQ(prompter.settings().width, 0.1);
    EXPECT_EQ(prompter.settings().height, 0.1);
    Stage::drag(s.floating->resizeGrip(), {10, 10}, {{10000, 10000}});
    EXPECT_EQ(prompter.settings().width, 1.0);
    EXPECT_EQ(prompter.settings().height, 0.9);
    EXPECT_EQ(prompter.settings().position, (NormPoint{0, 0}));
    EXPECT_EQ(s.floating->panelGeometry(), QRect(0, 0, 1000, 540));
    Stage::drag(s.floating->resizeGrip(), {10, 10}, {{-500, -240}});
    EXPECT_NEAR(prompter.settings().width, 0.5, 1e-12);
    EXPECT_NEAR(prompter.settings().height, 0.5, 1e-12);
    EXPECT_EQ(s.p.stored(), prompter.settings());
}

// A damaged settings file may hold any numbers; the panel still shows, within bounds.
TEST(PrompterFloatingTest, HugeStoredValuesStayDrawable) {
    Stage s;
    Prompter& prompter = s.p.prompter;
    prompter.updateSettings([](PrompterSettings& p) {
        p.placed = true;
        p.width = 1e300;
        p.height = 1e300;
        p.position = {-1e300, 1e300};
        p.fontSize = 1e300;
        p.text = "Текст";
    });
    prompter.setVisible(true);
    EXPECT_EQ(s.floating->panelGeometry(), QRect(-100000, 100000, 100000, 100000));
    EXPECT_TRUE(std::isfinite(prompter.contentHeight));
    EXPECT_GT(prompter.contentHeight, 0);
    EXPECT_TRUE(std::isfinite(s.floating->panel()->readingLineRect().y()));
}

TEST(PrompterPanelTest, TheScriptScrollsPastTheReadingLine) {
    StillAnimations still;
    StoredPrompter p;
    Prompter& prompter = p.prompter;
    PrompterPanel panel(prompter);
    panel.resize(600, 300);
    panel.show();

    // An empty script shows the hint, measured like any text.
    EXPECT_EQ(panel.shownText(), QString("Вставь текст в разделе «Суфлёр» справа."));
    EXPECT_GT(prompter.contentHeight, 0);
    const double hintHeight = prompter.contentHeight;

    // The scroller above the 32 px bar; the first line 28 % down; the reading line below it.
    EXPECT_EQ(panel.scrollerRect(), QRectF(0, 0, 600, 268));
    EXPECT_NEAR(panel.topPadding(), 0.28 * 268, 1e-9);
    EXPECT_EQ(panel.readingLineRect(), QRectF(20, 0.28 * 268 + 0.75 * 34, 560, 2));
    EXPECT_NEAR(panel.fadeRect().height(), 0.9 * 0.28 * 268, 1e-9);

    // A longer script, a bigger font or a narrower panel is measured again.
    prompter.updateSettings([](PrompterSettings& s) {
        s.text = "Первая строка сценария, довольно длинная, чтобы переноситься.\nВторая.\nТретья.";
    });
    EXPECT_EQ(panel.shownText().left(6), QString("Первая"));
    const double text = prompter.contentHeight;
    EXPECT_GT(text, hintHeight);
    prompter.updateSettings([](PrompterSettings& s) { s.fontSize = 60; });
    EXPECT_GT(prompter.contentHeight, text);
    const double big = prompter.contentHeight;
    panel.resize(300, 300);
    EXPECT_GT(prompter.contentHeight, big);

    // The text is drawn from the first line's place and moves up with the offset.
    prompter.updateSettings([](PrompterSettings& s) {
        s.fontSize = 34;
        s.text = "ЖЖЖЖ";
    });
    panel.resize(600, 300);
    const int lineTop = int(panel.topPadding());
    const QImage atTop = panel.grab().toImage();
    EXPECT_GT(brightPixels(atTop, lineTop, lineTop + 34), 50);
    EXPECT_EQ(brightPixels(atTop, lineTop + 60, 268), 0);
    prompter.setOffset(-100);  // as if scrolled back beyond the start
    const QImage lower = panel.grab().toImage();
    EXPECT_EQ(brightPixels(lower, lineTop, lineTop + 34), 0);
    EXPECT_GT(brightPixels(lower, lineTop + 100, lineTop + 134), 50);
    prompter.setOffset(0);

    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (dir && QDir().mkpath(dir)) {
        prompter.updateSettings([](PrompterSettings& s) {
            s.text = "Добрый день! Сегодня мы поговорим о том, как записывать видео без лишних дублей.";
        });
        const QString file = QDir(dir).filePath("teleprompter-panel.png");
        panel.grab().save(file);
        std::cout << "teleprompter panel: " << file.toStdString() << std::endl;
    }
}

TEST(PrompterPanelTest, ButtonsAndTheWheelDriveThePrompter) {
    StoredPrompter p;
    Prompter& prompter = p.prompter;
    double now = 0;
    prompter.setClock([&] { return now; });
    prompter.setVisible(true);
    PrompterPanel panel(prompter);
    panel.resize(600, 300);
    panel.show();
    prompter.updateSettings([](PrompterSettings& s) { s.text = std::string(400, 'a'); });
    prompter.contentHeight = 500;  // as measured, for round numbers

    // Wheel deltas: a notched wheel moves 10 px a notch, a precise one its own pixels.
    struct Case {
        QPoint pixels, angle;
        double expected;
    };
    const Case cases[] = {
        {{0, 0}, {0, -120}, 10},    // one notch down: 10 px on
        {{0, -37}, {0, -120}, 47},  // the pixels win over the notches
        {{0, 0}, {0, 240}, 27},     // two notches up
        {{0, 0}, {0, 1200}, 0},     // never above the start
        {{0, -9000}, {0, 0}, 500},  // never past the end
    };
    for (const Case& c : cases) {
        wheel(&panel, {300, 100}, c.pixels, c.angle);
        EXPECT_EQ(prompter.offset(), c.expected);
    }
    EXPECT_EQ(PrompterPanel::wheelDelta({0, 0}, {0, 120}), 10);

    // Play/pause toggles scrolling and shows which it does; while it runs the wheel is ignored.
    prompter.setOffset(100);
    panel.playButton()->click();
    EXPECT_TRUE(prompter.running());
    EXPECT_EQ(panel.playButton()->iconName(), QString("pause.fill"));
    wheel(&panel, {300, 100}, {0, -40}, {0, 0});
    EXPECT_EQ(prompter.offset(), 100);
    panel.playButton()->click();
    EXPECT_FALSE(prompter.running());
    EXPECT_EQ(panel.playButton()->iconName(), QString("play.fill"));

    // Back to start stops and rewinds; close hides and stops.
    panel.playButton()->click();
    panel.backButton()->click();
    EXPECT_FALSE(prompter.running());
    EXPECT_EQ(prompter.offset(), 0);
    panel.playButton()->click();
    prompter.setOffset(30);
    panel.closeButton()->click();
    EXPECT_FALSE(prompter.visible());
    EXPECT_FALSE(prompter.running());
    EXPECT_EQ(prompter.offset(), 30);

    // None of the buttons takes the keyboard focus from the stage.
    for (QWidget* b : {(QWidget*)panel.playButton(), (QWidget*)panel.backButton(), (QWidget*)panel.closeButton()})
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(panel.playButton()->toolTip(), QString("Пуск/пауза (пробел)"));
    EXPECT_EQ(panel.backButton()->toolTip(), QString("В начало"));
}

TEST(PrompterSettingsSectionTest, ShowsAndEditsEverySetting) {
    StillAnimations still;
    StoredPrompter p;
    Prompter& prompter = p.prompter;
    PrompterSettingsSection section(prompter);
    section.resize(300, 700);
    section.show();

    EXPECT_EQ(section.section()->caption(), QString("СУФЛЁР"));
    EXPECT_FALSE(section.showToggle()->isOn());
    EXPECT_FALSE(section.details()->isOpen());

    // The value texts: the speed without unit, the font in px, the rest in percent.
    struct Text {
        LabeledSlider* slider;
        const char* title;
        const char* shown;
    };
    for (const Text& t : {Text{section.speedSlider(), "Скорость", "40"},
                          Text{section.fontSizeSlider(), "Шрифт", "34 px"}, Text{section.opacitySlider(), "Фон", "80%"},
                          Text{section.widthSlider(), "Ширина", "60%"}, Text{section.heightSlider(), "Высота", "26%"}})
        EXPECT_EQ(t.slider->valueText(), QString::fromUtf8(t.shown)) << t.title;
    struct Format {
        double value;
        const char* speed;
        const char* font;
    };
    for (const Format& f : {Format{5, "5", "5 px"}, Format{40.99, "40", "40 px"}, Format{79.999, "79", "79 px"},
                            Format{200, "200", "200 px"}}) {
        EXPECT_EQ(PrompterSettingsSection::speedText(f.value), QString(f.speed));
        EXPECT_EQ(PrompterSettingsSection::fontSizeText(f.value), QString(f.font));
    }
    // The show switch opens the rest.
    section.showToggle()->toggle()->click();
    EXPECT_TRUE(prompter.visible());
    EXPECT_TRUE(section.details()->isOpen());

    // Each slider writes its field, and the stored settings follow.
    struct Edit {
        LabeledSlider* slider;
        double value;
        double PrompterSettings::*field;
    };
    for (const Edit& e : {Edit{section.speedSlider(), 120, &PrompterSettings::speed},
                          Edit{section.fontSizeSlider(), 50, &PrompterSettings::fontSize},
                          Edit{section.opacitySlider(), 0.5, &PrompterSettings::opacity},
                          Edit{section.widthSlider(), 0.3, &PrompterSettings::width},
                          Edit{section.heightSlider(), 0.4, &PrompterSettings::height}}) {
        emit e.slider->valueChanged(e.value);
        EXPECT_EQ(prompter.settings().*e.field, e.value);
        EXPECT_EQ(p.stored().*e.field, e.value);
    }
    EXPECT_EQ(section.fontSizeSlider()->valueText(), QString("50 px"));

    // The ranges, from one end of each slider to the other.
    struct Range {
        LabeledSlider* slider;
        double PrompterSettings::*field;
        double low, high;
    };
    for (const Range& r : {Range{section.speedSlider(), &PrompterSettings::speed, 5, 200},
                           Range{section.fontSizeSlider(), &PrompterSettings::fontSize, 18, 80},
                           Range{section.opacitySlider(), &PrompterSettings::opacity, 0.2, 1.0},
                           Range{section.widthSlider(), &PrompterSettings::width, 0.1, 1.0},
                           Range{section.heightSlider(), &PrompterSettings::height, 0.1, 0.9}}) {
        QWidget* slider = r.slider->slider();
        const int middle = slider->height() / 2;
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(-50, middle));
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(-50, middle));
        EXPECT_NEAR(prompter.settings().*r.field, r.low, 1e-9);
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(slider->width() + 50, middle));
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width() + 50, middle));
        EXPECT_NEAR(prompter.settings().*r.field, r.high, 1e-9);
    }
    // The model's own changes show in the sliders.
    prompter.updateSettings([](PrompterSettings& s) { s.speed = 77.5; });
    EXPECT_EQ(section.speedSlider()->valueText(), QString("77"));

    section.autoStartToggle()->toggle()->click();
    EXPECT_FALSE(prompter.settings().autoStart);
    EXPECT_FALSE(p.stored().autoStart);

    // The script: typed text is the script; a script set elsewhere shows in the editor.
    section.scriptEditor()->setFocus();
    typeText(section.scriptEditor(), QString("Привет, мир"));
    EXPECT_EQ(prompter.settings().text, "Привет, мир");
    EXPECT_EQ(p.stored().text, "Привет, мир");
    prompter.updateSettings([](PrompterSettings& s) { s.text = "Другой текст"; });
    EXPECT_EQ(section.scriptEditor()->toPlainText(), QString("Другой текст"));

    // Turned off while the script scrolls: hidden and stopped; on again, at the same offset.
    prompter.setOffset(42);
    prompter.setRunning(true);
    section.showToggle()->toggle()->click();
    EXPECT_FALSE(prompter.visible());
    EXPECT_FALSE(prompter.running());
    EXPECT_FALSE(section.details()->isOpen());
    section.showToggle()->toggle()->click();
    EXPECT_TRUE(prompter.visible());
    EXPECT_FALSE(prompter.running());
    EXPECT_GE(prompter.offset(), 42);

    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (dir && QDir().mkpath(dir)) {
        QWidget back;
        back.setAutoFillBackground(true);
        QPalette colours = back.palette();
        colours.setColor(QPalette::Window, Theme::panel());
        back.setPalette(colours);
        section.setParent(&back);
        back.resize(300, section.sizeHint().height() + 24);
        section.setGeometry(12, 12, 276, section.sizeHint().height());
        back.show();
        const QString file = QDir(dir).filePath("teleprompter-settings.png");
        back.grab().save(file);
        std::cout << "teleprompter settings: " << file.toStdString() << std::endl;
        section.setParent(nullptr);
    }

    // Shown or hidden elsewhere (Ctrl+T, the panel's close button): the switch follows.
    prompter.setVisible(false);
    EXPECT_FALSE(section.showToggle()->isOn());
    EXPECT_FALSE(section.details()->isOpen());
}

// The panel casts its shadow (black at half the panel's own opacity, blurred, 10 px down)
// into room the floating view keeps around it; a press on that room reaches what lies beneath.
TEST(PrompterFloatingTest, ThePanelCastsAShadowThatTakesNoClicks) {
    Stage s({1000, 600}, 400);
    auto* beneath = new Switch(&s.area);
    beneath->setGeometry(0, 0, 1000, 600);
    beneath->show();
    s.floating->raise();
    s.p.prompter.updateSettings([](PrompterSettings& p) {
        p.position = {0.2, 0.3};
        p.width = 0.5;
        p.height = 0.3;
        p.opacity = 1.0;
        p.placed = true;
    });
    s.p.prompter.setVisible(true);
    pumpEvents(std::chrono::milliseconds(20));
    const QRect panel = s.floating->panelGeometry();
    ASSERT_EQ(panel, QRect(200, 180, 500, 180));
    const QMargins room = s.floating->shadowMargins();
    EXPECT_EQ(s.floating->geometry(), panel + room);
    EXPECT_GT(room.bottom(), room.top());  // it falls downwards
    EXPECT_EQ(s.floating->panel()->geometry(), QRect(QPoint(room.left(), room.top()), panel.size()));

    // Drawn on its own: dark below the panel and at its sides, fading out, clear far away.
    QImage own(s.floating->size(), QImage::Format_ARGB32_Premultiplied);
    own.fill(Qt::transparent);
    s.floating->render(&own, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    const QPoint below = s.floating->panel()->geometry().center() + QPoint(0, panel.height() / 2 + 8);
    const int near = qAlpha(own.pixel(below));
    const int farther = qAlpha(own.pixel(below + QPoint(0, 40)));
    EXPECT_GT(near, 40);
    EXPECT_GT(near, farther);
    EXPECT_LT(qAlpha(own.pixel(1, 1)), 3);
    // Half as dark under a panel half as opaque.
    s.p.prompter.updateSettings([](PrompterSettings& p) { p.opacity = 0.5; });
    own.fill(Qt::transparent);
    s.floating->render(&own, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    EXPECT_NEAR(qAlpha(own.pixel(below)), near / 2, 4);

    // A click on the shadow flips the switch beneath; one on the panel does not.
    const QPoint onShadow = panel.bottomLeft() + QPoint(20, 20);
    QTest::mouseClick(s.floating, Qt::LeftButton, Qt::NoModifier, s.floating->mapFromParent(onShadow));
    EXPECT_TRUE(beneath->isChecked());
    QTest::mouseClick(s.floating, Qt::LeftButton, Qt::NoModifier, s.floating->mapFromParent(panel.center()));
    EXPECT_TRUE(beneath->isChecked());

    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (!dir) return;
    QWidget sheet;
    sheet.resize(1000, 600);
    QPalette light;
    light.setColor(QPalette::Window, QColor(200, 200, 200));
    sheet.setPalette(light);
    sheet.setAutoFillBackground(true);
    s.floating->setParent(&sheet);
    s.floating->show();
    sheet.show();
    pumpEvents(std::chrono::milliseconds(20));
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(sheet.grab().save(QDir(dir).filePath("teleprompter-shadow.png")));
    s.floating->setParent(&s.area);
}

// Flipped by hand, "Показывать над видео" slides its knob and opens or closes the settings
// under it over a quarter second, eased in and out; shown from elsewhere both follow at once.
TEST(PrompterSettingsSectionTest, TheShowSwitchAnimatesItsChange) {
    Animations::setEnabled(true);
    StoredPrompter p;
    PrompterSettingsSection section(p.prompter);
    section.resize(300, 900);
    section.show();
    pumpEvents(std::chrono::milliseconds(20));
    Switch* toggle = section.showToggle()->toggle();
    EXPECT_EQ(toggle->clickAnimationDuration(), 250);
    EXPECT_EQ(toggle->clickAnimationCurve().type(), QEasingCurve::InOutQuad);
    EXPECT_EQ(toggle->knobPosition(), 0.0);

    toggle->click();
    EXPECT_TRUE(p.prompter.visible());
    // Started, not yet moved: no event has run since the click.
    EXPECT_LT(toggle->knobPosition(), 1.0);
    QVariantAnimation* opening = section.details()->heightAnimation();
    ASSERT_NE(opening, nullptr);
    EXPECT_EQ(opening->duration(), 250);
    EXPECT_EQ(opening->easingCurve().type(), QEasingCurve::InOutQuad);
    EXPECT_TRUE(section.details()->content()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return toggle->knobPosition() == 1.0 && !section.details()->heightAnimation(); }));
    EXPECT_TRUE(section.details()->isOpen());
    EXPECT_EQ(section.details()->maximumHeight(), QWIDGETSIZE_MAX);

    toggle->click();
    EXPECT_FALSE(p.prompter.visible());
    ASSERT_NE(section.details()->heightAnimation(), nullptr);
    EXPECT_TRUE(section.details()->content()->isVisible());  // until it has closed
    ASSERT_TRUE(waitUntil([&] { return toggle->knobPosition() == 0.0 && !section.details()->heightAnimation(); }));
    EXPECT_FALSE(section.details()->content()->isVisible());
    EXPECT_EQ(section.details()->maximumHeight(), 0);

    // Ctrl+T or the panel's close button: no animation.
    p.prompter.setVisible(true);
    EXPECT_EQ(toggle->knobPosition(), 1.0);
    EXPECT_EQ(section.details()->heightAnimation(), nullptr);
    EXPECT_TRUE(section.details()->content()->isVisible());
}
