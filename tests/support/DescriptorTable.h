#pragma once

// The process's descriptor table, for tests of what code does when it runs out of descriptors.

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace qev::test {

// The entries of a folder of /proc/self: "fd" for open descriptors, "task" for threads.
inline size_t entriesOfProc(const char* folder) {
    size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(std::filesystem::path("/proc/self") / folder, ec);
         it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

inline size_t openDescriptors() { return entriesOfProc("fd"); }
inline size_t threadCount() { return entriesOfProc("task"); }

// Fills the process's descriptor table for as long as it lives, leaving `spare` descriptors
// free: one spare lets a socket be accepted with nothing left to serve it with.
class FullDescriptorTable {
public:
    explicit FullDescriptorTable(size_t spare = 0) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, rlim_t(openDescriptors() + 64));
        ::setrlimit(RLIMIT_NOFILE, &lower);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
        for (size_t i = 0; i < spare && !fillers_.empty(); ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~FullDescriptorTable() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;
    bool full() const { return !fillers_.empty(); }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

}  // namespace qev::test
