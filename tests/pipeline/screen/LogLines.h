#pragma once

#include "settings/NetLog.h"
#include "support/TestSupport.h"

#include <sstream>
#include <string>
#include <vector>

namespace qev::test {

// The texts of the diagnostic log's lines so far, without their time and process prefix.
inline std::vector<std::string> netLogTexts(const IsolatedPaths& paths) {
    NetLog::flush();
    std::vector<std::string> out;
    std::istringstream in(readFile(paths.applicationSupport() / "net.log"));
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("] ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
}

}  // namespace qev::test
