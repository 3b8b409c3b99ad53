// Transcription and export of the edit session, with engines and an exporter that the tests
// script (the real engines and exporter have tests of their own).
#include "EditTestSupport.h"
#include "editor/core/EditSession.h"
#include "support/TestSupport.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <bit>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace qev {
namespace {

using test::makeWords;
using test::ManualScheduler;
using test::TempDir;
using test::W;
namespace fs = std::filesystem;

void touch(const fs::path& file) { std::ofstream(file, std::ios::binary) << "x"; }

fs::path recording(const fs::path& root, const std::string& name, std::initializer_list<const char*> files) {
    fs::create_directories(root / name);
    for (const char* f : files) touch(root / name / f);
    return root / name;
}

RecordingItem itemFor(const fs::path& folder) {
    for (const auto& item : RecordingItem::scan(folder.parent_path()))
        if (item.folder == folder) return item;
    return RecordingItem{folder, Date::min(), {}, false};
}

// Answers each run with the outcome the test gives it, once the test opens the gate.
class ScriptedEngines final : public TranscriptionEngines {
public:
    struct Call {
        EditProject::Engine engine;
        fs::path audio;
        std::string language;
    };
    TranscriptionOutcome outcome;
    std::vector<std::pair<double, std::optional<std::string>>> reports;
    std::shared_future<void> gate = ready();

    TranscriptionOutcome transcribe(EditProject::Engine engine, const fs::path& audio, const std::string& language,
                                    const Progress& progress, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex);
            calls.push_back({engine, audio, language});
        }
        if (!pass(gate, stop)) return {};
        for (const auto& [fraction, status] : reports) progress(fraction, status);
        return outcome;
    }
    std::vector<Call> takeCalls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Waits for the gate; false when the session stops the run first.
    static bool pass(const std::shared_future<void>& gate, const std::stop_token& stop) {
        while (gate.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            if (stop.stop_requested()) return false;
        return true;
    }
    static std::shared_future<void> ready() {
        std::promise<void> p;
        p.set_value();
        return p.get_future().share();
    }

private:
    std::mutex mutex;
    std::vector<Call> calls;
};

class ScriptedExporter final : public MovieExporter {
public:
    std::optional<std::string> failure;
    std::shared_future<void> gate = ScriptedEngines::ready();
    std::vector<std::pair<fs::path, ExportPreset>> calls;
    std::vector<EditProject> projects;

    std::optional<std::string> exportMovie(const fs::path&, const EditProject& project, const fs::path& to,
                                           ExportPreset preset, const std::function<void(double)>& progress,
                                           std::stop_token stop) override {
        if (!ScriptedEngines::pass(gate, stop)) return std::string("остановлен");
        calls.push_back({to, preset});
        projects.push_back(project);
        progress(0.5);
        if (failure) return failure;
        fs::create_directories(to.parent_path());
        touch(to);
        progress(1.0);
        return std::nullopt;
    }
};

struct Fixture {
    TempDir dir;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<ScriptedEngines> engines = std::make_shared<ScriptedEngines>();
    fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
    EditSession session{dir.path(), scheduler};

    explicit Fixture(const std::vector<W>& words = {}, EditProject::Engine engine = EditProject::Engine::apple) {
        session.setTranscriptionEngines(engines);
        session.open(itemFor(folder));
        EditProject p = session.project();
        p.words = makeWords(words);
        p.engine = engine;
        session.setProject(p);
        scheduler->advance(1);
    }
    void transcribeAndWait() {
        session.transcribe();
        ASSERT_TRUE(session.isTranscribing());
        ASSERT_TRUE(test::waitUntil([&] { return !session.isTranscribing(); }));
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Word& w : session.project().words) out.push_back(w.text);
        return out;
    }
};

TEST(EditSessionTranscription, TakesTheMicrophoneTrackElseTheMovieWithTheProjectsEngineAndLanguage) {
    for (bool microphone : {true, false}) {
        SCOPED_TRACE(microphone);
        Fixture f({}, EditProject::Engine::whisper);
        if (microphone) touch(f.folder / "microphone.wav");
        EditProject p = f.session.project();
        p.language = "en-US";
        f.session.setProject(p);
        f.engines->outcome.words = makeWords({{"hi", 0, 1}});
        f.transcribeAndWait();
        const auto calls = f.engines->takeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].audio, f.folder / (microphone ? "microphone.wav" : "program.mov"));
        EXPECT_EQ(calls[0].engine, EditProject::Engine::whisper);
        EXPECT_EQ(calls[0].language, "en-US");
    }
    // Without an open recording nothing starts.
    TempDir dir;
    auto engines = std::make_shared<ScriptedEngines>();
    EditSession idle(dir.path(), std::make_shared<ManualScheduler>());
    idle.setTranscriptionEngines(engines);
    idle.transcribe();
    EXPECT_FALSE(idle.isTranscribing());
    EXPECT_TRUE(engines->takeCalls().empty());
}

