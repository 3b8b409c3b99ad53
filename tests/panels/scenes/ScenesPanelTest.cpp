// The scenes panel on a real studio: which sections show for each scene kind, what each
// control writes into the studio (and that the write reaches the compositor), the value
// formats, and the template grid.
#include "ScenesTestSupport.h"

#include "settings/PlateFont.h"
#include "settings/SceneTemplate.h"
#include "ui/kit/ContinuousSlider.h"
#include "ui/kit/ValueFormat.h"

#include <QColorDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

namespace qev::test {
namespace {

class ScenesPanelTest : public ::testing::Test {
protected:
    void SetUp() override { rig.open(); }
    Studio& studio() { return *rig.studio; }
    ScenesPanel& panel() { return *rig.panel; }
    ScenesRig rig;
};

// Each row lists, for one scene kind, whether the source line, participants, background, screen
// layer, avatar and stage rows show. For example, pip shows the source line, background and screen
// layer, opens the avatar, and hides participants and stage rows. Visibility is read through
// isHidden, not isVisible, because the panel is never shown here, so isVisible would be false for
// every widget.
TEST_F(ScenesPanelTest, SectionsFollowTheSceneKind) {
    struct Row {
        SceneKind scene;
        // The flags follow the column order of the table below, so each initializer reads left to
        // right in this order.
        bool source, participants, background, screenLayer, avatarOpen, stageRows;
    };
    const Row rows[] = {
        {SceneKind::camera, false, false, false, false, false, false},
        {SceneKind::screen, true, false, true, true, false, false},
        {SceneKind::pip, true, false, true, true, true, false},
        {SceneKind::split, true, false, true, false, true, false},
        {SceneKind::grid, false, true, true, false, false, false},
        {SceneKind::callStage, true, true, true, true, false, true},
    };
    // These are snapshots taken before any scene switch, so the checks after the loop catch any
    // write made while sections were hidden or shown.
    const ScreenLayer layer = studio().screenLayer();
    const SceneBackground background = studio().sceneBackground();
    for (const Row& row : rows) {
        // This labels every failure inside the loop with the scene's raw value, so a mismatch
        // names the row it came from.
        SCOPED_TRACE(std::string(rawValue(row.scene)));
        studio().setScene(row.scene);
        EXPECT_EQ(panel().scene(), row.scene);
        EXPECT_EQ(!panel().sourceLine()->isHidden(), row.source);
        EXPECT_EQ(!panel().participants().section->isHidden(), row.participants);
        EXPECT_EQ(!panel().participants().sideRow->isHidden(), row.stageRows);
        EXPECT_EQ(!panel().background().section->isHidden(), row.background);
        EXPECT_EQ(!panel().screenLayer().section->isHidden(), row.screenLayer);
        // The avatar section is collapsed rather than hidden, so its state is read through the
        // container's isOpen.
        EXPECT_EQ(panel().avatar().container->isOpen(), row.avatarOpen);
        // Always there, in every scene.
        EXPECT_FALSE(panel().plateSection()->isHidden());
        EXPECT_FALSE(panel().logoSection()->isHidden());
        EXPECT_FALSE(panel().programSection()->isHidden());
    }
    // Hiding sections touches nothing they edit.
    EXPECT_EQ(studio().screenLayer(), layer);
    EXPECT_EQ(studio().sceneBackground(), background);
}

TEST_F(ScenesPanelTest, ScreenSourceLineNamesTheChosenScreen) {
    // The scene stays the camera's, so no screen capture starts and changes the list.
    studio().setSelectedScreenTargetID("");
    EXPECT_EQ(panel().screenSourceText(), QStringLiteral("Источник: не выбран · меняется во вкладке «Экран»"));
    ScreenTarget window;
    window.id = "window:42";
    window.kind = ScreenTarget::Kind::window;
    // The title carries markup and an ampersand, and the expected text holds them unchanged. The
    // panel passes the title into the line as plain characters and does not escape them.
    window.title = "<b>Терминал</b> & co";  // outside text, shown as it is
    // The target list is set before the selection, so the selected id names a listed target.
    studio().setScreenTargets({window});
    studio().setSelectedScreenTargetID(window.id);
    EXPECT_EQ(panel().screenSourceText(),
              QStringLiteral("Источник: <b>Терминал</b> & co · меняется во вкладке «Экран»"));
}

TEST_F(ScenesPanelTest, SliderDraggedByTheUserStaysInItsRange) {
    studio().setScene(SceneKind::pip);
    // Mouse presses need real geometry, so the panel is sized, shown and waited on until it is
    // exposed before the slider is touched.
    panel().resize(ScenesPanel::kWidth, 900);
    panel().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel()));
    ContinuousSlider* slider = panel().avatar().size->slider();
    ASSERT_TRUE(slider->isVisible());
    // Pressed beyond its right end: the largest size, never more.
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(slider->width() - 1, slider->height() / 2));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width() - 1, slider->height() / 2));
    EXPECT_NEAR(studio().avatar().size, 0.8, 0.02);
    EXPECT_LE(studio().avatar().size, 0.8);
    // At the first pixel column the size must land near the lower end, 0.08, and never below it.
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(0, slider->height() / 2));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(0, slider->height() / 2));
    EXPECT_NEAR(studio().avatar().size, 0.08, 0.02);
    EXPECT_GE(studio().avatar().size, 0.08);
}

