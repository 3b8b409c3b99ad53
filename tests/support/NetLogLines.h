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

// The diagnostic log of one test, in its own application-support folder. The log resolves its
// file when a queued line is written, so lines still queued by earlier code are written out
// before the folder changes: none of them lands in this test's log.
class NetLogFolder {
public:
    NetLogFolder();
    ~NetLogFolder();
    NetLogFolder(const NetLogFolder&) = delete;
    NetLogFolder& operator=(const NetLogFolder&) = delete;

    std::vector<std::string> texts() const { return netLogTexts(paths_); }
    const IsolatedPaths& paths() const { return paths_; }

private:
    struct Flushed {
        Flushed();
    } flushed_;  // before paths_
    IsolatedPaths paths_;
};

}  // namespace qev::test
