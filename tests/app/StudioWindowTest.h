#pragma once

#include "AppTestSupport.h"
#include "QevVideoRecorderApp.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <memory>

namespace qev::test {

// The main window around a real studio, shown at 1600 x 900 once the studio has its camera
// and microphone answers.
class StudioWindowTest : public ::testing::Test {
protected:
    // `activate` also gives the window the keyboard focus.
    void openWindow(Studio::Options options, bool activate = false) {
        QevVideoRecorderApp::applyAppearance(*qApp);
        app = std::make_unique<QevVideoRecorderApp>(std::move(options));
        window = app->showMainWindow();
        window->resize(1600, 900);
        if (activate) window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(waitUntil([&] { return studio().permissionState() == Studio::PermissionState::granted; }));
    }
    Studio& studio() { return app->studio(); }
    StageView* stage() { return app->contentView()->stage(); }

    NoAnimations still;
    IsolatedPaths paths;
    std::unique_ptr<QevVideoRecorderApp> app;
    QWidget* window = nullptr;
};

}  // namespace qev::test
