/*
 * Checks the diagnostic line log by writing lines with NetLog::write, calling NetLog::flush, and
 * reading the file back line by line to check its format, order and file handling. The fixture
 * points the log at an isolated application-support folder. It resets the log's remembered
 * location before and after each test, so a location left by one test does not carry into the
 * next. The cases cover the time and pid prefix, appending to an earlier file, reopening after a
 * rotation or deletion, concurrent writers, a location that cannot be made, a full descriptor
 * table, and the owner-only modes of the folder and file.
 */
#include "platform/Paths.h"
#include "settings/NetLog.h"
#include "support/DescriptorTable.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// std::getline drops the empty piece after a final '\n', so a file that ends in a newline gives
// exactly one element per written line.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::istringstream in(qev::test::readFile(file));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

class NetLogTest : public ::testing::Test {
protected:
    // Resetting on both sides keeps this test's location from reaching the next test. The second
    // half of UnwritableLocationLosesLinesQuietly shows the folder is only made again after a
    // reset.
    void SetUp() override { qev::NetLog::resetLocationForTesting(); }
    void TearDown() override { qev::NetLog::resetLocationForTesting(); }
    qev::test::IsolatedPaths paths;
    std::filesystem::path logFile() const { return paths.applicationSupport() / "net.log"; }
};

}  // namespace

// Three writes give four lines. The newline inside the third text is written as is, so its second
// part stands on a line of its own with no prefix, and "%s" and a backslash pair pass through with
// no formatting.
TEST_F(NetLogTest, LinesCarryTimePidAndTextUnchanged) {
    ASSERT_FALSE(std::filesystem::exists(paths.applicationSupport()));
    qev::NetLog::write("capture: started");
    qev::NetLog::write("");
    qev::NetLog::write("relay: ERR room\nsecond part %s \\n");
    // The reads below go through the file itself, so the buffered lines are flushed first.
    qev::NetLog::flush();
    // The folder was created for the first line.
    EXPECT_EQ(qev::NetLog::location(), logFile());
    auto l = lines(logFile());
    ASSERT_EQ(l.size(), 4u);
    std::string pid = std::to_string(::getpid());
    // The prefix is a UTC time to the second, a space, then the pid in brackets and a space,
    // shaped like "YYYY-MM-DDThh:mm:ssZ [1234] ".
    std::regex prefix(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[)" + pid + R"(\] )");
    EXPECT_TRUE(std::regex_search(l[0], prefix)) << l[0];
    EXPECT_TRUE(l[0].ends_with("] capture: started"));
    EXPECT_TRUE(std::regex_search(l[1], prefix));
    EXPECT_TRUE(l[1].ends_with("] ")) << "an empty text still ends in \"] \"";
    EXPECT_TRUE(l[2].ends_with("] relay: ERR room"));
    // The continuation line is compared whole because it carries no prefix of its own.
    EXPECT_EQ(l[3], "second part %s \\n");
    // The third text did not end in a newline, yet the file does, so every write ends its line.
    EXPECT_EQ(qev::test::readFile(logFile()).back(), '\n');
}

TEST_F(NetLogTest, ExistingLogIsAppendedNotReplacedAndDeletedLogIsRecreated) {
    std::filesystem::create_directories(paths.applicationSupport());
    { std::ofstream(logFile()) << "earlier run\n"; }
    qev::NetLog::write("mic: selected");
    qev::NetLog::flush();
    auto l = lines(logFile());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "earlier run");

    // The log deletes nothing itself. Removing the file under it checks that the next write makes
    // a fresh file at the same path.
    std::filesystem::remove(logFile());
    qev::NetLog::write("devices: connected");
    qev::NetLog::flush();
    l = lines(logFile());
    // Exactly one line shows that the old content went with the deleted file and that "devices:
    // connected" did not go to the unlinked inode.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].ends_with("] devices: connected"));
}

TEST_F(NetLogTest, ALogMovedAsideOrReplacedIsReopenedAtItsPath) {
    // What a log rotation does to the file under a running process.
    struct Case {
        const char* name;
        void (*act)(const std::filesystem::path& log);
        bool asideKeepsOnlyTheOldLine;
    };
    const Case cases[] = {
        {"moved", [](const auto& log) { std::filesystem::rename(log, log.string() + ".1"); }, true},
        {"copied and truncated under a new inode",
         [](const auto& log) {
             // After the rename, a new file with the same name means the path now names a
             // different inode that already holds one line.
             std::filesystem::rename(log, log.string() + ".1");
             std::ofstream(log) << "rotated\n";
         },
         true},
        {"deleted", [](const auto& log) { std::filesystem::remove(log); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no folder and no remembered location, so "before" creates a fresh
        // one-line file.
        std::filesystem::remove_all(paths.applicationSupport());
        qev::NetLog::resetLocationForTesting();
        qev::NetLog::write("before");
        qev::NetLog::flush();
        ASSERT_EQ(lines(logFile()).size(), 1u);

        c.act(logFile());
        qev::NetLog::write("after");
        qev::NetLog::flush();
        auto now = lines(logFile());
        ASSERT_FALSE(now.empty());
        EXPECT_TRUE(now.back().ends_with("] after")) << now.back();
        // No line at the path may be "before": it must have stayed in the moved file or gone with
        // the deleted one.
        for (const auto& line : now) EXPECT_FALSE(line.ends_with("] before")) << line;
        // The deleted case leaves no ".1" file, so only the other two cases check it.
        if (c.asideKeepsOnlyTheOldLine) {
            auto aside = lines(logFile().string() + ".1");
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(aside[0].ends_with("] before"));
        }
    }
}

// 8 threads of 500 lines each must give exactly 4000 lines. Lines from different threads may
// interleave, but each thread's own sequence must stay in order.
TEST_F(NetLogTest, ConcurrentWritersLoseNothingAndKeepEachThreadsOrder) {
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                qev::NetLog::write("audio: t" + std::to_string(t) + " n" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    qev::NetLog::flush();
    auto l = lines(logFile());
    ASSERT_EQ(l.size(), size_t(kThreads * kLines));
    // next[t] is the number expected next from thread t, so a skipped, repeated or swapped line
    // from that thread fails the EXPECT on that line.
    std::vector<int> next(kThreads, 0);
    std::regex body(R"(\] audio: t(\d+) n(\d+)$)");
    for (const auto& line : l) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, body)) << line;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(i, next[t]++);
    }
}

