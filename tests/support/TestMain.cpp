// Test entry for engine tests: a QCoreApplication exists so that work posted to the main
// queue (onMain) runs whenever a test pumps events.
#include "support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qev::test::keepOutOfUserFolders();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