TEST_F(ScenesPanelTest, ColourDialogCancelReturnsToTheEarlierColour) {
    SceneBackground background = studio().sceneBackground();
    // ColorRGB takes components from 0 to 1, so (0, 0, 1) is pure blue, which the well later shows
    // as QColor(0, 0, 255).
    background.color = ColorRGB(0, 0, 1);
    studio().setSceneBackground(background);
    ColorWell* well = panel().background().color;
    well->click();
    ASSERT_NE(well->dialog(), nullptr);
    // The dialog's current colour reaches the studio at once, before any accept, so the preview
    // follows the dialog live.
    well->dialog()->setCurrentColor(Qt::yellow);
    EXPECT_EQ(studio().sceneBackground().color, ColorRGB(Qt::yellow));
    // Rejecting must undo that live write, both in the studio and in the well's own colour.
    well->dialog()->reject();
    EXPECT_EQ(studio().sceneBackground().color, ColorRGB(0, 0, 1));
    EXPECT_EQ(well->color(), QColor(0, 0, 255));
}

TEST_F(ScenesPanelTest, ColumnOrderIsFixed) {
    QStringList captions;
    // Children are visited in the column's child order. Non-widget children, such as a layout, are
    // skipped.
    for (QObject* child : panel().column()->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget) continue;
        if (auto* section = dynamic_cast<PanelSection*>(widget)) captions << section->caption();
        // A collapsible section takes its caption from its content. The static_cast relies on that
        // content being a PanelSection.
        if (auto* collapsible = dynamic_cast<Collapsible*>(widget))
            captions << static_cast<PanelSection*>(collapsible->content())->caption();
    }
    const QStringList expected = {QStringLiteral("СЦЕНЫ"),     QStringLiteral("УЧАСТНИКИ"),
                                  QStringLiteral("ФОН СЦЕНЫ"), QStringLiteral("СЛОЙ ЭКРАНА"),
                                  QStringLiteral("АВАТАР"),    QStringLiteral("ПЛАШКА С ИМЕНЕМ"),
                                  QStringLiteral("ЛОГОТИП"),   QStringLiteral("СВОДНОЕ ВИДЕО")};
    EXPECT_EQ(captions, expected);

    // The teleprompter's section goes between the logo and the programme video.
    auto* prompter = new QWidget;
    panel().setTeleprompterSection(prompter);
    const auto* layout = panel().column()->layout();
    const int logo = layout->indexOf(panel().logoSection());
    const int program = layout->indexOf(panel().programSection());
    // One slot after the logo and two before the programme means the new section sits exactly
    // between them.
    EXPECT_EQ(layout->indexOf(prompter->parentWidget()), logo + 1);
    EXPECT_EQ(program, logo + 2);
}

// One user action on one control, and what the studio must hold afterwards.
struct ControlCase {
    const char* control;
    // The action performs the user's action on a fresh reference to the panel.
    std::function<void(ScenesPanel&)> act;
    // The predicate returns true when the studio holds the expected value afterwards.
    std::function<bool(Studio&)> holds;
};

