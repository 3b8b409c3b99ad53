#include "CrashedFinish.h"

#include "MediaProbe.h"
#include "RecordingFixtures.h"
#include "pipeline/recording/MovieIndex.h"
#include "pipeline/recording/TrackWriter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace qev::test {

namespace {

// Packets a player reads from each stream; empty when the file does not open.
std::vector<int> packetsIn(const std::filesystem::path& file) {
    std::vector<int> counts;
    if (auto probed = probe(file))
        for (const auto& s : probed->streams) counts.push_back(s.packets);
    return counts;
}

// Whether the top-level boxes tile `b` exactly, the last one media data: a copy taken while
// the writer was between two writes of a fragment does not.
bool wholeFragments(const std::string& b) {
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | uint8_t(b[at + i]);
        return uint64_t(v);
    };
    size_t at = 0;
    std::string last;
    while (at + 8 <= b.size()) {
        uint64_t size = be32(at);
        if (size == 1) {
            if (at + 16 > b.size()) return false;
            size = be32(at + 8) << 32 | be32(at + 12);
        }
        if (size < 8 || size > b.size() - at) return false;
        last = b.substr(at + 4, 4);
        at += size_t(size);
    }
    return at == b.size() && last == "mdat";
}

std::vector<std::string> childArguments(const std::filesystem::path& movie, std::optional<uint64_t> limit) {
    std::vector<std::string> arguments{QEV_FINISH_CHILD, movie.string()};
    if (limit) arguments.push_back(std::to_string(*limit));
    return arguments;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Whether the child ended by `signal`; anything but a finish that ran to its end fails.
bool killedBy(int status, int signal) {
    if (signal != 0 && WIFSIGNALED(status) && WTERMSIG(status) == signal) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the finish ended with status " << status;
    return false;
}

#if defined(__x86_64__)
bool changesAFile(long call) {
    switch (call) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_sync_file_range:
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_fallocate: return true;
    default: return false;
    }
}
#endif

}  // namespace

std::string recordedFragments(const std::filesystem::path& dir, uint8_t shade) {
    const MediaTime start(100, 1);
    auto writer =
        std::make_shared<TrackWriter>(dir / "camera.mov", start, 30.0, std::vector<AudioSlot>{AudioSlot::microphone},
                                      true, QTransform(), std::make_shared<EncoderBudget>(8.0, false));
    for (int i = 0; i < 75; ++i) {
        const MediaTime t = start + MediaTime(i, 30);
        appendAtEncoderPace(*writer,
                            frameAt(solidPicture(64, 36, uint8_t(i * 3 + shade), 90, uint8_t(200 - i * 2)), t));
        writer->appendAudio(floatAudioAt(48000, 1, 1600, 0.2f, t), AudioSlot::microphone);
    }
    EXPECT_EQ(writer->droppedFrames(), 0);
    // What reached the disk once the encoder caught up: whole fragments only.
    std::string left;
    EXPECT_TRUE(waitUntil(
        [&] {
            left = readFile(dir / "camera.mov");
            if (!wholeFragments(left)) return false;
            writeFile(dir / "left.mov", left);
            auto counts = packetsIn(dir / "left.mov");
            return counts.size() == 2 && counts[0] >= 45;
        },
        std::chrono::seconds(60)));
    auto group = std::make_shared<FinishGroup>();
    writer->finish(group);
    EXPECT_TRUE(waitForGroup(group));
    std::filesystem::remove(dir / "left.mov");
    return left;
}

bool finishKilledByFileLimit(const std::filesystem::path& movie, uint64_t fileLimit) {
    auto arguments = childArguments(movie, fileLimit);
    auto argv = pointers(arguments);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    if (pid < 0) return false;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return killedBy(status, SIGXFSZ);
}

namespace {

// The finish of `movie` (a folder: the recovery there) in a process of its own, traced: `at`
// hears every call it enters from the start of the finish on, and whether the call changes a
// file (a write, a sync, a truncation, a removal or a rename), and says whether the process is
// killed there (else it goes on). How the process ended.
struct Traced {
    int status = 0;
    bool lost = false;  // the tracer lost the process (the calling test has failed)
};
Traced traceFinish(const std::filesystem::path& movie, const std::function<bool(long call, bool changes)>& at) {
    Traced traced;
#if !defined(__x86_64__)
    (void)movie;
    (void)at;
    ADD_FAILURE() << "counting a finish's steps is written for x86-64";
    traced.lost = true;
    return traced;
#else
    // Everything the child needs is made before the fork: after it, it only asks to be traced
    // and starts the program.
    auto arguments = childArguments(movie, std::nullopt);
    auto argv = pointers(arguments);
    const pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    traced.lost = true;
    if (pid <= 0) return traced;
    int status = 0;
    // Stopped as the program starts.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFSTOPPED(status)) {
        ADD_FAILURE() << "the finish did not start under the tracer: status " << status;
        return traced;
    }
    EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    // The child runs free up to its mark, a SIGSTOP of its own as the finish begins; from there
    // every call it enters stops it.
    bool started = false;
    int deliver = 0;
    for (;;) {
        if (ptrace(started ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(long(deliver))) != 0)
            break;
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            traced.status = status;
            traced.lost = false;
            return traced;
        }
        if (!WIFSTOPPED(status)) continue;
        if (!started && WSTOPSIG(status) == SIGSTOP) {
            started = true;  // the mark, not passed on
            continue;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);  // the child's own signal, passed on
            continue;
        }
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) break;
        const bool entering = long(regs.rax) == -ENOSYS;
        if (!entering) continue;
        const long call = long(regs.orig_rax);
        // Writes to the standard streams (a log line) change no file.
        const bool toAStream = (call == SYS_write || call == SYS_writev) && regs.rdi <= 2;
        if (!at(call, changesAFile(call) && !toAStream)) continue;
        kill(pid, SIGKILL);
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        waitpid(pid, &status, 0);
        traced.status = status;
        traced.lost = false;
        return traced;
    }
    ADD_FAILURE() << "lost the traced finish";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return traced;