TEST(EditSessionTranscription, ProgressAndStatusPerEngine) {
    using Reports = std::vector<std::pair<double, std::optional<std::string>>>;
    struct Case {
        EditProject::Engine engine;
        Reports reports;
        std::string status;
    };
    // The speech model's texts are shown as they come; the system recogniser shows a text only
    // while it gets ready (its model's download), the general one with shares alone.
    const Case cases[] = {
        {EditProject::Engine::whisper, {{0.3, "Распознаём речь (Whisper)…"}, {1.0, "Готово"}}, "Готово"},
        {EditProject::Engine::whisper,
         {{0.3, "Распознаём речь (Whisper)…"}, {1.0, std::nullopt}},
         "Распознаём речь (Whisper)…"},
        {EditProject::Engine::apple,
         {{0, "Скачиваем модель… 50 %"}, {0.5, std::nullopt}, {1.0, std::nullopt}},
         "Распознаём речь…"},
        {EditProject::Engine::apple, {{0.2, std::nullopt}, {0.2, "Скачиваем модель… 7 %"}}, "Скачиваем модель… 7 %"},
    };
    for (const Case& c : cases) {
        Fixture f({}, c.engine);
        f.session.setErrorMessage("старая ошибка");
        std::promise<void> open;
        f.engines->gate = open.get_future().share();
        f.engines->reports = c.reports;
        f.engines->outcome.words = makeWords({{"a", 0, 1}});
        f.session.transcribe();
        EXPECT_TRUE(f.session.isTranscribing());
        EXPECT_EQ(f.session.transcribeProgress(), 0);
        EXPECT_EQ(f.session.transcribeStatus(), "Распознаём речь…");
        EXPECT_FALSE(f.session.errorMessage().has_value());
        // A second start while one runs does nothing.
        f.session.transcribe();
        open.set_value();
        ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); }));
        test::pumpEvents(std::chrono::milliseconds(20));
        EXPECT_EQ(f.engines->takeCalls().size(), 1u);
        EXPECT_EQ(f.session.transcribeProgress(), c.reports.back().first);
        EXPECT_EQ(f.session.transcribeStatus(), c.status);
    }
}

