// The scenes panel in the main window around a real studio: a template changes the
// programme, and the filled window fits at its minimum size (a picture of it is kept).
#include "ScenesTestSupport.h"

#include "app/StudioWindowTest.h"
#include "panels/scenes/SceneSchematic.h"

#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include <chrono>

namespace qev::test {
namespace {

using namespace std::chrono_literals;

class ScenesWindowTest : public StudioWindowTest {
protected:
    ScenesPanel* panel() { return dynamic_cast<ScenesPanel*>(app->contentView()->scenesPanel()); }
    PreviewCard* card() { return stage()->previewArea()->card(); }
    bool programmeShown() {
        const uint64_t from = app->programme()->notificationCount();
        return waitUntil([&] { return app->programme()->notificationCount() >= from + 3; }, 20s);
    }
};

double meanDifference(const QImage& a, const QImage& b) {
    const QImage x = a.scaled(64, 36).convertToFormat(QImage::Format_RGB32);
    const QImage y = b.scaled(64, 36).convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int j = 0; j < x.height(); ++j)
        for (int i = 0; i < x.width(); ++i) {
            const QColor p = x.pixelColor(i, j), q = y.pixelColor(i, j);
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
        }
    return sum / (x.width() * x.height() * 3);
}

TEST_F(ScenesWindowTest, TemplateShortcutChangesTheProgramme) {
    openWindow(syntheticStudio(true, false), true);
    ASSERT_NE(panel(), nullptr);
    EXPECT_EQ(panel()->width(), ScenesPanel::kWidth);
    ASSERT_TRUE(programmeShown()) << "no programme frames reached the stage";
    const QImage camera = grabImage(*card()->picture());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    // Ctrl+5 is the fifth template, as a click on its card.
    const SceneTemplate& fifth = SceneTemplate::all()[4];
    QTest::keyClick(window, Qt::Key_5, Qt::ControlModifier);
    // A button pressed by its shortcut shows the press briefly before it clicks.
    EXPECT_TRUE(waitUntil([&] { return studio().lastTemplateID() == fifth.id; }));
    EXPECT_EQ(studio().scene(), fifth.layout);

    // The call grid, sixth: the programme shows tiles on the background instead of the camera.
    panel()->templates()->cards()[5]->click();
    EXPECT_EQ(studio().scene(), SceneKind::grid);
    ASSERT_TRUE(waitUntil(
        [&] {
            programmeShown();
            return meanDifference(camera, grabImage(*card()->picture())) > 8;
        },
        20s))
        << "the programme did not change with the template";
}

TEST_F(ScenesWindowTest, FilledPanelFitsTheSmallestWindow) {
    openWindow(syntheticStudio(true, false));
    studio().setScene(SceneKind::callStage);
    LowerThird plate = studio().lowerThird();
    plate.enabled = true;
    plate.name = "Анна Петрова";
    plate.subtitle = "Ведущая";
    studio().setLowerThird(plate);
    Watermark logo = studio().watermark();
    logo.enabled = true;
    studio().setWatermark(logo);
    ScreenLayer layer = studio().screenLayer();
    layer.fullscreen = false;
    studio().setScreenLayer(layer);
    window->resize(window->minimumSize());
    pumpEvents(100ms);
    ASSERT_LE(window->width(), 1180 + 1);

    // Nothing in the column is wider than the column or starts left of it.
    ScenesPanel* scenes = panel();
    QWidget* column = scenes->column();
    EXPECT_LE(column->width(), ScenesPanel::kWidth);
    for (QWidget* child : column->findChildren<QWidget*>()) {
        if (!child->isVisibleTo(column) || child->isWindow()) continue;
        const QRect box(child->mapTo(column, QPoint(0, 0)), child->size());
        EXPECT_GE(box.left(), 0) << child->metaObject()->className();
        EXPECT_LE(box.right(), column->width() - 1) << child->metaObject()->className();
    }

    // With the profiles menu in it, the toolbar still ends inside the stage: its buttons, and
    // last the profiles button, drop their titles instead.
    StageToolbar* toolbar = stage()->toolbar();
    QAbstractButton* last = toolbar->recordingsButton();
    EXPECT_LE(last->mapTo(toolbar, QPoint(last->width(), 0)).x(), toolbar->width());

    if (const char* dir = std::getenv("QEV_TEST_ARTEFACTS")) {
        // The whole column, unscrolled, next to the window as it shows.
        saveScreenshot(*window, dir, "scenes-main-window.png");
        const QImage whole = column->grab().toImage();
        ASSERT_TRUE(whole.save(QDir(dir).filePath("scenes-panel-column.png")));
        // The profiles menu's naming popover under its button.
        auto* profiles = toolbar->findChild<ProfilesMenu*>();
        ASSERT_NE(profiles, nullptr);
        profiles->startNaming();
        profiles->nameField()->insert(QStringLiteral("Подкаст"));
        pumpEvents(50ms);
        ASSERT_TRUE(profiles->namingPopover()->grab().toImage().save(QDir(dir).filePath("profiles-naming.png")));
        profiles->namingPopover()->close();
        // The picture-in-picture scene opens the avatar's section.
        studio().setScene(SceneKind::pip);
        pumpEvents(50ms);
        ASSERT_TRUE(column->grab().toImage().save(QDir(dir).filePath("scenes-panel-pip.png")));
    }
}

TEST(SceneSchematicTest, PipFaceFollowsTheAvatar) {
    // At 150 x 72 with a circle of size 0.2 the face is 30 x 30 at the avatar's position.
    QImage image(150, 72, QImage::Format_ARGB32);
    image.fill(Qt::black);
    AvatarStyle avatar;
    avatar.shape = AvatarStyle::Shape::circle;
    avatar.size = 0.2;
    avatar.position = NormPoint{0.5, 0.25};
    {
        QPainter painter(&image);
        paintSceneSchematic(painter, QRectF(0, 0, 150, 72), SceneKind::pip, avatar);
    }
    // The screen block is a vertical fade: compare within a row.
    const QColor inside = image.pixelColor(75 + 15, 18 + 15);  // the face's centre
    EXPECT_GT(inside.blue() + inside.green(), image.pixelColor(10, 33).blue() + image.pixelColor(10, 33).green() + 40);
    // Outside the circle but inside its box, and just outside the box: the screen.
    EXPECT_TRUE(near(image.pixelColor(75 + 1, 18 + 1), image.pixelColor(10, 19), 4));
    EXPECT_TRUE(near(image.pixelColor(75 + 32, 18 + 15), image.pixelColor(10, 33), 4));
    EXPECT_TRUE(near(image.pixelColor(75 + 15, 18 + 32), image.pixelColor(10, 50), 4));
}

}  // namespace
}  // namespace qev::test
