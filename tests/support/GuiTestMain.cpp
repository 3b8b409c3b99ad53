// Test entry for tests that draw text (name plates, tile labels, titles): fonts need a
// QGuiApplication (offscreen platform); work posted to the main queue runs while tests pump.
#include "support/TestSupport.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qev::test::keepOutOfUserFolders();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
