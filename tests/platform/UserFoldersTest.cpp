// A test process keeps the program's folders in a folder of its own from its first line on: the
// user's data, settings and cache folders must come out of a test run as they went in, and a
// user's files there (unsaved copies, a long log) must not change what a test sees.
#include "platform/Paths.h"
#include "settings/NetLog.h"
#include "support/TestSupport.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qev;

namespace {

bool inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !folder.empty() && !relative.empty() && *relative.begin() != "..";
}

fs::path standard(QStandardPaths::StandardLocation location) {
    return fs::path(QStandardPaths::writableLocation(location).toStdString());
}

fs::path environmentPath(const char* variable) {
    const char* value = std::getenv(variable);
    return value ? fs::path(value) : fs::path();
}

// The folders a user's own data, settings and cache live in when nothing moves them.
std::vector<fs::path> usersOwnFolders() {
    const fs::path home = environmentPath("HOME");
    if (home.empty()) return {};
    return {home / ".local" / "share", home / ".config", home / ".cache", home / ".local" / "state", home / "Videos"};
}

class UserFoldersTest : public ::testing::Test {
protected:
    fs::path own = test::ownUserFolders();

    void expectOwn(const fs::path& path, const char* what) {
        EXPECT_TRUE(inside(path, own)) << what << " is " << path << ", outside this process's " << own;
        for (const fs::path& users : usersOwnFolders())
            EXPECT_FALSE(inside(path, users)) << what << " is " << path << ", among the user's " << users;
    }
};

TEST_F(UserFoldersTest, TheProcessHasAFolderOfItsOwn) {
    ASSERT_FALSE(own.empty()) << "the test main did not give this process folders of its own";
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_TRUE(inside(own, fs::temp_directory_path()));
}

TEST_F(UserFoldersTest, TheProgramsStandardFoldersLieInIt) {
    expectOwn(Paths::applicationSupport(), "the application-support folder");
    expectOwn(Paths::userDefaultsFile(), "the user-defaults file");
    expectOwn(Paths::recordingsRoot(), "the recordings root");
    expectOwn(standard(QStandardPaths::GenericDataLocation), "the data folder");
    expectOwn(standard(QStandardPaths::GenericConfigLocation), "the settings folder");
    expectOwn(standard(QStandardPaths::GenericCacheLocation), "the cache folder");
    expectOwn(environmentPath("XDG_STATE_HOME"), "the state folder");
}

TEST_F(UserFoldersTest, TheUsersDataFolderIsStillSearched) {
    // Installed models are found through the data folders to search; the user's own leads them.
    const char* listed = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = listed ? listed : "";
    const fs::path first = dirs.substr(0, dirs.find(':'));
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(inside(first, own)) << first;
}

TEST_F(UserFoldersTest, ALogLineBeforeAnyRedirectionLandsInIt) {
    // Without folders of its own the line would land among the user's files: checked first.
    ASSERT_TRUE(inside(Paths::applicationSupport(), own)) << Paths::applicationSupport();
    NetLog::resetLocationForTesting();
    NetLog::write("user folders: a line with no folder set");
    NetLog::flush();
    const fs::path log = NetLog::location();
    NetLog::resetLocationForTesting();
    expectOwn(log, "the diagnostic log");
    EXPECT_NE(test::readFile(log).find("user folders: a line with no folder set"), std::string::npos) << log;
}

}  // namespace
