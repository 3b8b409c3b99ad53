#include "FileReveal.h"

#include "platform/FolderOpener.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QString>
#include <QStringList>

#include <string>

namespace qev {

namespace {

// A folder copied from another system may be named in another encoding (Latin-1 bytes, say),
// which is no valid text: its path goes everywhere as its own bytes, never through a QString,
// whose conversion would replace those bytes and name a folder that does not exist.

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
        openFolderWithXdgOpen(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{fileUri(file)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, folder] {
        if (watcher->isError()) openFolderWithXdgOpen(folder);
        watcher->deleteLater();
    });
}

}  // namespace qev
