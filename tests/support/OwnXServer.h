// An X server of the test's own (Xvfb) with a screen of a chosen size and a window manager
// (openbox) that frames windows, for tests that need another screen than the shared one the
// test services start. Both die with the test process.
#pragma once

#include "TestSupport.h"

#include <QSize>
#include <QString>

#include <sys/types.h>

namespace qev::test {

class OwnXServer {
public:
    explicit OwnXServer(QSize screen);
    ~OwnXServer();
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    // ":N" once the server and its window manager run; empty when either did not start
    // (`failure` says why).
    const QString& display() const { return display_; }
    const QString& failure() const { return failure_; }

private:
    TempDir home_;
    pid_t server_ = -1, manager_ = -1;
    QString display_, failure_;
};

}  // namespace qev::test