TEST_F(ScenesPanelTest, EveryControlWritesItsStudioProperty) {
    // Cases run in order on one studio, so later cases see what earlier ones stored. For example,
    // the colour-kind case still expects the gradient id stored by the swatch cases before it.
    studio().setScene(SceneKind::callStage);
    // The layout is snapshotted before any edit, so the row-style case can compare the whole
    // layout and prove that only the style changed.
    const CallLayout tiles = studio().callLayout();
    const ControlCase cases[] = {
        // Call tiles.
        {"tile style row", [](ScenesPanel& p) { p.participants().style->button(2)->click(); },
         [&](Studio& s) {
             CallLayout expected = tiles;
             expected.style = CallLayout::Style::row;
             return s.callLayout() == expected;  // nothing else changes, hostFirst included
         }},
        {"tile aspect 1:1", [](ScenesPanel& p) { p.participants().aspect->button(2)->click(); },
         [](Studio& s) { return s.callLayout().tileAspect == CallLayout::TileAspect::square; }},
        {"stage side top", [](ScenesPanel& p) { p.participants().side->button(3)->click(); },
         [](Studio& s) { return s.callLayout().stageSide == CallLayout::StageSide::top; }},
        {"strip", [](ScenesPanel& p) { emit p.participants().strip->valueChanged(0.4); },
         [](Studio& s) { return s.callLayout().stageStrip == 0.4; }},
        {"gap", [](ScenesPanel& p) { emit p.participants().gap->valueChanged(0.03); },
         [](Studio& s) { return s.callLayout().gap == 0.03; }},
        {"tile corners", [](ScenesPanel& p) { emit p.participants().corner->valueChanged(0.02); },
         [](Studio& s) { return s.callLayout().cornerRadius == 0.02; }},
        {"names off", [](ScenesPanel& p) { p.participants().names->toggle()->click(); },
         [&](Studio& s) { return !s.callLayout().showNames && s.callLayout().hostFirst == tiles.hostFirst; }},
        // Background.
        {"background gradient", [](ScenesPanel& p) { p.background().kind->button(1)->click(); },
         [](Studio& s) { return s.sceneBackground().kind == SceneBackground::Kind::gradient; }},
        {"gradient sunset", [](ScenesPanel& p) { p.background().swatches[3]->click(); },
         [](Studio& s) { return s.sceneBackground().gradientID == "sunset"; }},
        {"gradient sunset again", [](ScenesPanel& p) { p.background().swatches[3]->click(); },
         [](Studio& s) { return s.sceneBackground().gradientID == "sunset"; }},
        {"background colour kind", [](ScenesPanel& p) { p.background().kind->button(2)->click(); },
         [](Studio& s) {
             // Switching to a plain colour must leave the stored gradient id alone, so switching
             // back restores it.
             return s.sceneBackground().kind == SceneBackground::Kind::color &&
                    s.sceneBackground().gradientID == "sunset";
         }},
        // Screen layer.
        {"screen not fullscreen", [](ScenesPanel& p) { p.screenLayer().fullscreen->toggle()->click(); },
         [](Studio& s) { return !s.screenLayer().fullscreen; }},
        {"screen size", [](ScenesPanel& p) { emit p.screenLayer().size->valueChanged(0.5); },
         [](Studio& s) { return s.screenLayer().size == 0.5; }},
        {"screen square corners", [](ScenesPanel& p) { p.screenLayer().rounded->toggle()->click(); },
         [](Studio& s) { return !s.screenLayer().rounded; }},
        {"screen to top right",
         [](ScenesPanel& p) { p.screenLayer().corner->cell(AvatarStyle::Corner::topRight)->click(); },
         [](Studio& s) { return s.nearestCorner(OverlayKind::screen) == AvatarStyle::Corner::topRight; }},
        // Avatar.
        {"avatar circle", [](ScenesPanel& p) { p.avatar().shapes[0]->click(); },
         [](Studio& s) { return s.avatar().shape == AvatarStyle::Shape::circle; }},
        {"avatar circle again", [](ScenesPanel& p) { p.avatar().shapes[0]->click(); },
         [](Studio& s) { return s.avatar().shape == AvatarStyle::Shape::circle; }},
        {"avatar size", [](ScenesPanel& p) { emit p.avatar().size->valueChanged(0.3); },
         [](Studio& s) { return s.avatar().size == 0.3; }},
        {"avatar to top left", [](ScenesPanel& p) { p.avatar().corner->cell(AvatarStyle::Corner::topLeft)->click(); },
         [](Studio& s) { return s.nearestCorner(OverlayKind::avatar) == AvatarStyle::Corner::topLeft; }},
        // Name plate.
        {"plate on", [](ScenesPanel& p) { p.plate().enabled->toggle()->click(); },
         [](Studio& s) { return s.lowerThird().enabled; }},
        {"plate name", [](ScenesPanel& p) { typeText(p.plate().name, QStringLiteral("Аня")); },
         [](Studio& s) { return s.lowerThird().name == "Аня"; }},
        {"plate subtitle", [](ScenesPanel& p) { typeText(p.plate().subtitle, QStringLiteral("Подкаст")); },
         [](Studio& s) { return s.lowerThird().subtitle == "Подкаст"; }},
        {"plate subtitle emptied",
         [](ScenesPanel& p) {
             // The field is emptied by selecting all and pressing Backspace, the way a user would,
             // so the text-changed path runs with an empty string.
             p.plate().subtitle->selectAll();
             QTest::keyClick(p.plate().subtitle, Qt::Key_Backspace);
         },
         [](Studio& s) { return s.lowerThird().subtitle.empty(); }},
        {"plate scale", [](ScenesPanel& p) { emit p.plate().scale->valueChanged(1.5); },
         [](Studio& s) { return s.lowerThird().scale == 1.5; }},
        {"plate font", [](ScenesPanel& p) { emit p.plate().font->chosen(QStringLiteral("georgia")); },
         [](Studio& s) { return s.lowerThird().fontID == "georgia"; }},
        {"plate weight bold", [](ScenesPanel& p) { p.plate().weight->button(2)->click(); },
         [](Studio& s) { return s.lowerThird().weight == LowerThird::Weight::bold; }},
        {"plate font size", [](ScenesPanel& p) { emit p.plate().fontSize->valueChanged(55); },
         [](Studio& s) { return s.lowerThird().fontSize == 55; }},
        {"plate bar off", [](ScenesPanel& p) { p.plate().bar->toggle()->click(); },
         [](Studio& s) { return !s.lowerThird().showBar; }},
        {"plate opacity", [](ScenesPanel& p) { emit p.plate().opacity->valueChanged(0.25); },
         [](Studio& s) { return s.lowerThird().backgroundOpacity == 0.25; }},
        {"plate corners", [](ScenesPanel& p) { emit p.plate().corners->valueChanged(30); },
         [](Studio& s) { return s.lowerThird().cornerRadius == 30; }},
        {"plate to top right", [](ScenesPanel& p) { p.plate().corner->cell(AvatarStyle::Corner::topRight)->click(); },
         [](Studio& s) { return s.nearestCorner(OverlayKind::plate) == AvatarStyle::Corner::topRight; }},
        // Logo.
        {"logo on", [](ScenesPanel& p) { p.logo().enabled->toggle()->click(); },
         [](Studio& s) { return s.watermark().enabled; }},
        {"logo size", [](ScenesPanel& p) { emit p.logo().size->valueChanged(0.2); },
         [](Studio& s) { return s.watermark().size == 0.2; }},
        {"logo opacity", [](ScenesPanel& p) { emit p.logo().opacity->valueChanged(0.5); },
         [](Studio& s) { return s.watermark().opacity == 0.5; }},
        {"logo to bottom left", [](ScenesPanel& p) { p.logo().corner->cell(AvatarStyle::Corner::bottomLeft)->click(); },
         [](Studio& s) { return s.nearestCorner(OverlayKind::logo) == AvatarStyle::Corner::bottomLeft; }},
        // Programme video.
        {"programme like the screen", [](ScenesPanel& p) { emit p.programQuality()->chosen(QStringLiteral("native")); },
         [](Studio& s) { return s.programQuality() == ProgramQuality::native; }},
        {"programme full HD", [](ScenesPanel& p) { emit p.programQuality()->chosen(QStringLiteral("fullHD")); },
         [](Studio& s) { return s.programQuality() == ProgramQuality::fullHD; }},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.control);
        // The push count is recorded per case, so each case must add at least one push of its own.
        const size_t pushes = rig.pushes.size();
        c.act(panel());
        EXPECT_TRUE(c.holds(studio()));
        // Every edit, also one that stores the value already there, reaches the compositor.
        EXPECT_GT(rig.pushes.size(), pushes);
    }
}

