/*
 * Routes SIGTERM, SIGINT and SIGHUP through a non-blocking pipe: the handler writes the signal
 * number as one byte, and a socket notifier on the read end wakes the main thread, which emits
 * received() for each byte and then quits the event loop. The destructor puts back the default
 * handlers before it closes the pipe.
 */
#include "QuitOnSignals.h"

#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qev {

namespace {

int pipeFds[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int number) {
    // write() may change errno, so it is put back for the code the signal interrupted.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // Async-signal-safe; a full pipe means a quit is already on its way.
    [[maybe_unused]] ssize_t ignored = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals() {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        SystemLog::write("QuitOnSignals: no pipe; signals end the process as before");
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // The read end is non-blocking, so this drains every pending byte and stops when the pipe
        // is empty. Three signals before the notifier fires give three received() and then one
        // quit().
        while (::read(pipeFds[0], &byte, 1) == 1) {
            SystemLog::write("signal " + std::to_string(int(byte)) + ": quitting");
            emit received(int(byte));
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals) sigaction(number, &action, nullptr);
}

QuitOnSignals::~QuitOnSignals() {
    // Without a notifier the pipe failed and no handlers were installed, so there is nothing to
    // undo.
    if (!notifier_) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Defaults come back before the descriptors close, so a late signal never writes into a closed
    // or reused descriptor.
    for (int number : kSignals) sigaction(number, &action, nullptr);
    notifier_.reset();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

}  // namespace qev
