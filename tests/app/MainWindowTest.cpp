#include "AppTestSupport.h"

#include "ContentView.h"
#include "QevVideoRecorderApp.h"

#include "support/TestSupport.h"
#include "ui/kit/WindowPlacement.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace qev;
using namespace qev::test;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        QevVideoRecorderApp::applyAppearance(*qApp);
        window = app.showMainWindow();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    NoAnimations still;
    IsolatedPaths paths;
    // The studio runs on the synthetic camera; without the microphone it stays off the
    // sound server.
    QevVideoRecorderApp app{syntheticStudio(true, false)};
    QWidget* window = nullptr;
};

}  // namespace

TEST_F(MainWindowTest, ThreeColumnsWithTheirMinimumSizes) {
    ContentView* content = app.contentView();
    EXPECT_EQ(content->minimumSize(), QSize(1180, 720));
    // The window holds the content below its menu bar.
    ASSERT_NE(app.menuBar(), nullptr);
    EXPECT_EQ(window->minimumSizeHint().expandedTo(window->minimumSize()),
              QSize(1180, 720 + app.menuBar()->sizeHint().height()));

    // At the smallest size the side panels keep 300 px and the stage gets the rest (578 px).
    window->resize(1180, 720);
    QCoreApplication::processEvents();
    content->layout()->activate();
    EXPECT_EQ(content->sourcesPanel()->width(), 300);
    EXPECT_EQ(content->scenesPanel()->width(), 300);
    EXPECT_EQ(content->stage()->width(), 578);
    EXPECT_EQ(content->sourcesPanel()->x(), 0);
    EXPECT_EQ(content->stage()->x(), 301);
    EXPECT_EQ(content->scenesPanel()->x(), 880);
    // Asking for less changes nothing.
    window->resize(900, 500);
    QCoreApplication::processEvents();
    EXPECT_GE(window->width(), 1180);
    EXPECT_GE(window->height(), 720);

    // Wider: only the stage grows.
    window->resize(1600, 900);
    QCoreApplication::processEvents();
    content->layout()->activate();
    EXPECT_EQ(content->sourcesPanel()->width(), 300);
    EXPECT_EQ(content->scenesPanel()->width(), 300);
    EXPECT_EQ(content->stage()->width(), 998);

    // The window background and the dividers.
    const QImage image = grabImage(*window);
    // The sources panel's own margin: its controls cover the middle of the column.
    EXPECT_TRUE(near(image.pixelColor(5, 400), Theme::panel(), 2));
    EXPECT_TRUE(near(image.pixelColor(300, 400), composite(Theme::border(), Theme::bg()), 2));
    EXPECT_TRUE(near(image.pixelColor(320, 30), Theme::bg(), 2));
}

TEST_F(MainWindowTest, ErrorBannerShowsAndDismisses) {
    StageView* stage = app.contentView()->stage();
    QSignalSpy dismissed(stage, &StageView::errorDismissed);
    EXPECT_FALSE(stage->errorBanner()->isVisible());
    const QString longText = QString("Ошибка при сохранении: ") + QString("очень длинная причина ").repeated(30);
    stage->setErrorMessage(longText);
    EXPECT_TRUE(stage->errorBanner()->isVisible());
    auto* label = stage->errorBanner()->label();
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(waitUntil([&] { return label->width() > 100; }));
    EXPECT_EQ(stage->errorBanner()->height(), 40);
    const QStringList lines = label->linesForWidth(label->width());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    // Outside text is drawn as it is: markup stays visible text.
    stage->setErrorMessage("<b>нет</b> & <i>да</i>");
    EXPECT_EQ(label->linesForWidth(2000).join(""), QString("<b>нет</b> & <i>да</i>"));

    stage->errorBanner()->dismissButton()->click();
    EXPECT_FALSE(stage->errorBanner()->isVisible());
    EXPECT_EQ(dismissed.count(), 1);
}

TEST_F(MainWindowTest, EditorWindowOpensOnceByShortcut) {
    EXPECT_EQ(app.editorWindow(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_E, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return app.editorWindow() && app.editorWindow()->isVisible(); }));
    QWidget* editor = app.editorWindow();
    EXPECT_EQ(editor->windowTitle(), QString("Монтаж"));
    EXPECT_EQ(editor->objectName(), QString("editor"));
    // At its default size where its screen's free area has room, smaller down to its minimum
    // where it has not, inside that area with its frame as far as the area allows.
    const QRect area = editor->screen()->availableGeometry();
    const QSize minimum = editor->minimumSize().expandedTo(editor->minimumSizeHint());
    EXPECT_EQ(minimum, QSize(1200, 720));
    const QRect client = editor->geometry(), framed = editor->frameGeometry();
    const QMargins frame(client.left() - framed.left(), client.top() - framed.top(), framed.right() - client.right(),
                         framed.bottom() - client.bottom());
    EXPECT_EQ(client, fittedWithin({1200, 780}, minimum, frame, area));
    if (area.width() >= 1200 && area.height() >= 780) {
        EXPECT_TRUE(area.contains(editor->geometry()));
    }
    // Again: the same window comes forward.
    EXPECT_EQ(app.openWindow("editor"), editor);
    editor->close();
    EXPECT_EQ(app.openWindow("editor"), editor);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(app.openWindow("nothing"), nullptr);
}

TEST(StageStatesScreenshot, PlaceholderAndHints) {
    NoAnimations still;
    const char* dir = std::getenv("QEV_TEST_ARTEFACTS");
    if (!dir) GTEST_SKIP() << "QEV_TEST_ARTEFACTS not set; no screenshot written";
    Sheet row(Theme::bg());
    auto* layout = new QHBoxLayout(&row);
    auto* denied = new StageView(DisplayLayer::create());
    denied->previewArea()->card()->setPermissionState(PermissionState::denied);
    denied->setErrorMessage(
        "Не удалось создать папку записи: диск заполнен, освободите место и попробуйте снова, "
        "иначе запись не начнётся");
    auto* hint = new StageView(DisplayLayer::create());
    hint->previewArea()->card()->setScreenHint(true, true);
    hint->toolbar()->setCallRole(CallState::Role::guest);
    hint->toolbar()->setPrompterVisible(true);
    layout->addWidget(denied);
    layout->addWidget(hint);
    row.resize(1700, 700);
    ASSERT_NO_FATAL_FAILURE(saveScreenshot(row, dir, "stage-states.png"));
    // The call popover (empty until the call panel fills it), its arrow on the button.
    hint->toolbar()->setBroadcastShown(true);
    pumpEvents(std::chrono::milliseconds(50));
    ASSERT_TRUE(grabImage(*hint->toolbar()->broadcastPopover()).save(QDir(dir).filePath("call-popover.png")));
    hint->toolbar()->setBroadcastShown(false);
}

// Qt's own dialogs speak Russian: the system's Qt translations are loaded for the locale, and
// for Russian when the locale has none (the rest of the program is Russian either way).
TEST(QtTranslations, TheToolkitsOwnButtonsAreInRussian) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(QevVideoRecorderApp::loadQtTranslations(*app, QLocale(QLocale::C)));
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Open);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), "Отмена");
    EXPECT_EQ(box.button(QDialogButtonBox::Open)->text(), "Открыть");
    QMessageBox question(QMessageBox::Question, "?", "?", QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(question.button(QMessageBox::No)->text(), "&Нет");
}