TEST(EditSessionTranscription, WordsReplaceTheOldOnesAndTheFirstRunSwitchesCaptionsOn) {
    Fixture f({{"old", 0, 1}});
    f.engines->outcome.words = makeWords({{"one", 0, 1}, {" \t", 1, 2}, {"two", 2, 3}});
    f.transcribeAndWait();
    EXPECT_EQ(f.texts(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(f.session.project().transcribedAt.has_value());
    EXPECT_TRUE(f.session.project().captionsEnabled);
    EXPECT_EQ(f.session.project().captions, *CaptionStyle::preset("highlight"));
    EXPECT_FALSE(f.session.errorMessage().has_value());
    f.scheduler->advance(1);
    auto saved = EditProject::load(f.folder);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->words.size(), 2u);

    // A later run keeps the caption settings the user chose since.
    EditProject p = f.session.project();
    p.captionsEnabled = false;
    f.session.setProject(p);
    f.engines->outcome.words = makeWords({{"three", 0, 1}});
    f.transcribeAndWait();
    EXPECT_EQ(f.texts(), std::vector<std::string>{"three"});
    EXPECT_FALSE(f.session.project().captionsEnabled);
}

TEST(EditSessionTranscription, ANewTranscriptionStartsANewHistory) {
    // Steps of the old words, undone or not, never bring a word of the old transcript into the
    // new one; nor does a cut step survive to be taken for one of the new words.
    for (bool undoneFirst : {false, true}) {
        SCOPED_TRACE(undoneFirst);
        Fixture f({{"раз", 0, 0.4}, {"два", 0.5, 0.9}, {"три", 2.0, 2.4}, {"четыре", 2.5, 2.9}});
        f.session.toggleCut(1.0, 1.5, Cut::Reason::manual);
        f.session.applyCaptionText("раз два");
        if (undoneFirst) f.session.undo();
        f.engines->outcome.words = makeWords({{"one", 0, 1}, {"two", 2, 3}});
        f.transcribeAndWait();
        const EditProject transcribed = f.session.project();
        EXPECT_TRUE(f.session.undoStack().empty());
        EXPECT_TRUE(f.session.redoStack().empty());
        f.session.undo();
        f.session.redo();
        f.session.undo();
        EXPECT_EQ(f.session.project(), transcribed);
        EXPECT_EQ(f.texts(), (std::vector<std::string>{"one", "two"}));
    }
}

TEST(EditSessionTranscription, AnEmptyResultKeepsTheWordsAndSaysWhy) {
    struct Case {
        EditProject::Engine engine;
        std::vector<W> result;
        std::string message;
    };
    const std::vector<Case> cases = {
        {EditProject::Engine::apple, {}, "Речь не распознана. распознаватель en-US · chunk-0.m4a: final, 0 слов"},
        {EditProject::Engine::apple,
         {{" ", 0, 1}},
         "Речь не распознана. распознаватель en-US · chunk-0.m4a: final, 0 слов"},
        // The diagnostic lines belong to the system recogniser only.
        {EditProject::Engine::whisper, {}, "Речь не распознана. "},
    };
    for (const Case& c : cases) {
        Fixture f({{"kept", 0, 1}}, c.engine);
        f.engines->outcome.words = makeWords(c.result);
        f.engines->outcome.log = {"распознаватель en-US", "chunk-0.m4a: final, 0 слов"};
        f.transcribeAndWait();
        EXPECT_EQ(f.texts(), std::vector<std::string>{"kept"});
        EXPECT_EQ(f.session.errorMessage(), c.message);
        EXPECT_TRUE(f.session.project().transcribedAt.has_value());
        EXPECT_FALSE(f.session.project().captionsEnabled) << "nothing heard switches no captions on";
    }
}

TEST(EditSessionTranscription, AFailureIsShownAndChangesNothing) {
    Fixture f({{"kept", 0, 1}});
    f.engines->outcome.error = "Распознавание для этого языка недоступно офлайн.";
    f.transcribeAndWait();
    EXPECT_EQ(f.texts(), std::vector<std::string>{"kept"});
    EXPECT_EQ(f.session.errorMessage(), "Распознавание для этого языка недоступно офлайн.");
    EXPECT_FALSE(f.session.project().transcribedAt.has_value());
}

TEST(EditSessionTranscription, TheResultGoesToTheRecordingItWasMadeFor) {
    Fixture f({{"a-old", 0, 1}});
    const fs::path other = recording(f.dir.path(), "2026-12-12_11-00-00", {"program.mov"});
    std::promise<void> open;
    f.engines->gate = open.get_future().share();
    f.engines->outcome.words = makeWords({{"a-new", 0, 1}});
    f.session.transcribe();
    f.session.open(itemFor(other));
    EditProject p = f.session.project();
    p.words = makeWords({{"b", 0, 1}});
    f.session.setProject(p);
    open.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); }));
    EXPECT_EQ(f.texts(), std::vector<std::string>{"b"}) << "the open recording keeps its words";
    auto first = EditProject::load(f.folder);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->words.size(), 1u);
    EXPECT_EQ(first->words[0].text, "a-new");
    EXPECT_TRUE(first->captionsEnabled);
    f.scheduler->advance(1);
    auto second = EditProject::load(other);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->words.size(), 1u);
    EXPECT_EQ(second->words[0].text, "b");
}

