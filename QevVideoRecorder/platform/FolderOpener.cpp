#include "FolderOpener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace qev {

void openFolderWithXdgOpen(const std::filesystem::path& folder, std::function<void(bool opened)> finished) {
    // QProcess takes its arguments only as text, whose conversion would replace bytes that are
    // not valid UTF-8 and name a folder that does not exist; posix_spawnp takes the bytes.
    std::string program = "xdg-open";
    std::string argument = folder.native();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        if (finished) finished(false);
        return;
    }
    // Reaped on its own, so that no finished opener is left behind. xdg-open says only on its
    // standard error when nothing can open a folder, so its exit status is what tells.
    std::thread([pid, finished = std::move(finished)] {
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
        if (finished) finished(reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }).detach();
}

}  // namespace qev
