#include "FileBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qev {

namespace {

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
// A rename or mount below the root while the kernel resolves the name: it asks to be tried again.
constexpr int kKernelTries = 8;

// The root as the user named it, without a trailing separator.
std::filesystem::path rootOf(const std::filesystem::path& root) { return (root / "").lexically_normal().parent_path(); }

// A descriptor closed when it goes out of scope, keeping errno.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd < 0) return;
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

int openByKernel(int rootFd, const std::filesystem::path& inside) {
    struct open_how how {};
    how.flags = uint64_t(kFileFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (int tries = 0;; ++tries) {
        const long fd = ::syscall(SYS_openat2, rootFd, inside.c_str(), &how, sizeof how);
        if (fd >= 0) return int(fd);
        if ((errno != EAGAIN && errno != EINTR) || tries + 1 >= kKernelTries) return -1;
    }
}

// One component at a time, each folder opened only if it is one (a link is refused), the file
// last without following a link.
int openByWalk(int rootFd, const std::filesystem::path& inside) {
    Descriptor folder(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (folder.fd < 0) return -1;
    const std::filesystem::path name = inside.filename();
    for (const std::filesystem::path& part : inside.parent_path()) {
        Descriptor next(::openat(folder.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return -1;
        // O_PATH with O_NOFOLLOW may open a link itself: only a folder goes on.
        struct stat st {};
        if (::fstat(next.fd, &st) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        std::swap(folder.fd, next.fd);
    }
    int fd;
    do {
        fd = ::openat(folder.fd, name.c_str(), kFileFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool namesBeneath(const std::filesystem::path& root, const std::filesystem::path& path) {
    if (root.empty() || !root.is_absolute() || !path.is_absolute() || path.lexically_normal() != path) return false;
    for (const std::filesystem::path& part : path)
        if (part.empty() || part == "." || part == "..") return false;
    const std::filesystem::path inside = path.lexically_relative(rootOf(root));
    if (inside.empty()) return false;
    for (const std::filesystem::path& part : inside)
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

int openFileBeneath(const std::filesystem::path& root, const std::filesystem::path& path, BeneathWalk walk) {
    if (!namesBeneath(root, path)) {
        errno = EXDEV;
        return -1;
    }
    const std::filesystem::path inside = path.lexically_relative(rootOf(root));
    Descriptor rootFd(::open(rootOf(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.fd < 0) return -1;
    int fd = -1;
    if (walk != BeneathWalk::components) {
        fd = openByKernel(rootFd.fd, inside);
        // A kernel without openat2 says ENOSYS; a container's system call filter that does not
        // know it may say EPERM, which a read-only open never meets otherwise.
        if (fd < 0 && ((errno != ENOSYS && errno != EPERM) || walk == BeneathWalk::kernel)) return -1;
    }
    if (fd < 0) fd = openByWalk(rootFd.fd, inside);
    if (fd < 0) return -1;
    Descriptor file(fd);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return file.release();
}

std::optional<int64_t> fileSizeBeneath(const std::filesystem::path& root, const std::filesystem::path& path) {
    const int fd = openFileBeneath(root, path);
    if (fd < 0) return std::nullopt;
    Descriptor file(fd);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::nullopt;
    return int64_t(st.st_size);
}

}  // namespace qev
