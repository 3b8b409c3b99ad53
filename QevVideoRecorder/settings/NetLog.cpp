#include "NetLog.h"

#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/WallClockText.h"

#include <fcntl.h>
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

void append(const std::string& text) {
    std::string line = isoNow();
    line += " [";
    line += std::to_string(::getpid());
    line += "] ";
    line += text;
    line += '\n';
    std::filesystem::path file = location();
    if (file.empty()) return;
    // Created on first use and appended to afterwards, so an existing log is never replaced;
    // O_APPEND keeps lines from two running instances whole.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the line is lost; logging never fails visibly
    writeAll(fd, line);
    ::close(fd);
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
    flush();
    std::lock_guard lock(locationMutex);
    cachedLocation.reset();
}

}  // namespace qev::NetLog
