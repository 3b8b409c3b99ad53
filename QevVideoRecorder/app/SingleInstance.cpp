#include "SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <unistd.h>

namespace qev {

QString SingleInstance::defaultName() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Without a usable runtime folder the shared temporary folder serves, one name per user.
    if (folder.isEmpty())
        return QDir(QDir::tempPath()).filePath(QStringLiteral("qev-recorder-%1.sock").arg(::getuid()));
    return QDir(folder).filePath(QStringLiteral("qev-recorder.sock"));
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::handOff(const QString& message, int timeoutMs) const {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    // One line; the running studio answers with one byte once it has the whole message.
    QByteArray bytes = message.toUtf8().left(kMaxMessageBytes);
    bytes.replace('\n', ' ');
    bytes.append('\n');
    socket.write(bytes);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    return true;
}

bool SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // Nobody answered on it (the caller tried handOff first): a leftover of a crash.
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_)) return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
            if (!socket->canReadLine()) {
                // A sender that never ends its line is dropped once it sent more than a link.
                if (socket->bytesAvailable() > kMaxMessageBytes + 1) socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(kMaxMessageBytes + 2).trimmed();
            socket->write("1");
            socket->flush();
            socket->disconnectFromServer();
            emit received(QString::fromUtf8(line));
        });
    }
}

}  // namespace qev
