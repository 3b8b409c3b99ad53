// Quitting while the edit session's jobs run: the real engines and the real exporter stop, the
// session waits for them, and nothing is left behind (no chunk folder, no hidden partial movie).
#include "editor/core/EditSession.h"
#include "editor/media/GeneratedRecording.h"
#include "editor/media/SourceTracks.h"
#include "editor/speech/SpeechEngines.h"
#include "editor/speech/Transcriber.h"
#include "editor/speech/WavFile.h"
#include "editor/speech/WhisperRecognizer.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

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
        // Under way: the first chunk is being recognised.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                const auto folders = entries(temporary.path(), kChunks);
                return !folders.empty() && fs::exists(temporary.path() / folders[0] / "chunk-0.m4a");
            },
            std::chrono::seconds(60)));
        ASSERT_TRUE(session.isTranscribing());
    }
    // The recogniser noticed the stop within the first chunk rather than finishing it.
    const auto log = Transcriber::lastLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].rfind("chunk-0.m4a: ошибка qev.transcriber.stopped 1", 0), 0u) << log[1];
    // The session waited for the run, which removed its chunks; no result comes later.
    EXPECT_EQ(entries(temporary.path(), kChunks), std::vector<std::string>{});
    test::pumpEvents(std::chrono::milliseconds(200));
    auto stored = EditProject::load(folder);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->words.empty());
    EXPECT_FALSE(stored->transcribedAt.has_value());
}

TEST(EditJobsQuit, QuittingDuringTheFastModelsDownloadReturnsAndKeepsTheLastEdit) {
    TempDir root;
    const auto folder = root / "2026-12-12_10-00-00";
    fs::create_directories(folder);
    MonoPcm pcm;
    pcm.samples.assign(30 * 16000, 0);
    ASSERT_FALSE(writeWav(folder / "microphone.wav", pcm).has_value());
    std::ofstream(folder / "program.mov") << "x";
    // The fast engine's model from a server that sends 1 KB and then a byte every 200 ms: curl's
    // own limit would end that only after a minute.
    std::string body(3'000'000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
    test::LoopbackHttpServer server(body);
    server.trickleAfter(1024, std::chrono::milliseconds(200));
    WhisperRecognizer::setModel({root / "models" / "base.bin", {server.url("base.bin"), std::string(40, 'a')}});

    // The limit only catches a hang: past it the server lets go, and the close returns anyway.
    std::mutex mutex;
    std::condition_variable closedChanged;
    bool closed = false;
    bool hung = false;
    std::thread watchdog;
    {
        EditSession session(root.path());
        installEditJobs(session);
        session.open(session.recordings().at(0));
        EditProject project = session.project();
        project.engine = EditProject::Engine::apple;
        project.language = "ru-RU";
        session.setProject(project);
        session.flushPendingSave();
        session.transcribe();
        // The download's progress is shown.
        ASSERT_TRUE(test::waitUntil([&] { return session.transcribeStatus().rfind("Скачиваем модель… ", 0) == 0; },
                                    std::chrono::seconds(60)))
            << session.transcribeStatus();
        ASSERT_TRUE(test::waitUntil([&] { return server.trickled() == 1; }));
        // An edit still waiting for its autosave when the window closes.
        project = session.project();
        project.fillers = {"ну", "вот"};
        session.setProject(project);
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            if (closedChanged.wait_for(lock, std::chrono::seconds(20), [&] { return closed; })) return;
            hung = true;
            server.release();
        });
    }
    {
        std::lock_guard lock(mutex);
        closed = true;
    }
    closedChanged.notify_all();
    watchdog.join();
    EXPECT_FALSE(hung) << "the close waited for the download";
    EXPECT_TRUE(test::waitUntil([&] { return server.closedByClient() == 1; })) << "the transfer was ended";
    auto stored = EditProject::load(folder);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->fillers, (std::vector<std::string>{"ну", "вот"}));
    EXPECT_FALSE(fs::exists(root / "models" / "base.bin"));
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
