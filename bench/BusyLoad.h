// Busy threads on the processors a benchmark does not run on, as a developer's machine has
// them while a build runs: `--load N` makes the loaded case repeatable.
//
// The threads live in a child process, forked before the benchmark starts any thread of its
// own, so that they never count in the benchmark's own processor time or thread profile. Each
// thread is pinned to one of the "other" processors (those outside this process's affinity,
// in turn; all processors when there are none), walks a buffer larger than the caches, as a
// compiler does, and stops when the load is stopped, when the benchmark ends, or after the
// given seconds at the latest.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qev::bench {

class BusyLoad {
public:
    // Call before any other thread is started. `threads` 0 starts nothing.
    BusyLoad(int threads, double seconds) : threads_(threads) {
        if (threads <= 0) return;
        cpu_set_t mine;
        CPU_ZERO(&mine);
        sched_getaffinity(0, sizeof mine, &mine);
        const int online = int(sysconf(_SC_NPROCESSORS_ONLN));
        for (int cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu)
            if (!CPU_ISSET(cpu, &mine)) others_.push_back(cpu);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ != 0) return;
        // The child: ends with its parent at the latest.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) _exit(0);
        run(seconds);
        _exit(0);
    }
    ~BusyLoad() { stop(); }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    int threads() const { return threads_; }
    // "4 busy threads on processors 2-7", for the report.
    std::string describe() const {
        if (threads_ <= 0) return "no added load";
        std::string where = others_.empty() ? std::string("all processors (no others)") : "processors ";
        for (size_t i = 0; i < others_.size(); ++i) where += (i ? "," : "") + std::to_string(others_[i]);
        return std::to_string(threads_) + " busy threads on " + where;
    }

    // The system's load averages, "1.23 0.98 0.76", as /proc/loadavg has them.
    static std::string loadAverage() {
        std::ifstream in("/proc/loadavg");
        std::string one, five, fifteen;
        in >> one >> five >> fifteen;
        return one + " " + five + " " + fifteen;
    }

private:
    void run(double seconds) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int i = 0; i < threads_; ++i) {
            workers.emplace_back([this, i, &stop] {
                if (!others_.empty()) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(others_[size_t(i) % others_.size()], &one);
                    sched_setaffinity(0, sizeof one, &one);
                }
                std::vector<uint64_t> memory((32u << 20) / sizeof(uint64_t), 1);
                uint64_t x = uint64_t(i) + 1;
                size_t at = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    for (int k = 0; k < 1 << 16; ++k) {
                        x = x * 6364136223846793005ull + 1442695040888963407ull;
                        at = (at + 4099 + (x >> 60)) % memory.size();
                        memory[at] += x;
                    }
                }
                if (memory[at] == 42) std::fputc(' ', stderr);
            });
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
        for (auto& t : workers) t.join();
    }

    int threads_ = 0;
    std::vector<int> others_;
    pid_t pid_ = -1;
};

}  // namespace qev::bench
