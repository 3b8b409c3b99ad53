#include "QevVideoRecorderApp.h"

#include "settings/NetLog.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Qev Recorder");
    QApplication::setOrganizationName("Qev");
    qev::QevVideoRecorderApp::applyAppearance(app);

    int code = 0;
    {
        qev::QevVideoRecorderApp recorder;
        recorder.showMainWindow();
        code = app.exec();
    }
    qev::NetLog::flush();
    return code;
}
