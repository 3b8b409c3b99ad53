#include "NetLog.h"

#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/WallClockText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <optional>

namespace qev::NetLog {

namespace {

std::once_flag queueOnce;
SerialQueue* logQueue = nullptr;

// The log's state outlives every static destructor, as its queue does: a line written while the
// process exits (a connection's last words, say) reads it on the log's thread.
struct State {
    std::mutex locationMutex;
    std::optional<std::filesystem::path> cachedLocation;  // under locationMutex
    // The open log file, touched only on the log's queue. It stays open for the process: a line
    // written when the process has no descriptor left (the very moment worth logging) must
    // still reach the file.
    int fd = -1;
    std::filesystem::path fdPath;
};

State& state() {
    static State* const s = new State;
    return *s;
}

SerialQueue& queue() {
    // Lives for the whole process: lines queued during shutdown must still find it.
    std::call_once(queueOnce, [] { logQueue = new SerialQueue("qev.netlog"); });
    return *logQueue;
}

std::string isoNow() { return wallClockText("%Y-%m-%dT%H:%M:%SZ", WallClockZone::utc); }

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// The log tells what the user's calls did and with whom: it and its folder are the user's alone,
// as the call's stores are. Made so, and narrowed through the descriptor held when an earlier
// program or another tool left them open to others. Only what the user owns is touched.
void keepPrivate(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0) ::fchmod(fd, st.st_mode & 07700);
}

// Makes `folder` (its parents as the system makes folders, itself owner-only) when missing.
void makePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    ::mkdir(folder.c_str(), 0700);
    // Not through a link: what a link leads to is not this folder to narrow.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    keepPrivate(fd);
    ::close(fd);
}

void closeLogFile() {
    State& st = state();
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    st.fdPath.clear();
}

// The descriptor to append to, opened again when the file at the path is no longer the one we
// hold: deleted, or moved away (a rotation's `mv net.log net.log.1`; the moved file still has
// its link, so only the path's device and inode tell). A user clearing the log gets a fresh one
// with the next line.
int logFile(const std::filesystem::path& file) {
    State& s = state();
    if (s.fd >= 0 && s.fdPath == file) {
        struct stat held {
        }, atPath{};
        const bool same = ::fstat(s.fd, &held) == 0 && ::stat(file.c_str(), &atPath) == 0 &&
                          held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino;
        if (same) return s.fd;
    }
    // Created on first use and appended to afterwards, so an existing log is never replaced;
    // O_APPEND keeps lines from two running instances whole.
    const int fresh = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fresh < 0) {
        // No descriptor left or no folder: the file we hold (if any) still takes the line.
        return s.fdPath == file ? s.fd : -1;
    }
    keepPrivate(fresh);
    closeLogFile();
    s.fd = fresh;
    s.fdPath = file;
    return s.fd;
}

void append(const std::string& text) {
    std::string line = isoNow();
    line += " [";
    line += std::to_string(::getpid());
    line += "] ";
    line += text;
    line += '\n';
    std::filesystem::path file = location();
    if (file.empty()) return;
    const int fd = logFile(file);
    if (fd < 0) return;  // the line is lost; logging never fails visibly
    writeAll(fd, line);
}

}  // namespace

std::filesystem::path location() {
    State& s = state();
    std::lock_guard lock(s.locationMutex);
    if (!s.cachedLocation) {
        std::filesystem::path folder = Paths::applicationSupport();
        if (!folder.empty()) makePrivateFolder(folder);
        s.cachedLocation = folder.empty() ? std::filesystem::path() : folder / "net.log";
    }
    return *s.cachedLocation;
}

void write(std::string text) {
    queue().async([text = std::move(text)] { append(text); });
}

void flush() {
    queue().sync([] {});
}

void resetLocationForTesting() {
    queue().sync([] { closeLogFile(); });
    std::lock_guard lock(state().locationMutex);
    state().cachedLocation.reset();
}

}  // namespace qev::NetLog