#endif
}

// Checks how a finish that met another writer's change (`changed`) or not ended: refused (exit 1)
// or finished.
ChangedAt endedAfter(const Traced& traced, ChangedAt changed) {
    if (traced.lost) return ChangedAt::over;
    EXPECT_TRUE(WIFEXITED(traced.status)) << "the finish ended with status " << traced.status;
    EXPECT_EQ(WIFEXITED(traced.status) ? WEXITSTATUS(traced.status) : -1, changed == ChangedAt::changed ? 1 : 0);
    return changed;
}

}  // namespace

bool finishKilledAtStep(const std::filesystem::path& movie, int step) {
    int steps = 0;
    bool reached = false;
    const Traced traced = traceFinish(movie, [&](long, bool changes) { return reached = changes && ++steps == step; });
    if (traced.lost) return false;
    return killedBy(traced.status, reached ? SIGKILL : 0);
}

ChangedAt finishChangedAtStep(const std::filesystem::path& movie, int step, const std::function<void()>& change) {
    const std::filesystem::path record = movie.parent_path() / ("." + movie.filename().string() + ".undo");
    ChangedAt changed = ChangedAt::over;
    int steps = 0;
    const Traced traced = traceFinish(movie, [&](long call, bool changes) {
        if (!changes || ++steps != step) return false;
        // The finish keeps the movie as it removes its record: what is done to it from then on is
        // another writer's business.
        struct stat st {};
        if ((call == SYS_unlink || call == SYS_unlinkat) && ::lstat(record.c_str(), &st) == 0) {
            changed = ChangedAt::committed;
            return false;
        }
        change();
        changed = ChangedAt::changed;
        return false;
    });
    return endedAfter(traced, changed);
}

ChangedAt finishChangedAtReadBack(const std::filesystem::path& movie, int read, const std::function<void()>& change) {
    ChangedAt changed = ChangedAt::over;
    int syncs = 0, reads = 0;
    const Traced traced = traceFinish(movie, [&](long call, bool) {
#if defined(__x86_64__)
        if (call == SYS_fdatasync) ++syncs;
        if (syncs == 2 && call == SYS_pread64 && ++reads == read) {
            change();
            changed = ChangedAt::changed;
        }
#else
        (void)call;
#endif
        return false;
    });
    return endedAfter(traced, changed);
}

CrashCutMovie crashCutMovie(const std::filesystem::path& folder, const std::filesystem::path& scratch) {
    CrashCutMovie movie;
    const std::string fragments = recordedFragments(scratch);
    if (fragments.empty()) {
        ADD_FAILURE() << "no recorded fragments";
        return movie;
    }
    writeFile(scratch / "once.mov", fragments);
    std::string why;
    if (!MovieIndex::makeRegular(scratch / "once.mov", &why)) {
        ADD_FAILURE() << "the fragments were not finished: " << why;
        return movie;
    }
    movie.finished = readFile(scratch / "once.mov");

    std::filesystem::create_directories(folder);
    const auto file = folder / "camera.mov";
    writeFile(file, fragments);
    if (!finishKilledByFileLimit(file, fragments.size() + 100)) {
        ADD_FAILURE() << "the finish of " << file << " was not cut short";
        return movie;
    }
    movie.cut = readFile(file);
    movie.file = file;
    return movie;
}

LockHeldElsewhere::LockHeldElsewhere(const std::filesystem::path& movie) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        ADD_FAILURE() << "no pipe";
        return;
    }
    const std::string path = movie.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only calls a child of a process with threads may make.
        ::close(ready[0]);
        ::close(hold[1]);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const char taken = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (::write(ready[1], &taken, 1) != 1) ::_exit(2);
        char byte;
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {}
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char taken = 'n';
    if (pid_ > 0) {
        while (::read(ready[0], &taken, 1) < 0 && errno == EINTR) {}
    }
    ::close(ready[0]);
    held_ = taken == 'y';
    if (!held_) ADD_FAILURE() << "the child could not take the lock of " << path;
}

LockHeldElsewhere::~LockHeldElsewhere() { release(); }

void LockHeldElsewhere::release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    pid_ = -1;
}

void quitWhileHeld(LockHeldElsewhere& other, const std::function<void()>& quit, std::chrono::seconds bound) {
    std::mutex mutex;
    std::condition_variable quitOver;
    bool over = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!quitOver.wait_for(lock, bound, [&] { return over; })) other.release();
    });
    quit();
    {
        std::lock_guard lock(mutex);
        over = true;
    }
    quitOver.notify_all();
    watchdog.join();
}

}  // namespace qev::test