TEST_F(ScenesPanelTest, ControlsShowTheStudioValues) {
    studio().setScene(SceneKind::pip);
    AvatarStyle avatar = studio().avatar();
    avatar.shape = AvatarStyle::Shape::rect;
    avatar.size = 0.5;
    studio().setAvatar(avatar);
    // Shape swatches are indexed so that 2 is the rectangle and 0 the circle; exactly one of the
    // three is selected.
    EXPECT_TRUE(panel().avatar().shapes[2]->isSelected());
    EXPECT_FALSE(panel().avatar().shapes[0]->isSelected());
    EXPECT_FALSE(panel().avatar().shapes[1]->isSelected());
    EXPECT_EQ(panel().avatar().size->value(), 0.5);

    // A slider's value from the studio is never reported back as an edit, even out of range.
    const size_t pushes = rig.pushes.size();
    // A size of 0.95 lies above the slider's upper end. The studio keeps it, the text shows 95%,
    // and the count grows by exactly one, the studio's own push. The panel writes nothing back and
    // clamps nothing.
    avatar.size = 0.95;
    studio().setAvatar(avatar);
    EXPECT_EQ(panel().avatar().size->valueText(), QStringLiteral("95%"));
    EXPECT_EQ(studio().avatar().size, 0.95);
    EXPECT_EQ(rig.pushes.size(), pushes + 1);

    // Switching the kind keeps the other choices: back on gradient, the earlier swatch shows.
    SceneBackground background = studio().sceneBackground();
    background.kind = SceneBackground::Kind::gradient;
    background.gradientID = "mint";
    studio().setSceneBackground(background);
    // The test switches to a plain colour and back to a gradient through the kind buttons.
    panel().background().kind->button(2)->click();
    panel().background().kind->button(1)->click();
    // Swatch 2 stands for "mint", the id stored before the switch, so the earlier choice survives
    // the round trip.
    EXPECT_TRUE(panel().background().swatches[2]->isSelected());
    EXPECT_FALSE(panel().background().gradients->isHidden());
    EXPECT_TRUE(panel().background().colorRow->isHidden());

    // A gradient no preset has selects no swatch.
    background.gradientID = "from-an-older-version";
    studio().setSceneBackground(background);
    for (GradientSwatch* swatch : panel().background().swatches) EXPECT_FALSE(swatch->isSelected());

    // Full frame hides the placement card and keeps its values.
    ScreenLayer layer = studio().screenLayer();
    layer.fullscreen = false;
    layer.size = 0.4;
    studio().setScreenLayer(layer);
    EXPECT_FALSE(panel().screenLayer().card->isHidden());
    // Turning full frame on hides the card. The size set a moment earlier stays stored at 0.4.
    panel().screenLayer().fullscreen->toggle()->click();
    EXPECT_TRUE(panel().screenLayer().card->isHidden());
    EXPECT_EQ(studio().screenLayer().size, 0.4);
}