TEST_F(NetLogTest, UnwritableLocationLosesLinesQuietly) {
    // A plain file where the folder should be: nothing can be created below it, even as root.
    std::filesystem::create_directories(paths.applicationSupport().parent_path());
    { std::ofstream(paths.applicationSupport()) << "not a folder"; }
    // The write must neither throw nor create anything. The only visible effect checked is that
    // the blocking file keeps its text.
    qev::NetLog::write("permissions: camera granted");
    qev::NetLog::flush();
    EXPECT_EQ(qev::test::readFile(paths.applicationSupport()), "not a folder");

    // A folder removed while running is not created again: later lines are lost.
    std::filesystem::remove(paths.applicationSupport());
    // The reset makes the next write create the folder and file again, which the ASSERT below
    // confirms.
    qev::NetLog::resetLocationForTesting();
    qev::NetLog::write("first");
    qev::NetLog::flush();
    ASSERT_TRUE(std::filesystem::exists(logFile()));
    std::filesystem::remove_all(paths.applicationSupport());
    qev::NetLog::write("lost");
    qev::NetLog::flush();
    // The write after remove_all leaves the folder absent: the log does not make it again while it
    // remembers the location.
    EXPECT_FALSE(std::filesystem::exists(paths.applicationSupport()));
}

TEST_F(NetLogTest, ALineWrittenWithNoDescriptorLeftStillReachesTheLog) {
    // Running out of descriptors is when a line matters most ("accept failed").
    qev::NetLog::write("listener: started");
    qev::NetLog::flush();
    {
        // The second line is written while the table reports itself full. Two lines in the file
        // afterwards show it was not dropped for want of a descriptor.
        qev::test::FullDescriptorTable table;
        ASSERT_TRUE(table.full());
        qev::NetLog::write("listener: accept failed (Too many open files), trying again");
        qev::NetLog::flush();
    }
    auto l = lines(logFile());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(l[1].ends_with("] listener: accept failed (Too many open files), trying again"));
}

// The log and its folder are the user's alone, however they were left: made so whatever the
// process's umask, narrowed when an earlier program or a rotation left them open to others.
TEST_F(NetLogTest, TheLogAndItsFolderAreTheOwnersAlone) {
    struct Case {
        const char* name;
        std::optional<mode_t> folder;  // none: missing
        std::optional<mode_t> file;    // none: missing
    };
    const Case cases[] = {
        {"both missing", std::nullopt, std::nullopt},
        {"an earlier program's log", 0755, 0644},
        {"open to everyone", 0777, 0666},
        {"a folder left open, no log yet", 0775, std::nullopt},
    };
    auto modeOf = [](const std::filesystem::path& path) {
        struct stat st {};
        // A path that cannot be stat'ed reports 07777, which matches neither expected mode, so a
        // missing file fails the checks instead of passing them.
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(07777);
    };
    // With the mask at 0, any narrowing to 0700 and 0600 must come from the log rather than the
    // process mask. The old mask is put back after the loop.
    const mode_t umask = ::umask(0);  // nothing narrows what the log makes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(paths.applicationSupport());
        qev::NetLog::resetLocationForTesting();
        if (c.folder) {
            std::filesystem::create_directories(paths.applicationSupport());
            ::chmod(paths.applicationSupport().c_str(), *c.folder);
        }
        if (c.file) {
            { std::ofstream(logFile()) << "earlier run\n"; }
            ::chmod(logFile().c_str(), *c.file);
        }
        qev::NetLog::write("capture: started");
        qev::NetLog::flush();
        EXPECT_EQ(modeOf(paths.applicationSupport()), 0700u);
        EXPECT_EQ(modeOf(logFile()), 0600u);
        // An existing log keeps its "earlier run" line and gains one more; a missing one holds
        // only the new line.
        EXPECT_EQ(lines(logFile()).size(), c.file ? 2u : 1u);

        // A rotation's new file, made by another tool with its own modes, is narrowed when the
        // log opens it.
        std::filesystem::rename(logFile(), logFile().string() + ".1");
        { std::ofstream(logFile()) << "rotated\n"; }
        ::chmod(logFile().c_str(), 0644);
        qev::NetLog::write("after");
        qev::NetLog::flush();
        EXPECT_EQ(modeOf(logFile()), 0600u);
        // Two lines, "rotated" and "after", show that the log appends to the replacement file
        // rather than truncating it when narrowing its mode.
        EXPECT_EQ(lines(logFile()).size(), 2u);
    }
    ::umask(umask);
}
