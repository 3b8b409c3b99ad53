/*
 * Reads the diagnostic log back for tests and keeps each test's log apart. NetLogFolder's Flushed
 * member is built before paths_, so buffered lines go out before the folders move, and the log's
 * location is reset after that and again on destruction.
 */
#include "NetLogLines.h"

#include "settings/NetLog.h"

#include <sstream>

namespace qev::test {

std::vector<std::string> netLogTexts(const std::filesystem::path& file) {
    NetLog::flush();
    std::vector<std::string> out;
    if (!std::filesystem::exists(file)) return out;
    std::istringstream in(readFile(file));
    std::string line;
    while (std::getline(in, line)) {
        const auto cut = line.find("] ");
        // Everything up to and including the first "] " is dropped, so "t [42] started" gives
        // "started"; a line without "] " is kept whole.
        out.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
    }
    return out;
}

std::vector<std::string> netLogTexts(const IsolatedPaths& paths) {
    return netLogTexts(paths.applicationSupport() / "net.log");
}

NetLogFolder::Flushed::Flushed() { NetLog::flush(); }

NetLogFolder::NetLogFolder() { NetLog::resetLocationForTesting(); }

NetLogFolder::~NetLogFolder() { NetLog::resetLocationForTesting(); }

}  // namespace qev::test