// A project file of 100 MB is read off the main thread. A transcription of its recording that
// ends meanwhile reaches the stored project once that is in place, or its file when the session
// ends first; a cut tried meanwhile is refused rather than taken and lost.
TEST(EditSessionTranscription, WorkDuringALargeProjectsLoadIsNeverLost) {
    // Half a million words, a title and a cut of the user's.
    EditProject stored;
    for (int i = 0; i < 600000; ++i) stored.words.push_back(Word("распознанное", i * 0.5, i * 0.5 + 0.4, 0.9));
    stored.titles.push_back(TitleClip("Глава", 1, 3));
    stored.cuts.push_back(Cut(10, 11, Cut::Reason::manual));
    for (bool sessionEndsFirst : {false, true}) {
        SCOPED_TRACE(sessionEndsFirst ? "the session ends first" : "the project arrives");
        TempDir dir;
        const fs::path folder = recording(dir.path(), "large", {"program.mov"});
        const fs::path other = recording(dir.path(), "other", {"program.mov"});
        auto scheduler = std::make_shared<ManualScheduler>();
        auto engines = std::make_shared<ScriptedEngines>();
        auto session = std::make_unique<EditSession>(dir.path(), scheduler);
        session->setTranscriptionEngines(engines);
        session->open(itemFor(folder));
        std::promise<void> open;
        engines->gate = open.get_future().share();
        engines->outcome.words = makeWords({{"новое", 0, 1}, {"слово", 1, 2}});
        session->transcribe();
        // Meanwhile another recording opens, the project grows large, and the recording opens
        // again: its file is read off the main thread.
        session->open(itemFor(other));
        stored.sourceFile = "program.mov";
        ASSERT_TRUE(stored.save(folder));
        ASSERT_GE(fs::file_size(folder / "project.json"), std::uintmax_t(100) << 20);
        session->open(itemFor(folder));
        ASSERT_TRUE(session->isLoadingProject());
        open.set_value();
        ASSERT_TRUE(test::waitUntil([&] { return !session->isTranscribing(); }, std::chrono::seconds(60)));
        // Reading 100 MB takes far longer than handing over a result.
        EXPECT_TRUE(session->isLoadingProject());
        session->toggleCut(0, 1, Cut::Reason::manual);
        EXPECT_TRUE(session->project().cuts.empty());
        EXPECT_TRUE(session->undoStack().empty());

        std::optional<EditProject> result;
        if (sessionEndsFirst) {
            session.reset();
            result = EditProject::load(folder);
        } else {
            ASSERT_TRUE(test::waitUntil([&] { return !session->isLoadingProject(); }, std::chrono::seconds(120)));
            result = session->project();
            scheduler->advance(1);
            auto saved = EditProject::load(folder);
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->words, result->words);
        }
        ASSERT_TRUE(result);
        std::vector<std::string> texts;
        for (const Word& w : result->words) texts.push_back(w.text);
        EXPECT_EQ(texts, (std::vector<std::string>{"новое", "слово"}));
        EXPECT_EQ(result->titles.size(), 1u);
        EXPECT_EQ(result->cuts, stored.cuts);
    }
}

TEST(EditSessionExport, WritesIntoTheExportFolderAndReportsProgress) {
    Fixture f({{"a", 0, 1}});
    auto exporter = std::make_shared<ScriptedExporter>();
    std::vector<fs::path> revealed;
    f.session.setMovieExporter(exporter);
    f.session.setFileRevealer([&](const fs::path& file) { revealed.push_back(file); });
    f.session.revealExport();
    EXPECT_TRUE(revealed.empty()) << "nothing exported yet";

    EXPECT_EQ(EditSession::exportDestination("/r/2025-01-31_10-00-00", "14-05"),
              fs::path("/r/2025-01-31_10-00-00/export/2025-01-31_10-00-00_монтаж_14-05.mov"));

    std::promise<void> open;
    exporter->gate = open.get_future().share();
    f.session.setExportPreset(ExportPreset::h264High);
    f.session.exportMovie();
    EXPECT_TRUE(f.session.isExporting());
    f.session.exportMovie();  // ignored while one runs
    // Edits made meanwhile do not reach the running export.
    EditProject p = f.session.project();
    p.words = makeWords({{"changed", 0, 1}});
    f.session.setProject(p);
    open.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isExporting(); }));
    test::pumpEvents(std::chrono::milliseconds(20));
    ASSERT_EQ(exporter->calls.size(), 1u);
    EXPECT_EQ(exporter->calls[0].second, ExportPreset::h264High);
    EXPECT_EQ(exporter->projects[0].words[0].text, "a");
    const fs::path to = exporter->calls[0].first;
    EXPECT_EQ(to.parent_path(), f.folder / "export");
    EXPECT_TRUE(std::regex_match(to.filename().string(),
                                 std::regex("2026-12-12_10-00-00_монтаж_([01][0-9]|2[0-3])-[0-5][0-9]\\.mov")))
        << to;
    EXPECT_EQ(f.session.lastExport(), to);
    EXPECT_EQ(f.session.exportProgress(), 1.0);
    EXPECT_FALSE(f.session.errorMessage().has_value());
    f.session.revealExport();
    EXPECT_EQ(revealed, std::vector<fs::path>{to});

    exporter->failure = "Экспорт в этом формате недоступен";
    f.session.exportMovie();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isExporting(); }));
    EXPECT_EQ(f.session.errorMessage(), "Экспорт не удался: Экспорт в этом формате недоступен");
    EXPECT_EQ(f.session.lastExport(), to);
}

// Without a revealer of the window's, the export's folder is opened by its URL. A recording copied
// from another system may sit in a folder named in Latin-1: the URL carries the folder's bytes,
// percent-encoded, so it names that folder and no other.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    std::vector<QByteArray> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url.toEncoded()); }
};

