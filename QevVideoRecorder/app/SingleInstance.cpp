#include "SingleInstance.h"

#include "platform/Paths.h"
#include "settings/NetLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qev {

FileLock::FileLock(const QString& path) {
    // Close-on-exec: a relaunch's new process must not inherit the lock it is about to wait for.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        failed_ = true;
        return;
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        failed_ = errno != EWOULDBLOCK;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), failed_(other.failed_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        failed_ = other.failed_;
        other.fd_ = -1;
    }
    return *this;
}

void FileLock::release() {
    // Closing the last descriptor of the open file drops the lock. The file itself stays: removing
    // it would let a later start lock a new file while a slower one still holds the old.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

QString SingleInstance::defaultName() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Without a usable runtime folder the shared temporary folder serves, one name per user.
    if (folder.isEmpty())
        return QDir(QDir::tempPath()).filePath(QStringLiteral("qev-recorder-%1.sock").arg(::getuid()));
    return QDir(folder).filePath(QStringLiteral("qev-recorder.sock"));
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    // Qt removes the socket's file when the server closes; only then may another process,
    // which needs the lock to listen, put its own there.
    delete server_;
    server_ = nullptr;
    lock_.release();
}

SingleInstance::Start SingleInstance::claim(const QString& message) {
    bool toldWaiting = false;
    for (;;) {
        if (listen()) return Start::owner;
        if (handOff(message)) return Start::handedOff;
        if (!toldWaiting) {
            NetLog::write("single instance: the running studio is quitting; waiting for it to end");
            toldWaiting = true;
        }
        QThread::msleep(kRetryMs);
    }
}

bool SingleInstance::handOff(const QString& message) const {
    QLocalSocket socket;
    socket.connectToServer(name_);
    // A local socket connects at once or not at all; the wait only covers Qt's own steps.
    if (!socket.waitForConnected(1000)) return false;
    // One line; the running studio answers with one byte once it has the whole message: "1"
    // taken, "0" quitting.
    QByteArray bytes = message.toUtf8().left(kMaxMessageBytes);
    bytes.replace('\n', ' ');
    bytes.append('\n');
    socket.write(bytes);
    // No time limit while the other end is there: a studio busy for a while still answers, and
    // one that ends closes the connection.
    while (socket.bytesAvailable() < 1) {
        if (socket.state() != QLocalSocket::ConnectedState) return false;
        socket.waitForReadyRead(500);
    }
    char answer = 0;
    socket.getChar(&answer);
    return answer == '1';
}

bool SingleInstance::listen() {
    if (!owns_) {
        lock_ = FileLock(lockPath());
        if (!lock_.held() && !lock_.failed()) return false;
        if (lock_.failed()) NetLog::write("single instance: the lock file cannot be made; running without one");
        owns_ = true;
    }
    if (server_) return true;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock, any file at the path is a leftover of a studio that ended.
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) {
        NetLog::write("single instance: cannot listen: " + server_->errorString().toStdString());
        return true;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::stopAnswering() { answering_ = false; }

void SingleInstance::resumeAnswering() { answering_ = true; }

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!answering_) {
            // Told at once, before its message: the start waits for this process to end.
            socket->write("0");
            socket->flush();
            socket->disconnectFromServer();
            emit turnedAway();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { read(socket); });
        // What arrived with the connection is read now; readyRead only tells of more.
        if (socket->bytesAvailable() > 0) read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket) {
    if (socket->state() != QLocalSocket::ConnectedState) return;
    if (!answering_) {
        socket->write("0");
        socket->flush();
        socket->disconnectFromServer();
        emit turnedAway();
        return;
    }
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
}

std::function<bool()> plainRelaunch(SingleInstance& instance, QString program, DetachedStart start) {
    if (!start) start = [](const QString& p, const QStringList& a) { return QProcess::startDetached(p, a); };
    return [&instance, program = std::move(program), start = std::move(start)] {
        // Before the new process exists: it must find this one quitting, not hand itself over.
        instance.stopAnswering();
        if (start(program, {})) return true;
        instance.resumeAnswering();
        return false;
    };
}

bool CallInstance::wanted(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments)
        if (argument == "--host" || argument == "--join" || argument == "--name" || argument == "--port") return true;
    return false;
}

QString CallInstance::defaultRuntimeFolder() { return QFileInfo(SingleInstance::defaultName()).absolutePath(); }

std::optional<CallInstance> CallInstance::begin(const QString& runtimeFolder) {
    const std::filesystem::path studioSettings = Paths::userDefaultsFile();
    const std::filesystem::path studioRecordings = Paths::recordingsRoot();
    for (int slot = 1; slot <= 64; ++slot) {
        FileLock lock(QDir(runtimeFolder).filePath(QStringLiteral("qev-recorder-call-%1.lock").arg(slot)));
        if (lock.failed()) return std::nullopt;
        if (!lock.held()) continue;
        CallInstance instance;
        instance.slot_ = slot;
        instance.lock_ = std::move(lock);
        const std::string name = "call-" + std::to_string(slot);
        instance.settingsFile_ = studioSettings.parent_path() / name / studioSettings.filename();
        instance.recordingsRoot_ = studioRecordings.parent_path() / (studioRecordings.filename().string() + " " + name);
        // The first time it starts from the studio's settings (devices, scenes, name), then
        // keeps its own.
        std::error_code ec;
        if (!std::filesystem::exists(instance.settingsFile_, ec) && std::filesystem::exists(studioSettings, ec)) {
            std::filesystem::create_directories(instance.settingsFile_.parent_path(), ec);
            std::filesystem::copy_file(studioSettings, instance.settingsFile_, ec);
        }
        Paths::setUserDefaultsFile(instance.settingsFile_);
        Paths::setRecordingsRoot(instance.recordingsRoot_);
        return instance;
    }
    return std::nullopt;
}

}  // namespace qev
