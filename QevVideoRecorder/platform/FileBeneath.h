#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qev {

// Reading a file that a list or a message names below a folder of this user's (the recordings
// root), so that the name can't lead anywhere else: every component below the folder is taken
// as it is on disk, and a link anywhere on the way (to /etc, to /proc/self, to a folder
// elsewhere) is refused, not followed. A name with "." or ".." in it, or that is not below the
// folder as it is written, is refused before anything is opened. The folder itself is the
// user's choice and may be a link.
//
// The kernel resolves the name in one step (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS); a kernel without openat2 (or a system call filter that refuses it)
// gets the same from a walk that opens one component at a time, refusing links.
//
// Threads: any.
enum class BeneathWalk {
    best,        // the kernel's, or the walk where the kernel lacks it
    kernel,      // only the kernel's (ENOSYS or EPERM where it lacks it); tests
    components,  // only the walk; tests
};

// Opens the regular file `path` names below `root` for reading, without following a link and
// without waiting on a FIFO or a device. The descriptor (close-on-exec) is the caller's to
// close. -1 with errno: ENOENT when it or a folder on its way is not there; EXDEV when the
// name is not below `root` as written; ELOOP or ENOTDIR when a component is a link; EINVAL
// when it is no regular file; another for what the system refused.
int openFileBeneath(const std::filesystem::path& root, const std::filesystem::path& path,
                    BeneathWalk walk = BeneathWalk::best);

// The size of the regular file `path` names below `root`, opened as openFileBeneath() opens
// it; none when that refuses it.
std::optional<int64_t> fileSizeBeneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether `path`, as written, names a place below `root` (not `root` itself), in normal form,
// absolute, with no "." or "..". Nothing is looked up.
bool namesBeneath(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace qev
