#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace qev {

// Turns SIGTERM, SIGINT and SIGHUP (logout, shutdown, Ctrl+C in a terminal) into an orderly
// quit of the event loop, so the application's teardown runs: a recording in progress is
// finished and settings are written, instead of the process dying with files half-written.
// The handler only writes a byte to a pipe; the quit happens on the main thread. One per
// process, made after the application object.
class QuitOnSignals : public QObject {
    Q_OBJECT
public:
    QuitOnSignals();
    ~QuitOnSignals() override;

signals:
    // A signal arrived (the event loop is told to quit right after).
    void received(int signal);

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace qev
