// Opening a recording in the editor after a crash cut a movie's finish short: the movie is put
// back and finished again before the editor reads it, off the main thread.
#include "editor/core/EditScheduler.h"
#include "editor/core/EditSession.h"
#include "editor/media/RecordingRepair.h"
#include "pipeline/recording/CrashedFinish.h"
#include "pipeline/recording/MovieIndex.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

using namespace qev;
using namespace qev::test;

TEST(RecordingRepair, TheEditorFinishesAgainAMovieWhoseFinishACrashCutShortBeforeReadingIt) {
    TempDir scratch;
    TempDir root;
    const auto folder = root / "2026-01-01_10-00-00";
    const CrashCutMovie crashed = crashCutMovie(folder, scratch.path());
    ASSERT_FALSE(crashed.file.empty());
    const std::string& oneShot = crashed.finished;
    ASSERT_TRUE(MovieIndex::holdsInterruptedFinish(folder));

    // What the editor's first reading of the movie (its length) finds.
    std::optional<std::string> read;
    bool recordBeside = true;
    EditSession session(root.path(), std::make_shared<QtEditScheduler>(),
                        [&](const std::filesystem::path& file, std::function<void(std::optional<double>)> done) {
                            read = readFile(file);
                            recordBeside = MovieIndex::holdsInterruptedFinish(file.parent_path());
                            done(std::nullopt);
                        });
    session.setFolderRepair(interruptedFinishRepair());
    ASSERT_EQ(session.recordings().size(), 1u);
    session.open(session.recordings().front());
    ASSERT_TRUE(waitUntil([&] { return read.has_value(); }, std::chrono::seconds(120)));
    EXPECT_FALSE(recordBeside);
    EXPECT_TRUE(*read == oneShot) << "the editor read the movie before it was finished again";
    EXPECT_FALSE(session.isLoadingProject());
}

// Quitting while the editor repairs a folder: the wait for another process's finish of the same
// movie is given up at once (said in the log), the movie left as it was with its record, and the
// next opening repairs it.
TEST(RecordingRepair, AQuitGivesUpTheWaitForAnotherProcesssFinishOfTheMovie) {
    NetLogFolder log;
    TempDir scratch;
    TempDir root;
    const auto folder = root / "2026-01-01_10-00-00";
    const CrashCutMovie crashed = crashCutMovie(folder, scratch.path());
    ASSERT_FALSE(crashed.file.empty());
    const std::string& oneShot = crashed.finished;
    const auto& movie = crashed.file;
    const std::string& cut = crashed.cut;
    auto logHas = [&](const std::string& text) {
        for (const std::string& line : log.texts())
            if (line.find(text) != std::string::npos) return true;
        return false;
    };

    std::optional<std::string> read;
    auto open = [&] {
        auto session = std::make_unique<EditSession>(
            root.path(), std::make_shared<QtEditScheduler>(),
            [&](const std::filesystem::path& file, std::function<void(std::optional<double>)> done) {
                read = readFile(file);
                done(std::nullopt);
            });
        session->setFolderRepair(interruptedFinishRepair());
        EXPECT_EQ(session->recordings().size(), 1u);
        if (!session->recordings().empty()) session->open(session->recordings().front());
        return session;
    };
    const std::string prefix = "editor: 2026-01-01_10-00-00/camera.mov: ";
    auto other = std::make_unique<LockHeldElsewhere>(movie);
    ASSERT_TRUE(other->held());
    auto session = open();
    ASSERT_TRUE(waitUntil([&] { return logHas(prefix + "another finish of the movie runs; waiting for it"); },
                          std::chrono::seconds(120)));

    // The quit, the other process still holding the lock.
    quitWhileHeld(*other, [&] { session.reset(); });
    EXPECT_TRUE(logHas(prefix + "abandoned for a quit while another finish of the movie ran"));
    EXPECT_FALSE(logHas(prefix + "a finish cut short was undone"));
    EXPECT_FALSE(read.has_value()) << "the media were read before the repair";
    EXPECT_TRUE(readFile(movie) == cut) << "the movie was changed";
    EXPECT_TRUE(MovieIndex::holdsInterruptedFinish(folder));

    // The other process is done; the next opening repairs the movie before reading it.
    other.reset();
    session = open();
    ASSERT_TRUE(waitUntil([&] { return read.has_value(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(*read == oneShot) << "the editor read the movie before it was finished again";
    EXPECT_TRUE(logHas(prefix + "a finish cut short was undone"));
}
