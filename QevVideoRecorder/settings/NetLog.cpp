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

std::mutex locationMutex;
std::optional<std::filesystem::path> cachedLocation;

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

// The open log file, touched only on the log's queue. It stays open for the process: a line
// written when the process has no descriptor left (the very moment worth logging) must still
// reach the file.
int logFd = -1;
std::filesystem::path logFdPath;

void closeLogFile() {
    if (logFd >= 0) ::close(logFd);
    logFd = -1;
    logFdPath.clear();
}

// The descriptor to append to, opened again when the file was deleted or moved away under us
// (a user clearing the log gets a fresh one with the next line).
int logFile(const std::filesystem::path& file) {
    if (logFd >= 0) {
        struct stat st {};
        if (logFdPath != file || ::fstat(logFd, &st) != 0 || st.st_nlink == 0) closeLogFile();
    }
    if (logFd < 0) {
        // Created on first use and appended to afterwards, so an existing log is never
        // replaced; O_APPEND keeps lines from two running instances whole.
        logFd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd >= 0) logFdPath = file;
    }
    return logFd;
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
    std::lock_guard lock(locationMutex);
    if (!cachedLocation) {
        std::filesystem::path folder = Paths::applicationSupport();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        cachedLocation = folder.empty() ? std::filesystem::path() : folder / "net.log";
    }
    return *cachedLocation;
}

void write(std::string text) {
    queue().async([text = std::move(text)] { append(text); });
}

void flush() {
    queue().sync([] {});
}

void resetLocationForTesting() {
    queue().sync([] { closeLogFile(); });
    std::lock_guard lock(locationMutex);
    cachedLocation.reset();
}

}  // namespace qev::NetLog