TEST_F(ScenesPanelTest, SwitchesOpenTheirSettingsSmoothly) {
    panel().resize(ScenesPanel::kWidth, 900);
    panel().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel()));
    // The rig turns animations off, so this test enables them for itself and turns them off again
    // at its end.
    Animations::setEnabled(true);
    Collapsible* details = panel().plate().details;
    // The user's switch: the settings grow into place.
    panel().plate().enabled->toggle()->click();
    EXPECT_TRUE(studio().lowerThird().enabled);
    // Just after the click, the height cap is below the content's preferred height, which shows
    // the section is still growing.
    EXPECT_LT(details->maximumHeight(), details->content()->sizeHint().height());
    // The end of the growth is a lifted cap, QWIDGETSIZE_MAX.
    EXPECT_TRUE(waitUntil([&] { return details->maximumHeight() == QWIDGETSIZE_MAX; }));
    EXPECT_TRUE(details->isOpen());
    // And shrink away.
    panel().plate().enabled->toggle()->click();
    // While shrinking, the section still counts as open, and only closes when the animation ends
    // with height 0.
    EXPECT_TRUE(details->isOpen());
    EXPECT_TRUE(waitUntil([&] { return !details->isOpen(); }));
    EXPECT_EQ(details->maximumHeight(), 0);
    // A change that is not the user's own shows at once.
    LowerThird plate = studio().lowerThird();
    plate.enabled = true;
    // A value set through the studio, not by a click, opens the section at full height without
    // animating.
    studio().setLowerThird(plate);
    EXPECT_TRUE(details->isOpen());
    EXPECT_EQ(details->maximumHeight(), QWIDGETSIZE_MAX);
    Animations::setEnabled(false);
}