TEST(EditSessionExport, RevealsAFolderNamedInLatin1ByItsBytes) {
    TempDir dir;
    const std::string name =
        "Aufnahme \xE9"
        "t\xE9";  // "Aufnahme été" in Latin-1
    const fs::path folder = recording(dir.path(), name, {"program.mov"});
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler);
    session.open(itemFor(folder));
    auto exporter = std::make_shared<ScriptedExporter>();
    session.setMovieExporter(exporter);
    session.exportMovie();
    ASSERT_TRUE(test::waitUntil([&] { return !session.isExporting(); }));
    test::pumpEvents(std::chrono::milliseconds(20));
    ASSERT_TRUE(session.lastExport());
    EXPECT_EQ(session.lastExport()->parent_path(), folder / "export");

    OpenedUrls opened;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    session.revealExport();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    std::string expected = "file://";
    const fs::path exportFolder = folder / "export";
    for (unsigned char c : exportFolder.native()) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            expected += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            expected += hex;
        }
    }
    ASSERT_EQ(opened.urls.size(), 1u);
    EXPECT_EQ(opened.urls[0].toStdString(), expected);
}

// Engines that throw, or that run until the session stops them, noting that they saw the stop
// and returned.
class UnrulyJobs final : public TranscriptionEngines, public MovieExporter {
public:
    bool throwing = false;
    std::atomic<int> started{0};
    std::atomic<int> stoppedAndReturned{0};

    TranscriptionOutcome transcribe(EditProject::Engine, const fs::path&, const std::string&, const Progress&,
                                    std::stop_token stop) override {
        run(stop);
        return {};
    }
    std::optional<std::string> exportMovie(const fs::path&, const EditProject&, const fs::path&, ExportPreset,
                                           const std::function<void(double)>&, std::stop_token stop) override {
        run(stop);
        return std::string("остановлен");
    }

private:
    void run(const std::stop_token& stop) {
        ++started;
        if (throwing) throw std::runtime_error("vector::_M_range_check");
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Still working a little after the stop, as an engine finishing its chunk does.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++stoppedAndReturned;
    }
};

TEST(EditSessionJobs, AnExceptionInAJobBecomesItsFailureText) {
    Fixture f({{"a", 0, 1}});
    auto jobs = std::make_shared<UnrulyJobs>();
    jobs->throwing = true;
    f.session.setTranscriptionEngines(jobs);
    f.session.setMovieExporter(jobs);
    f.session.transcribe();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isTranscribing(); }));
    EXPECT_EQ(f.session.errorMessage(), "Распознавание не удалось: внутренняя ошибка программы");
    ASSERT_EQ(f.session.project().words.size(), 1u);
    f.session.exportMovie();
    ASSERT_TRUE(test::waitUntil([&] { return !f.session.isExporting(); }));
    EXPECT_EQ(f.session.errorMessage(), "Экспорт не удался: внутренняя ошибка программы");
    EXPECT_FALSE(f.session.lastExport().has_value());
    // Both can run again.
    jobs->throwing = false;
    f.session.setErrorMessage(std::nullopt);
    f.session.transcribe();
    f.session.exportMovie();
    ASSERT_TRUE(test::waitUntil([&] { return jobs->started == 4; }));
}

TEST(EditSessionJobs, QuittingDuringEachJobStopsItAndWaitsForIt) {
    for (int jobs : {1, 2, 3}) {  // transcription, export, both
        SCOPED_TRACE(jobs);
        TempDir dir;
        const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
        auto unruly = std::make_shared<UnrulyJobs>();
        {
            auto session = std::make_unique<EditSession>(dir.path(), std::make_shared<ManualScheduler>());
            session->setTranscriptionEngines(unruly);
            session->setMovieExporter(unruly);
            session->open(itemFor(folder));
            if (jobs & 1) session->transcribe();
            if (jobs & 2) session->exportMovie();
            const int expected = std::popcount(unsigned(jobs));
            ASSERT_TRUE(test::waitUntil([&] { return unruly->started == expected; }));
            session.reset();
            // Gone only once every job has returned.
            EXPECT_EQ(unruly->stoppedAndReturned, expected);
        }
        // Their results, had any been posted, find no session.
        test::pumpEvents(std::chrono::milliseconds(20));
        EXPECT_EQ(unruly.use_count(), 1);
    }
}

}  // namespace
}  // namespace qev

#include "EditSessionJobsTest.moc"
