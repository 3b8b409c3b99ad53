#include "SystemLog.h"

#include <cstdio>
#include <string>

namespace qev::SystemLog {

void write(std::string_view text) {
    std::string line = "[Qev] ";
    line.append(text);
    line.push_back('\n');
    // One fwrite per line keeps lines whole when several threads log at once.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qev::SystemLog
