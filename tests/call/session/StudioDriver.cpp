// The studio program as qev-recorder builds it (its window, its call flags, its quit that
// finishes the recording and waits for the guests' files, its termination signals), with one
// addition for tests: lines on its standard input stand for what its user does in the window.
//
//   start            the record button while it does not record
//   stop             the record button while it records
//   leave            "Отключиться" (ends the call, as a host or as a guest)
//   join LINK        the call panel's join with a pasted link
//   ping             a host's link watch pings every link now ("driver: pinged" once they went)
//
// It notes in the diagnostic log what a test waits for: "driver: recording on|off" ("off" once
// the take's files are finished), "driver: start|stop not followed: WHY" for a press the studio
// would not act on (a start while the last take's files are still being finished, say), and
// "driver: began at MS ms" with the wall clock's milliseconds as a recording starts, "driver:
// role ROLE status STATUS" whenever the call's role or status change, and "driver:
// error TEXT" whenever the studio shows its user an error.
//
// With QEV_DRIVER_CAMERA=synthetic in its environment its camera is a synthetic one (a small
// moving test picture), so that a test machine without a camera records a camera track too.

#include "LibraryLog.h"
#include "QevVideoRecorderApp.h"
#include "QuitOnSignals.h"
#include "SingleInstance.h"

#include "call/session/HostSession.h"
#include "pipeline/capture/SyntheticCamera.h"
#include "settings/NetLog.h"

#include <QApplication>
#include <QDateTime>
#include <QSocketNotifier>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

void act(qev::Studio& studio, const std::string& line) {
    qev::NetLog::write("driver: " + (line.starts_with("join ") ? std::string("join") : line));
    // A press the studio would not act on is said so, with why: a test that pressed start while
    // the last take's files were still being finished reads that here, not a silence.
    if (line == "start") {
        if (!studio.isRecording())
            studio.startRecording();
        else
            qev::NetLog::write(std::string("driver: start not followed: ") +
                               (studio.recording() ? "it records" : "it still finishes the last take's files"));
    } else if (line == "stop") {
        if (!studio.isRecording())
            qev::NetLog::write("driver: stop not followed: it records nothing");
        else if (!studio.recording())
            qev::NetLog::write("driver: stop not followed: it already finishes the take's files");
        else
            studio.stopRecording(qev::Studio::FolderCompletion{});
    } else if (line == "ping") {
        // A host's links are pinged now, as its link watch does every few seconds: a test that
        // holds a link around a ping knows it went before whatever it does next.
        if (auto host = std::dynamic_pointer_cast<qev::HostSession>(studio.call().session())) {
            host->pingLinksNow();
            qev::NetLog::write("driver: pinged");
        } else {
            qev::NetLog::write("driver: ping not followed: it hosts no call");
        }
    } else if (line == "leave") {
        studio.endCall();
    } else if (line.starts_with("join ")) {
        studio.join(std::string_view(line).substr(5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    qev::LibraryLog::install();
    qev::StartupActions::Options startup;
    for (int i = 1; i < argc; ++i) startup.arguments.emplace_back(argv[i]);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Qev Recorder");
    QApplication::setOrganizationName("Qev");
    qev::QevVideoRecorderApp::applyAppearance(app);
    // Started with call flags, as the tests start it: an instance of its own.
    std::optional<qev::CallInstance> callInstance = qev::CallInstance::begin();
    if (!callInstance) qev::NetLog::write("call instance: no slot of its own; sharing the studio's files");
    qev::QuitOnSignals quitOnSignals;

    int code = 0;
    {
        qev::Studio::Options options;
        options.directReach = qev::HostSession::DirectReach::fromEnvironment();
        if (const char* camera = std::getenv("QEV_DRIVER_CAMERA"); camera && std::string(camera) == "synthetic") {
            // Small, so that several programs on one test machine encode it with time to spare.
            auto cameras = std::make_shared<qev::SyntheticCamera>();
            cameras->setDevices({qev::SyntheticCamera::makeDevice("Synthetic Camera", {{320, 180}})});
            options.cameras = std::move(cameras);
        }
        qev::QevVideoRecorderApp recorder(std::move(options), std::move(startup));
        recorder.followSignals(quitOnSignals);
        recorder.showMainWindow();
        qev::Studio& studio = recorder.studio();
        QObject::connect(&studio, &qev::Studio::isRecordingChanged, &app, [&studio] {
            qev::NetLog::write(std::string("driver: recording ") + (studio.isRecording() ? "on" : "off"));
            // The log's seconds are whole: where a test compares two programs' starts closer than
            // that, it reads this.
            if (studio.isRecording())
                qev::NetLog::write("driver: began at " + std::to_string(QDateTime::currentMSecsSinceEpoch()) + " ms");
        });
        QObject::connect(&studio, &qev::Studio::errorMessageChanged, &app, [&studio] {
            if (studio.errorMessage()) qev::NetLog::write("driver: error " + *studio.errorMessage());
        });
        const auto callChanged = [&studio] {
            qev::NetLog::write(std::string("driver: role ") + qev::CallState::roleName(studio.call().role()) +
                               " status " + studio.call().status());
        };
        QObject::connect(&studio.call(), &qev::CallState::roleChanged, &app, callChanged);
        QObject::connect(&studio.call(), &qev::CallState::statusChanged, &app, callChanged);

        std::string pending;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // The test went (killed at its time limit, say): the program quits as its user would,
            // rather than staying behind.
            if (n <= 0) {
                input.setEnabled(false);
                QCoreApplication::quit();
                return;
            }
            pending.append(buffer, size_t(n));
            for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                act(studio, line);
            }
        });
        code = app.exec();
    }
    qev::NetLog::flush();
    return code;
}
