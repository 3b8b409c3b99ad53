#include "LibraryLog.h"
#include "QevVideoRecorderApp.h"
#include "QuitOnSignals.h"
#include "SingleInstance.h"

#include "settings/NetLog.h"

#include <QApplication>

#include <optional>

int main(int argc, char** argv) {
    qev::LibraryLog::install();
    // Read before Qt sees the command line: Qt takes some arguments for itself ("--name" among
    // them, the X11 resource name) and removes them from what it reports.
    qev::StartupActions::Options startup;
    for (int i = 1; i < argc; ++i) startup.arguments.emplace_back(argv[i]);
    // A transcription debug run needs neither windows nor the studio (nor a display), and must
    // not be handed over to a studio already running: it runs here and ends the process.
    if (auto transcribe = qev::TranscribeFlags::parse(startup.arguments)) {
        const int status = qev::runTranscriptionDebug(*transcribe);
        qev::NetLog::flush();
        return status;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("Qev Recorder");
    QApplication::setOrganizationName("Qev");
    qev::QevVideoRecorderApp::applyAppearance(app);
    if (!qev::QevVideoRecorderApp::loadQtTranslations(app, QLocale::system()))
        qev::NetLog::write("Qt's own texts stay in English: no Qt translation found (qt6-translations-l10n)");

    // A link opened in a browser arrives as a bare argument (the desktop entry's %u). It is only
    // text here: the running studio asks before joining.
    const QString link = QString::fromStdString(qev::bareLink(startup.arguments).value_or(std::string()));
    // A start with call flags is an instance of its own (two instances of one user can hold a
    // call on one machine): it neither hands over nor takes the single-instance lock.
    qev::SingleInstance instance;
    std::optional<qev::CallInstance> callInstance;
    const bool ownInstance = qev::CallInstance::wanted(startup.arguments);
    if (ownInstance) {
        callInstance = qev::CallInstance::begin();
        if (!callInstance) qev::NetLog::write("call instance: no slot of its own; sharing the studio's files");
    } else if (instance.claim(link) == qev::SingleInstance::Start::handedOff) {
        qev::NetLog::flush();
        return 0;
    }
    // Outlives the recorder, so a second signal while a recording is being finished can't cut
    // that short.
    qev::QuitOnSignals quitOnSignals;

    int code = 0;
    {
        qev::Studio::Options studio;
        studio.directReach = qev::HostSession::DirectReach::fromEnvironment();
        if (!ownInstance)
            studio.launchNewInstance = qev::plainRelaunch(instance, QCoreApplication::applicationFilePath());
        qev::QevVideoRecorderApp recorder(std::move(studio), std::move(startup));
        recorder.followSignals(quitOnSignals);
        recorder.showMainWindow();
        if (!ownInstance) recorder.answerLaterStarts(instance);
        // A bare link came from outside and is asked about like a handed-over one ("--join" is
        // the command line's own request: the startup actions act on it).
        if (!link.isEmpty()) recorder.openFromOutside(link);
        code = app.exec();
    }
    qev::NetLog::flush();
    return code;
}
