#include "QevVideoRecorderApp.h"
#include "QuitOnSignals.h"

#include "settings/NetLog.h"

#include <QApplication>

int main(int argc, char** argv) {
    // Read before Qt sees the command line: Qt takes some arguments for itself ("--name" among
    // them, the X11 resource name) and removes them from what it reports.
    qev::StartupActions::Options startup;
    for (int i = 1; i < argc; ++i) startup.arguments.emplace_back(argv[i]);

    QApplication app(argc, argv);
    QApplication::setApplicationName("Qev Recorder");
    QApplication::setOrganizationName("Qev");
    qev::QevVideoRecorderApp::applyAppearance(app);
    // Outlives the recorder, so a second signal while a recording is being finished can't cut
    // that short.
    qev::QuitOnSignals quitOnSignals;

    int code = 0;
    {
        qev::QevVideoRecorderApp recorder({}, std::move(startup));
        recorder.showMainWindow();
        code = app.exec();
    }
    qev::NetLog::flush();
    return code;
}
