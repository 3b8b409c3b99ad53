// Test entry for widget tests: a QApplication (the offscreen platform unless the test's
// environment says otherwise), so widgets can be built, shown, grabbed and sent keys.
#include "support/TestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qev::test::keepOutOfUserFolders();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
