// A finish in a process of its own, for tests that stop it part-way as a crash would
// (CrashedFinish.h): `qev_finish_child MOVIE [FILE_LIMIT]`, or `qev_finish_child FOLDER` for the
// recovery a start runs there. Exits 0 once the finish is over, the movie (every one) finished.
#include "pipeline/recording/MovieIndex.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool traced() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (argc > 2) {
        const rlim_t bytes = std::stoull(argv[2]);
        const rlimit size{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0) return 65;
    }
    // Traced, the child stops here, where the tracer starts counting the finish's steps: it runs
    // free up to here, through the loading of its libraries, whose thousands of calls would each
    // wait for the tracer, for minutes on a busy machine.
    if (traced()) raise(SIGSTOP);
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
