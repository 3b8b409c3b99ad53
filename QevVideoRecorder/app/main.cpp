#include "platform/Paths.h"
#include "settings/NetLog.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Qev Recorder");
    QApplication::setOrganizationName("Qev");

    QMainWindow window;
    window.setWindowTitle("Qev Recorder");
    auto* placeholder = new QLabel("Qev Recorder");
    placeholder->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(placeholder);
    window.resize(1280, 760);
    window.show();

    int code = app.exec();
    qev::NetLog::flush();
    return code;
}
