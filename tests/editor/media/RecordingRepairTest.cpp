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

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace qev;
using namespace qev::test;

TEST(RecordingRepair, TheEditorFinishesAgainAMovieWhoseFinishACrashCutShortBeforeReadingIt) {
    TempDir scratch;
    const std::string fragments = recordedFragments(scratch.path());
    ASSERT_FALSE(fragments.empty());
    writeFile(scratch / "once.mov", fragments);
    std::string why;
    ASSERT_TRUE(MovieIndex::makeRegular(scratch / "once.mov", &why)) << why;
    const std::string oneShot = readFile(scratch / "once.mov");

    TempDir root;
    const auto folder = root / "2026-01-01_10-00-00";
    std::filesystem::create_directories(folder);
    const auto movie = folder / "camera.mov";
    writeFile(movie, fragments);
    ASSERT_TRUE(finishKilledByFileLimit(movie, fragments.size() + 100));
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
    const std::string fragments = recordedFragments(scratch.path());
    ASSERT_FALSE(fragments.empty());
    writeFile(scratch / "once.mov", fragments);
    std::string why;
    ASSERT_TRUE(MovieIndex::makeRegular(scratch / "once.mov", &why)) << why;
    const std::string oneShot = readFile(scratch / "once.mov");

    TempDir root;
    const auto folder = root / "2026-01-01_10-00-00";
    std::filesystem::create_directories(folder);
    const auto movie = folder / "camera.mov";
    writeFile(movie, fragments);
    ASSERT_TRUE(finishKilledByFileLimit(movie, fragments.size() + 100));
    const std::string cut = readFile(movie);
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

    // A hang bound only: should the quit wait, the other process lets go after it, and the
    // repair finishes the movie instead of giving the wait up.
    std::mutex mutex;
    std::condition_variable quitOver;
    bool over = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!quitOver.wait_for(lock, std::chrono::seconds(120), [&] { return over; })) other->release();
    });
    session.reset();
    {
        std::lock_guard lock(mutex);
        over = true;
    }
    quitOver.notify_all();
    watchdog.join();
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
