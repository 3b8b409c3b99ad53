// Opening a recording in the editor after a crash cut a movie's finish short: the movie is put
// back and finished again before the editor reads it, off the main thread.
#include "editor/core/EditScheduler.h"
#include "editor/core/EditSession.h"
#include "editor/media/RecordingRepair.h"
#include "pipeline/recording/CrashedFinish.h"
#include "pipeline/recording/MovieIndex.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
