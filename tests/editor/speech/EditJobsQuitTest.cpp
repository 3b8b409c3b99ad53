// Quitting while the edit session's jobs run: the real engines and the real exporter stop, the
// session waits for them, and nothing is left behind (no chunk folder, no hidden partial movie).
#include "editor/core/EditSession.h"
#include "editor/media/GeneratedRecording.h"
#include "editor/media/SourceTracks.h"
#include "editor/speech/SpeechEngines.h"
#include "editor/speech/WavFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void loadDuration(const fs::path& movie, const std::function<void(std::optional<double>)>& done) {
    std::string error;
    auto info = readSourceInfo(movie, &error);
    done(info ? std::optional<double>(info->duration) : std::nullopt);
}

// The names in a folder that begin with `prefix`.
std::vector<std::string> entries(const fs::path& folder, const std::string& prefix = {}) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(std::move(name));
    }
    return names;
}

// The system's temporary folder pointed at one of the test's own for its lifetime.
class OwnTemporaryFolder {
public:
    OwnTemporaryFolder() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~OwnTemporaryFolder() {
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    fs::path path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

TEST(EditJobsQuit, QuittingDuringATranscriptionStopsItAndLeavesNoChunks) {
    const std::string kChunks = "qev-transcribe-";
    OwnTemporaryFolder temporary;
    TempDir root;
    const auto folder = root / "2026-12-12_10-00-00";
    fs::create_directories(folder);
    // Two minutes of the test sample over and over: six chunks of 20 s.
    std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u) << "tools/install-deps installs pocketsphinx-testdata";
    MonoPcm pcm;
    pcm.samples.resize(120 * 16000);
    const size_t sample = bytes.size() / 2;
    for (size_t at = 0; at + sample <= pcm.samples.size(); at += 4 * 16000)
        std::memcpy(pcm.samples.data() + at, bytes.data(), sample * 2);
    ASSERT_FALSE(writeWav(folder / "microphone.wav", pcm).has_value());
    std::ofstream(folder / "program.mov") << "x";

    {
        EditSession session(root.path());
        installEditJobs(session);
        session.open(session.recordings().at(0));
        EditProject project = session.project();
        project.engine = EditProject::Engine::apple;
        project.language = "en-US";
        session.setProject(project);
        session.flushPendingSave();
        session.transcribe();
        ASSERT_TRUE(session.isTranscribing());
        // Under way: the chunk folder is there.
        ASSERT_TRUE(
            test::waitUntil([&] { return !entries(temporary.path(), kChunks).empty(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(session.isTranscribing());
    }
    // The session waited for the run, which removed its chunks; no result comes later.
    EXPECT_EQ(entries(temporary.path(), kChunks), std::vector<std::string>{});
    test::pumpEvents(std::chrono::milliseconds(200));
    auto stored = EditProject::load(folder);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->words.empty());
    EXPECT_FALSE(stored->transcribedAt.has_value());
}

TEST(EditJobsQuit, QuittingDuringAnExportStopsItAndLeavesNoFile) {
    TempDir root;
    const auto folder = root / "2026-12-12_10-00-00";
    fs::create_directories(folder);
    // A minute of picture and sound: long enough to be caught while it is written.
    test::GeneratedRecording recording;
    recording.frames = 1800;
    ASSERT_EQ(recording.write(folder / "program.mov"), std::nullopt);

    const auto exportFolder = folder / "export";
    {
        EditSession session(root.path(), std::make_shared<QtEditScheduler>(), loadDuration);
        installEditJobs(session);
        session.open(session.recordings().at(0));
        ASSERT_TRUE(test::waitUntil([&] { return session.project().duration > 0; }));
        session.setExportPreset(ExportPreset::h264High);
        session.exportMovie();
        ASSERT_TRUE(session.isExporting());
        // Under way: the hidden partial movie is being written.
        ASSERT_TRUE(test::waitUntil([&] { return !entries(exportFolder).empty(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(session.isExporting());
    }
    // Neither the partial movie nor a finished one, now or later.
    EXPECT_EQ(entries(exportFolder), std::vector<std::string>{});
    test::pumpEvents(std::chrono::milliseconds(300));
    EXPECT_EQ(entries(exportFolder), std::vector<std::string>{});
}

}  // namespace
}  // namespace qev
