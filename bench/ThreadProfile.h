// Processor time of every thread of this process between samples, by thread name: how the
// benchmarks split their cost into stages.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qev::bench {

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// User and system time from a task's stat file, in clock ticks: for a thread its own, for a
// process (/proc/PID) all its threads', also those that ended.
inline double statSeconds(const std::string& folder) {
    const std::string stat = readText(folder + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Seconds a thread has run: the scheduler's nanosecond account when the kernel keeps it, else
// the tick-based user and system times.
inline double threadSeconds(const std::string& folder) {
    const std::string sched = readText(folder + "/schedstat");
    if (!sched.empty()) return double(std::strtoull(sched.c_str(), nullptr, 10)) / 1e9;
    return statSeconds(folder);
}

// A whole process's user and system time.
inline double processSeconds(pid_t pid) { return statSeconds("/proc/" + std::to_string(pid)); }

inline int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return int(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

// A thread's time is its last sample less its first; threads first seen after the first sample
// count from zero.
class ThreadProfile {
public:
    // Called with each thread the first time a sample sees it.
    std::function<void(int tid, const std::string& name)> onNewThread;

    void sample() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
            const std::string folder = entry.path().string();
            const int tid = std::atoi(entry.path().filename().c_str());
            std::string name = readText(folder + "/comm");
            while (!name.empty() && name.back() == '\n') name.pop_back();
            const double seconds = threadSeconds(folder);
            auto [it, fresh] = threads_.try_emplace(tid, Thread{name, baselineTaken_ ? 0.0 : seconds, seconds});
            if (fresh && onNewThread) onNewThread(tid, name);
            if (!fresh) {
                it->second.name = name;
                it->second.last = std::max(it->second.last, seconds);
            }
        }
        baselineTaken_ = true;
    }

    struct Row {
        std::string name;
        double seconds = 0;
        int threads = 0;
    };
    // Seconds per thread name, most first.
    std::vector<Row> byName() const {
        std::map<std::string, Row> rows;
        for (const auto& [tid, thread] : threads_) {
            Row& row = rows[thread.name];
            row.name = thread.name;
            row.seconds += thread.last - thread.first;
            row.threads += 1;
        }
        std::vector<Row> sorted;
        for (auto& [name, row] : rows) sorted.push_back(row);
        std::sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) { return a.seconds > b.seconds; });
        return sorted;
    }

private:
    struct Thread {
        std::string name;
        double first;
        double last;
    };
    std::map<int, Thread> threads_;
    bool baselineTaken_ = false;
};

}  // namespace qev::bench
