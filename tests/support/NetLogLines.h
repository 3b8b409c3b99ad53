#pragma once

#include "support/TestSupport.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qev::test {

// The texts of the diagnostic log's lines so far ("<time> [<pid>] <text>" keeps <text>),
// after flushing what is still buffered. A missing file has no lines.
std::vector<std::string> netLogTexts(const std::filesystem::path& file);
// The same for the log of an isolated application-support folder.
std::vector<std::string> netLogTexts(const IsolatedPaths& paths);

}  // namespace qev::test
