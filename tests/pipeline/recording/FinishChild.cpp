// A finish in a process of its own, for tests that stop it part-way as a crash would
// (CrashedFinish.h): `qev_finish_child MOVIE [FILE_LIMIT]`, or `qev_finish_child FOLDER` for the
// recovery a start runs there. Exits 0 once the finish is over, the movie (every one) finished.
#include "pipeline/recording/MovieIndex.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (argc > 2) {
        const rlim_t bytes = std::stoull(argv[2]);
        const rlimit size{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 65;
    }
    // The mark a tracer counts the finish's steps from.
    syscall(SYS_getppid);
    if (std::filesystem::is_directory(argv[1])) {
        bool all = true;
        for (const auto& done : qev::MovieIndex::finishInterrupted(argv[1])) {
            all &= done.outcome == qev::MovieIndex::Interrupted::Outcome::finished;
            std::fprintf(stderr, "%s\n", done.describe().c_str());
        }
        return all ? 0 : 1;
    }
    std::string why;
    const bool finished = qev::MovieIndex::makeRegular(argv[1], &why);
    if (!finished) std::fprintf(stderr, "not finished: %s\n", why.c_str());
    return finished ? 0 : 1;
}
