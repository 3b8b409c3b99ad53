// Test entry for widget tests on an X server of their own whose screen has the size that
// QEV_TEST_SCREEN gives ("1366x768"), with a window manager, so that windows get real frames.
#include "OwnXServer.h"
#include "support/TestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    qev::test::keepOutOfUserFolders();
    const QByteArray wanted = qgetenv("QEV_TEST_SCREEN");
    const QList<QByteArray> sides = wanted.split('x');
    const QSize screen = sides.size() == 2 ? QSize(sides[0].toInt(), sides[1].toInt()) : QSize();
    if (screen.isEmpty()) {
        std::fprintf(stderr, "QEV_TEST_SCREEN must read WIDTHxHEIGHT, not \"%s\"\n", wanted.constData());
        return 2;
    }
    qev::test::OwnXServer server(screen);
    if (server.display().isEmpty()) {
        std::fprintf(stderr, "no X server of our own: %s\n", qPrintable(server.failure()));
        return 1;
    }
    qputenv("DISPLAY", server.display().toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
