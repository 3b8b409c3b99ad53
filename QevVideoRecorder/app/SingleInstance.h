#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace qev {

// A lock on a file the kernel lets go of when the process ends: the one way here to tell
// whether another process still holds something, never mistaken by a leftover file.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(const QString& path);  // tries once, does not wait
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // The file could not be opened or made (as opposed to: another process holds it).
    bool failed() const { return failed_; }
    void release();

private:
    int fd_ = -1;
    bool failed_ = false;
};

// One studio per user: a second start hands what it was started with (an invitation link, or
// nothing) to the running one over a local socket and ends, so two studios never share the
// camera, the settings and the recordings folder. The socket lives in the user's runtime
// folder and only its owner may connect. What arrives is only text: the receiver decides.
//
// Who owns the socket is decided by a lock on a file beside it (flock), taken before listening
// and held as long as this object lives, which in the program is the process's life: the
// kernel drops it when the process ends, however it ends. Only the holder ever listens on or
// removes the socket, so two starts at once, a studio too busy to answer, or one that takes
// long to quit never end with two studios or with one nobody can reach.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Longer messages are cut off: a link is short, and the receiver reads no more.
    static constexpr int kMaxMessageBytes = 4096;
    // How long a start waits before asking again while the studio that owns the lock is
    // quitting or not listening yet.
    static constexpr int kRetryMs = 100;

    // The socket's path in the user's runtime folder (XDG_RUNTIME_DIR).
    static QString defaultName();

    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    // Closes the socket first, then lets go of the lock, so a start that takes over next
    // never has its socket removed by this one.
    ~SingleInstance() override;

    enum class Start {
        owner,      // this process is the studio: the lock is held and later starts reach it
        handedOff,  // the running studio took the message; this process ends
    };
    // A start: becomes the studio, or hands `message` to the one that runs. While another
    // process holds the lock but does not take the message (it is quitting, or has not begun
    // to listen), it waits and tries both again, for as long as that process lives.
    Start claim(const QString& message);

    // Gives `message` to the running studio. True when one took it; false when none answers
    // or the one that answers is quitting. Once connected it waits for the answer as long as
    // the other end stays, so a studio whose main thread is busy still gets the message (and
    // never twice).
    bool handOff(const QString& message) const;

    // Takes the lock without waiting and, holding it, listens (a socket left behind by a
    // studio that crashed is replaced). False when another process holds the lock. When the
    // lock file cannot be made at all this process runs without one and says so in the log.
    bool listen();
    bool owns() const { return owns_; }
    QString lockPath() const { return name_ + QStringLiteral(".lock"); }

    // The application has begun to quit: later starts are told so and wait until this
    // process has ended, then one of them becomes the studio. Nothing more is received.
    void stopAnswering();
    // The quit did not happen after all (a relaunch whose new instance did not start).
    void resumeAnswering();
    bool answering() const { return answering_; }

signals:
    // Main thread: a later start handed this over (empty: started without a link).
    void received(const QString& message);
    // Main thread: a later start was told this studio is quitting.
    void turnedAway();

private:
    void accept();
    void read(QLocalSocket* socket);

    QString name_;
    QLocalServer* server_ = nullptr;
    FileLock lock_;
    bool owns_ = false;
    bool answering_ = true;
};

// The relaunch of the one studio: this process stops answering later starts, then starts the
// program anew without arguments (a relaunch neither hosts again nor asks about a link again);
// the new process waits for this one to end and becomes the studio. When it could not be
// started, this process answers again. `start` stands for starting a detached process.
using DetachedStart = std::function<bool(const QString& program, const QStringList& arguments)>;
std::function<bool()> plainRelaunch(SingleInstance& instance, QString program, DetachedStart start = {});

// A start with call flags ("--host", "--join", "--name", "--port") runs as an instance of its
// own beside the studio, so two instances of one user can hold a call on one machine. It takes
// no part in the single instance. Where the two would collide it keeps apart: it takes the
// first free slot N (a lock in the runtime folder, dropped when it ends), keeps its settings in
// "call-N/defaults.ini" beside the studio's settings file (made from a copy of the studio's
// the first time) and its recordings in the folder "Qev Recorder call-N" beside the studio's
// recordings folder (a host and its guest name their recordings alike). The diagnostic log and
// "invite.txt" stay shared.
class CallInstance {
public:
    // Whether `arguments` (without the program path) hold a call flag.
    static bool wanted(const std::vector<std::string>& arguments);
    // Takes a slot in `runtimeFolder` and points Paths at its own settings and recordings. None
    // when no slot could be locked (the runtime folder cannot be written).
    static std::optional<CallInstance> begin(const QString& runtimeFolder = defaultRuntimeFolder());
    static QString defaultRuntimeFolder();

    int slot() const { return slot_; }
    const std::filesystem::path& settingsFile() const { return settingsFile_; }
    const std::filesystem::path& recordingsRoot() const { return recordingsRoot_; }

private:
    CallInstance() = default;
    int slot_ = 0;
    FileLock lock_;
    std::filesystem::path settingsFile_;
    std::filesystem::path recordingsRoot_;
};

}  // namespace qev
