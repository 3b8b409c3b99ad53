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
        qev::StartupActions::Options startup;
        const QStringList arguments = QCoreApplication::arguments();
        for (qsizetype i = 1; i < arguments.size(); ++i) startup.arguments.push_back(arguments[i].toStdString());
        qev::QevVideoRecorderApp recorder({}, std::move(startup));
        recorder.showMainWindow();
        code = app.exec();
    }
    qev::NetLog::flush();
    return code;
}
