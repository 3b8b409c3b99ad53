// A file named below a folder is read only where it is: no link on the way is followed, by the
// kernel's resolution and by the walk a kernel without it gets.

#include "platform/FileBeneath.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace qev;
using namespace qev::test;
namespace fs = std::filesystem;

namespace {

// A recordings root with a take of its own, and every way a name below it could lead elsewhere.
struct Tree {
    TempDir dir;
    fs::path root = dir / "recordings";
    fs::path outside = dir / "outside";

    Tree() {
        writeFile(root / "take" / "camera.mov", "own take");
        writeFile(root / "take" / "deeper" / "microphone.wav", "own sound");
        writeFile(outside / "camera.mov", "another's");
        writeFile(outside / "secret", "another's");
        fs::create_symlink("/etc", root / "etcdir");
        fs::create_symlink("/proc/self", root / "procself");
        fs::create_symlink(outside, root / "linked-take");
        fs::create_symlink(outside, root / "take" / "inner-link");
        fs::create_symlink(outside / "camera.mov", root / "take" / "link.mov");
        fs::create_symlink("camera.mov", root / "take" / "near-link.mov");
        ::mkfifo((root / "take" / "fifo.mov").c_str(), 0600);
        // A sibling whose name starts like the root's.
        writeFile(dir / "recordings-other" / "camera.mov", "another's");
    }
};

struct Case {
    const char* what;
    fs::path path;
    std::string bytes;        // read through the descriptor; empty: refused
    std::vector<int> errnos;  // any of these when refused
};

std::vector<Case> casesOf(const Tree& t) {
    const fs::path& r = t.root;
    return {
        {"its own file", r / "take" / "camera.mov", "own take", {}},
        {"its own file two folders down", r / "take" / "deeper" / "microphone.wav", "own sound", {}},
        {"a folder linked to /etc", r / "etcdir" / "passwd", "", {ELOOP, ENOTDIR}},
        {"a folder linked to /proc/self", r / "procself" / "environ", "", {ELOOP, ENOTDIR}},
        {"a recording folder that is a link", r / "linked-take" / "camera.mov", "", {ELOOP, ENOTDIR}},
        {"a link in a middle folder", r / "take" / "inner-link" / "secret", "", {ELOOP, ENOTDIR}},
        {"a file that is a link", r / "take" / "link.mov", "", {ELOOP}},
        {"a link that stays below", r / "take" / "near-link.mov", "", {ELOOP}},
        {"a FIFO", r / "take" / "fifo.mov", "", {EINVAL}},
        {"a folder", r / "take", "", {EINVAL}},
        {"a file that is not there", r / "take" / "gone.mov", "", {ENOENT}},
        {"in a folder that is not there", r / "gone" / "camera.mov", "", {ENOENT}},
        {"a path that climbs out", r / "take" / ".." / ".." / "outside" / "secret", "", {EXDEV}},
        {"a path that climbs and comes back", r / "take" / ".." / "take" / "camera.mov", "", {EXDEV}},
        {"a \".\" in the path", r / "." / "take" / "camera.mov", "", {EXDEV}},
        {"a trailing separator", r / "take" / "camera.mov" / "", "", {EXDEV}},
        {"a system file", "/etc/passwd", "", {EXDEV}},
        {"a sibling that starts like the root", t.dir / "recordings-other" / "camera.mov", "", {EXDEV}},
        {"the root itself", r, "", {EXDEV}},
        {"a relative path", "take/camera.mov", "", {EXDEV}},
    };
}

// What the descriptor reads: the case's bytes, or nothing when it was refused with one of its
// errnos. Empty when all held, else what went wrong.
std::string check(const Case& c, const fs::path& root, BeneathWalk walk) {
    errno = 0;
    const int fd = openFileBeneath(root, c.path, walk);
    if (fd < 0) {
        const int error = errno;
        if (!c.bytes.empty()) return std::string(c.what) + ": refused, " + std::strerror(error);
        for (int expected : c.errnos)
            if (expected == error) return {};
        return std::string(c.what) + ": refused with " + std::strerror(error);
    }
    std::string bytes(64, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    const int flags = ::fcntl(fd, F_GETFD);
    ::close(fd);
    if (c.bytes.empty()) return std::string(c.what) + ": opened";
    bytes.resize(size_t(std::max<ssize_t>(got, 0)));
    if (bytes != c.bytes) return std::string(c.what) + ": read \"" + bytes + "\"";
    if (!(flags & FD_CLOEXEC)) return std::string(c.what) + ": not close-on-exec";
    return {};
}

std::vector<std::string> checkAll(const Tree& t, const fs::path& root, BeneathWalk walk) {
    std::vector<std::string> faults;
    for (const Case& c : casesOf(t))
        if (std::string fault = check(c, root, walk); !fault.empty()) faults.push_back(std::move(fault));
    return faults;
}

bool kernelResolves() {
    const int fd = int(::syscall(SYS_openat2, -1, "", nullptr, 0));
    return !(fd < 0 && errno == ENOSYS);
}

}  // namespace

// Every way out is refused, and the take's own files are read, by each way of resolving; the
// root may be reached through a link of the user's own.
TEST(FileBeneath, OnlyTheFilesBelowTheRootAreOpenedWithNoLinkFollowedOnTheWay) {
    Tree t;
    const fs::path linkedRoot = t.dir / "root-link";
    fs::create_symlink(t.root, linkedRoot);
    struct Way {
        const char* what;
        BeneathWalk walk;
    };
    for (const Way& way : {Way{"the best", BeneathWalk::best}, Way{"the kernel's", BeneathWalk::kernel},
                           Way{"the walk", BeneathWalk::components}}) {
        SCOPED_TRACE(way.what);
        if (way.walk == BeneathWalk::kernel && !kernelResolves()) continue;
        EXPECT_EQ(checkAll(t, t.root, way.walk), std::vector<std::string>{});
        EXPECT_EQ(check({"through a root that is a link", linkedRoot / "take" / "camera.mov", "own take", {}},
                        linkedRoot, way.walk),
                  "");
        EXPECT_EQ(check({"from a root with a trailing separator", t.root / "take" / "camera.mov", "own take", {}},
                        t.root / "", way.walk),
                  "");
    }
}

// On a kernel without openat2, or in a container whose system call filter refuses it (here: a
// child whose filter says so), the walk takes its place, holding the same.
TEST(FileBeneath, AKernelWithoutOpenat2GetsTheWalk) {
    Tree t;
    for (const int refusal : {ENOSYS, EPERM}) {
        SCOPED_TRACE(std::strerror(refusal));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(refusal) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            struct sock_fprog program {};
            program.len = sizeof filter / sizeof filter[0];
            program.filter = filter;
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                ::_exit(2);
            errno = 0;
            if (openFileBeneath(t.root, t.root / "take" / "camera.mov", BeneathWalk::kernel) >= 0 || errno != refusal)
                ::_exit(3);
            const std::vector<std::string> faults = checkAll(t, t.root, BeneathWalk::best);
            for (const std::string& fault : faults) std::fprintf(stderr, "%s\n", fault.c_str());
            ::_exit(faults.empty() ? 0 : 1);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no system call filter here";
        EXPECT_NE(WEXITSTATUS(status), 3) << "the filter did not take openat2 away";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the walk let a name through, or refused one of the take's own";
    }
}
