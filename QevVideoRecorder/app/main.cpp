#include "QevVideoRecorderApp.h"
#include "QuitOnSignals.h"
#include "SingleInstance.h"

#include "settings/NetLog.h"

#include <QApplication>

int main(int argc, char** argv) {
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

    // A link opened in a browser arrives as a bare argument (the desktop entry's %u); "--join"
    // names one too. Either way it is only text here: the running studio asks before joining.
    QString link;
    bool bareLink = false;
    for (size_t i = 0; i < startup.arguments.size(); ++i) {
        const QString argument = QString::fromStdString(startup.arguments[i]);
        if (argument.startsWith(QLatin1String("qev:"), Qt::CaseInsensitive)) {
            link = argument;
            bareLink = true;
            break;
        }
        if (argument == QLatin1String("--join") && i + 1 < startup.arguments.size()) {
            link = QString::fromStdString(startup.arguments[i + 1]);
            break;
        }
    }
    qev::SingleInstance instance;
    if (instance.handOff(link)) return 0;
    instance.listen();
    // Outlives the recorder, so a second signal while a recording is being finished can't cut
    // that short.
    qev::QuitOnSignals quitOnSignals;

    int code = 0;
    {
        qev::Studio::Options studio;
        studio.directReach = qev::HostSession::DirectReach::fromEnvironment();
        qev::QevVideoRecorderApp recorder(std::move(studio), std::move(startup));
        recorder.showMainWindow();
        QObject::connect(&instance, &qev::SingleInstance::received, &app,
                         [&recorder](const QString& message) { recorder.openFromOutside(message); });
        // "--join" is the command line's own request (the startup actions act on it); a bare
        // link came from outside and is asked about like a handed-over one.
        if (bareLink) recorder.openFromOutside(link);
        code = app.exec();
    }
    qev::NetLog::flush();
    return code;
}