TEST_F(ScenesPanelTest, PlateFontAndStripeColour) {
    LowerThird plate = studio().lowerThird();
    plate.enabled = true;
    plate.fontID = "menlo";
    studio().setLowerThird(plate);
    EXPECT_TRUE(panel().plate().details->isOpen());
    // The dropdown shows the title the font list holds for "menlo".
    EXPECT_EQ(panel().plate().font->shownTitle().toStdString(), PlateFont::withID("menlo")->title);

    // An id from older settings is drawn in the fallback font, and the dropdown says so.
    plate.fontID = "no-such-font";
    studio().setLowerThird(plate);
    // This is asserted first, so the next line never dereferences an empty result from withID.
    ASSERT_TRUE(PlateFont::withID("system"));
    EXPECT_EQ(panel().plate().font->shownTitle(), QString::fromStdString(PlateFont::withID("system")->title));
    EXPECT_EQ(studio().lowerThird().fontID, "no-such-font");  // showing it writes nothing

    // The fonts in their stored order.
    ASSERT_EQ(panel().plate().font->options().size(), PlateFont::all().size());
    for (size_t i = 0; i < PlateFont::all().size(); ++i)
        EXPECT_EQ(panel().plate().font->options()[i].id.toStdString(), PlateFont::all()[i].id);

    // With the stripe off its colour cannot be picked and still shows the stored colour.
    plate.showBar = false;
    plate.accent = ColorRGB(1, 0, 0);
    studio().setLowerThird(plate);
    // The stripe's well is disabled when showBar is false, yet it still shows the stored red, (1,
    // 0, 0), as QColor(255, 0, 0).
    EXPECT_FALSE(panel().plate().accent->isEnabled());
    EXPECT_EQ(panel().plate().accent->color(), QColor(255, 0, 0));
}

