/*
 * Queues tasks onto the application object's thread and reports whether the caller is running on
 * that thread.
 */
#include "MainQueue.h"

#include "SystemLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace qev {

void onMain(std::function<void()> fn) {
    if (!fn) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        SystemLog::write("onMain: no application object; task dropped");
        return;
    }
    // With a queued connection the functor runs later on app's thread, even when onMain is called
    // from that thread.
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace qev
