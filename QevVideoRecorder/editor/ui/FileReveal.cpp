#include "FileReveal.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QString>
#include <QStringList>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace qev {

namespace {

// A folder copied from another system may be named in another encoding (Latin-1 bytes, say),
// which is no valid text: its path goes everywhere as its own bytes, never through a QString,
// whose conversion would replace those bytes and name a folder that does not exist.

// xdg-open with the folder as its single argument (an argument list, never a shell).
void openFolder(const std::filesystem::path& folder) {
    std::string program = "xdg-open";
    std::string argument = folder.native();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    // Reaped on its own, so that no finished opener is left behind; a file manager that it runs
    // in its place may stay open as long as the user likes.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

// A file URI of the path's bytes: every byte but the unreserved ones and '/' is percent-encoded,
// so the URI is plain ASCII and names exactly the file on disk.
QString fileUri(const std::filesystem::path& file) {
    const std::string& bytes = file.native();
    return QStringLiteral("file://") +
           QString::fromLatin1(QByteArray(bytes.data(), qsizetype(bytes.size())).toPercentEncoding("/"));
}

}  // namespace

void revealInFileManager(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{fileUri(file)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, folder] {
        if (watcher->isError()) openFolder(folder);
        watcher->deleteLater();
    });
}

}  // namespace qev