TEST_F(ScenesPanelTest, ColourWellsStoreOpaqueColours) {
    struct Row {
        const char* well;
        std::function<ColorWell*(ScenesPanel&)> find;
        std::function<ColorRGB(Studio&)> stored;
    };
    const Row rows[] = {
        {"background", [](ScenesPanel& p) { return p.background().color; },
         [](Studio& s) { return s.sceneBackground().color; }},
        {"plate text", [](ScenesPanel& p) { return p.plate().textColor; },
         [](Studio& s) { return s.lowerThird().textColor; }},
        {"plate stripe", [](ScenesPanel& p) { return p.plate().accent; },
         [](Studio& s) { return s.lowerThird().accent; }},
        {"plate backing", [](ScenesPanel& p) { return p.plate().background; },
         [](Studio& s) { return s.lowerThird().backgroundColor; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.well);
        ColorWell* well = row.find(panel());
        well->click();
        ASSERT_NE(well->dialog(), nullptr);
        // Each well opens Qt's own dialog with no alpha channel option.
        EXPECT_TRUE(well->dialog()->testOption(QColorDialog::DontUseNativeDialog));
        EXPECT_FALSE(well->dialog()->testOption(QColorDialog::ShowAlphaChannel));
        // A colour with alpha (as another dialog could hand over) is stored opaque.
        well->dialog()->setCurrentColor(QColor(20, 200, 60, 100));
        const ColorRGB stored = row.stored(studio());
        EXPECT_NEAR(stored.r, 20 / 255.0, 1e-3);
        EXPECT_NEAR(stored.g, 200 / 255.0, 1e-3);
        EXPECT_NEAR(stored.b, 60 / 255.0, 1e-3);
        EXPECT_EQ(well->color().alpha(), 255);
        well->dialog()->accept();
        // Events queued by accept get a short chance to run before the next row opens its own
        // dialog.
        pumpEvents(std::chrono::milliseconds(10));
    }
}

TEST_F(ScenesPanelTest, PicturesComeThroughTheLibrary) {
    // A picture outside the library, as the user would pick it.
    const std::filesystem::path source = rig.paths.root() / "outside.png";
    // The picture is a 32 by 20 half-transparent image saved as a PNG under the test root, outside
    // both libraries.
    QImage picture(32, 20, QImage::Format_ARGB32);
    picture.fill(QColor(200, 30, 30, 128));
    ASSERT_TRUE(picture.save(QString::fromStdString(source.string())));
    std::optional<std::filesystem::path> answer;
    // The chooser returns whatever answer holds when it is called, captured by reference. An empty
    // optional acts as a cancel.
    rig.binding->setImageChooser([&answer](QWidget*) { return answer; });

    // Cancelled: nothing changes and nothing is pushed.
    const Watermark before = studio().watermark();
    const size_t pushes = rig.pushes.size();
    emit panel().logo().picture->chooseRequested();
    EXPECT_EQ(studio().watermark(), before);
    EXPECT_EQ(rig.pushes.size(), pushes);
    // With no logo picture stored, the warning shows. A cancel must leave it showing.
    EXPECT_FALSE(panel().logo().warning->isHidden());

    // Chosen: copied into the logos and stored; the warning goes.
    answer = source;
    emit panel().logo().picture->chooseRequested();
    ASSERT_TRUE(studio().watermark().imagePath);
    // The stored path lies inside the logos library, not at the source file's location.
    EXPECT_TRUE(ImageLibrary::isInside(*studio().watermark().imagePath, ImageLibrary::logos()));
    EXPECT_TRUE(panel().logo().warning->isHidden());
    // Cleared: the warning is back.
    emit panel().logo().picture->clearRequested();
    EXPECT_FALSE(studio().watermark().imagePath);
    EXPECT_FALSE(panel().logo().warning->isHidden());

    // The scene background's picture goes into its own library.
    emit panel().background().picture->chooseRequested();
    ASSERT_TRUE(studio().sceneBackground().imagePath);
    EXPECT_TRUE(ImageLibrary::isInside(*studio().sceneBackground().imagePath, ImageLibrary::backgrounds()));
    const std::string kept = *studio().sceneBackground().imagePath;
    emit panel().background().picture->clearRequested();
    EXPECT_FALSE(studio().sceneBackground().imagePath);
    // Selecting a path already in the library stores it as it is, with no new copy.
    emit panel().background().picture->selectRequested(QString::fromStdString(kept));
    EXPECT_EQ(studio().sceneBackground().imagePath, kept);
}

TEST(ScenesAutosave, EditsSurviveANewStudio) {
    ScenesRig rig;
    rig.open();
    // Saving finishes later than the edits, so the spy counts settingsSaved and the test waits for
    // a first emission.
    QSignalSpy saved(rig.studio.get(), &Studio::settingsSaved);
    typeText(rig.panel->plate().name, QStringLiteral("Ирина"));
    rig.panel->avatar().shapes[0]->click();
    rig.panel->background().kind->button(1)->click();
    ASSERT_TRUE(waitUntil([&] { return saved.count() > 0; }));

    // Binding, menu and panel are released before the studio, the same order the rig's destructor
    // uses for the first three.
    rig.binding.reset();
    rig.menu.reset();
    rig.panel.reset();
    rig.studio.reset();
    // The defaults are synced to disk before a new UserDefaults reads the same file, so the next
    // open sees the saved edits.
    rig.defaults->sync();
    rig.defaults = std::make_shared<UserDefaults>(rig.paths.userDefaults());
    rig.open();
    EXPECT_EQ(rig.studio->lowerThird().name, "Ирина");
    EXPECT_EQ(rig.studio->avatar().shape, AvatarStyle::Shape::circle);
    EXPECT_EQ(rig.studio->sceneBackground().kind, SceneBackground::Kind::gradient);
    // And the new panel shows them.
    EXPECT_EQ(rig.panel->plate().name->text(), QStringLiteral("Ирина"));
    EXPECT_TRUE(rig.panel->avatar().shapes[0]->isSelected());
    // The kind selector highlights button 1, the gradient button the user clicked before the
    // restart.
    EXPECT_TRUE(rig.panel->background().kind->isHighlighted(1));
}

TEST(ScenesFormats, ValueTexts) {
    struct Row {
        std::function<QString(double)> format;
        double value;
        const char* text;
    };
    // For example, 0.037 becomes 3.7 and prints as "4%". The value 0.125 becomes exactly 12.5,
    // which rounds half to even and gives "12%", while formatPercent gives "13%" for the same
    // input.
    const Row rows[] = {
        // Call tiles: printf rounding of the value times 100.
        {formatTilePercent, 0.037, "4%"},
        {formatTilePercent, 0, "0%"},
        {formatTilePercent, 0.02, "2%"},
        {formatTilePercent, 0.3, "30%"},
        {formatTilePercent, 0.125, "12%"},  // 12.5 is exact: printf rounds half to even
        {formatTilePercent, 0.135, "14%"},
        // The other percent sliders: the kit's rounding.
        {formatPercent, 0.125, "13%"},
        {formatPercent, 1.0, "100%"},
        // Plate scale: one decimal and the multiplication sign.
        {formatScale, 1.0, "1.0×"},
        {formatScale, 2.46, "2.5×"},
        {formatScale, 0.4, "0.4×"},
        // Points: the fraction dropped, not rounded.
        {formatPoints, 36.7, "36 pt"},
        {formatPoints, 20, "20 pt"},
        {formatPoints, 89.99, "89 pt"},
        {formatPoints, 0.5, "0 pt"},
    };
    // Streaming the input value into the failure message shows which row broke, since the rows
    // carry no names.
    for (const Row& row : rows) EXPECT_EQ(row.format(row.value), QString::fromUtf8(row.text)) << row.value;
}

TEST_F(ScenesPanelTest, SlidersUseTheirFormats) {
    CallLayout tiles = studio().callLayout();
    tiles.gap = 0.037;
    studio().setCallLayout(tiles);
    EXPECT_EQ(panel().participants().gap->valueText(), QStringLiteral("4%"));
    LowerThird plate = studio().lowerThird();
    plate.fontSize = 36.7;
    plate.scale = 1.25;
    // Corners share the points format, so 12.9 is truncated to "12 pt".
    plate.cornerRadius = 12.9;
    studio().setLowerThird(plate);
    EXPECT_EQ(panel().plate().fontSize->valueText(), QStringLiteral("36 pt"));
    EXPECT_EQ(panel().plate().corners->valueText(), QStringLiteral("12 pt"));
    // One decimal of 1.25 rounds half to even, giving "1.2×", not "1.3×".
    EXPECT_EQ(panel().plate().scale->valueText(), QStringLiteral("1.2×"));  // 1.25 is exact: half to even
    ScreenLayer layer = studio().screenLayer();
    layer.size = 1.0;
    studio().setScreenLayer(layer);
    EXPECT_EQ(panel().screenLayer().size->valueText(), QStringLiteral("100%"));
}

TEST_F(ScenesPanelTest, TemplateGridAppliesAndHighlights) {
    const std::vector<SceneTemplate>& templates = SceneTemplate::all();
    const std::vector<TemplateCard*>& cards = panel().templates()->cards();
    ASSERT_EQ(cards.size(), templates.size());
    for (size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i]->id().toStdString(), templates[i].id);
        // Cards are numbered from one, so card i carries the badge and shortcut for digit i + 1.
        // This relies on Qt's digit key codes being consecutive from Key_1.
        EXPECT_EQ(cards[i]->badge(), QStringLiteral("Ctrl+%1").arg(i + 1));
        EXPECT_EQ(cards[i]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + int(i))));
    }
    // A card shows the schematic until the studio has a picture for its template.
    std::map<std::string, QImage> thumbnails;
    // An empty thumbnail map leaves every card on its schematic. After a picture is added under
    // "demo", only the card with that id has an image.
    studio().setThumbnails(thumbnails);
    for (TemplateCard* card : cards) EXPECT_FALSE(card->hasImage());
    QImage rendered(256, 144, QImage::Format_ARGB32_Premultiplied);
    rendered.fill(Qt::red);
    thumbnails["demo"] = rendered;
    studio().setThumbnails(thumbnails);
    for (TemplateCard* card : cards) EXPECT_EQ(card->hasImage(), card->id() == QStringLiteral("demo"));

    for (size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(templates[i].id);
        // Each click applies one template: the scene kind, the last template id and the panel's
        // scene all follow, and exactly one card, the clicked one, is highlighted.
        cards[i]->click();
        EXPECT_EQ(studio().scene(), templates[i].layout);
        EXPECT_EQ(studio().lastTemplateID(), templates[i].id);
        for (size_t j = 0; j < cards.size(); ++j) EXPECT_EQ(cards[j]->isHighlighted(), i == j);
        EXPECT_EQ(panel().scene(), templates[i].layout);
    }
    // Chosen again, the highlighted template is applied again: its look comes back.
    cards[1]->click();
    LowerThird plate = studio().lowerThird();
    plate.name = "changed after the template";
    plate.enabled = !plate.enabled;
    // The plate is changed after the template, including its enabled flag, so the second click can
    // prove the template's look is restored.
    studio().setLowerThird(plate);
    const size_t pushes = rig.pushes.size();
    cards[1]->click();
    // A repeated click is not ignored: it pushes again and the enabled flag returns to the
    // template's value.
    EXPECT_GT(rig.pushes.size(), pushes);
    EXPECT_NE(studio().lowerThird().enabled, plate.enabled);

    // No template applied, or one no card has: no outline.
    studio().setLastTemplateID(std::nullopt);
    for (TemplateCard* card : cards) EXPECT_FALSE(card->isHighlighted());
    studio().setLastTemplateID("gone");
    for (TemplateCard* card : cards) EXPECT_FALSE(card->isHighlighted());
}

}  // namespace
}  // namespace qev::test
