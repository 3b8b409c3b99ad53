// The edit session headless: opening, the change rule, autosave on a clock of the test's own,
// undo, and the cut, caption and title commands as tables of commands and resulting projects.
#include "editor/core/EditSession.h"
#include "editor/core/ProjectFile.h"
#include "editor/core/ProjectJournal.h"
#include "platform/Paths.h"
#include "support/NetLogLines.h"
#include "support/TestSupport.h"
#include "EditTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <csignal>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <future>
#include <span>
#include <thread>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

using namespace qev;
using qev::test::makeWords;
using qev::test::ManualScheduler;
using qev::test::TempDir;
using qev::test::W;
namespace fs = std::filesystem;

namespace {

// The arguments of every rebuild request the session made.
struct RebuildLog {
    explicit RebuildLog(EditSession& session) {
        QObject::connect(&session, &EditSession::previewRebuildRequested, &receiver,
                         [this](bool immediately) { requests.push_back(immediately); });
    }
    QObject receiver;  // ends the connection with this log
    std::vector<bool> requests;
};

struct ChangeCount {
    explicit ChangeCount(EditSession& session) {
        QObject::connect(&session, &EditSession::projectChanged, &receiver, [this] { ++count; });
    }
    QObject receiver;  // ends the connection with this count
    int count = 0;
};

void touch(const fs::path& file, const std::string& text = "x") { std::ofstream(file, std::ios::binary) << text; }

fs::path recording(const fs::path& root, const std::string& name, std::initializer_list<const char*> files) {
    fs::create_directories(root / name);
    for (const char* f : files) touch(root / name / f);
    return root / name;
}

RecordingItem itemFor(const fs::path& folder) {
    for (const auto& item : RecordingItem::scan(folder.parent_path())) {
        if (item.folder == folder) return item;
    }
    return RecordingItem{folder, Date::min(), {}, false};
}

struct Span {
    double a, b;
    // Times computed from word bounds and margins carry rounding of their own.
    bool operator==(const Span& o) const { return std::abs(a - o.a) < 1e-9 && std::abs(b - o.b) < 1e-9; }
};

std::vector<Span> spans(const std::vector<Cut>& cuts) {
    std::vector<Span> out;
    for (const auto& c : cuts) out.push_back({c.start, c.end});
    return out;
}

void PrintTo(const Span& s, std::ostream* os) { *os << "[" << s.a << ", " << s.b << "]"; }

// A project of 60,000 words: its file is many megabytes, more than the session reads on the
// main thread.
EditProject largeProject() {
    EditProject project;
    std::vector<W> timings;
    for (int i = 0; i < 60000; ++i) timings.push_back({"слово", i * 0.5, i * 0.5 + 0.4});
    project.words = makeWords(timings);
    return project;
}

// A session with one open recording holding `words`, over a root of its own.
struct Fixture {
    TempDir dir;
    test::OwnSupportFolder support{dir.path() / "support"};
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
    EditSession session{dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); }};

    explicit Fixture(const std::vector<W>& words = {}) {
        session.open(itemFor(folder));
        EditProject p = session.project();
        p.words = makeWords(words);
        session.setProject(p);
        scheduler->advance(1);
        session.waitForSaves();
    }
    void select(int lower, int upper) { session.setSelection(WordRange{lower, upper}); }
};

}  // namespace

TEST(EditScheduler, QtTimersRunInOrderAndCancelledWorkNeverRuns) {
    QtEditScheduler scheduler;
    std::vector<std::string> ran;
    auto cancelled = scheduler.after(0.01, [&] { ran.push_back("cancelled"); });
    scheduler.after(0.02, [&] {
        ran.push_back("second");
        // Work may schedule more work.
        scheduler.after(0, [&] { ran.push_back("third"); });
    });
    scheduler.after(0.0, [&] { ran.push_back("first"); });
    scheduler.cancel(cancelled);
    scheduler.cancel(12345);
    ASSERT_TRUE(test::waitUntil([&] { return ran.size() >= 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
}

// Pokes at a steady pace put the work off by the pause each time, but never past the ceiling
// counted from the first poke since it last ran.
TEST(EditScheduler, ACappedDebounceRunsAfterThePauseOrAtTheCeiling) {
    struct Case {
        const char* name;
        double every;             // seconds between pokes
        int pokes;                // from time 0
        std::vector<double> ran;  // when the work ran, up to 3 s
    };
    const Case cases[] = {
        {"one poke", 0, 1, {0.4}},
        {"a short burst", 0.1, 3, {0.6}},
        {"steady pokes", 0.1, 30, {1.0, 2.0, 3.0}},
        {"pokes slower than the pause", 0.5, 4, {0.4, 0.9, 1.4, 1.9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scheduler = std::make_shared<ManualScheduler>();
        double now = 0;
        std::vector<double> ran;
        CappedDebounce debounce(scheduler, 0.4, 1.0, [&] { ran.push_back(now); });
        // On a 10 ms tick; work due at a tick runs while the clock moves to it.
        const int step = c.every > 0 ? int(std::lround(c.every * 100)) : 1;
        for (int tick = 0; tick < 300; ++tick) {
            now = tick * 0.01;
            if (tick % step == 0 && tick / step < c.pokes) debounce.poke();
            scheduler->advance(0.01);
        }
        ASSERT_EQ(ran.size(), c.ran.size());
        for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_NEAR(ran[i], c.ran[i] - 0.01, 1e-6) << i;
    }
    // Cancelled, it never runs.
    auto scheduler = std::make_shared<ManualScheduler>();
    int runs = 0;
    CappedDebounce debounce(scheduler, 0.4, 1.0, [&] { ++runs; });
    debounce.poke();
    EXPECT_TRUE(debounce.pending());
    debounce.cancel();
    EXPECT_FALSE(debounce.pending());
    scheduler->advance(2);
    EXPECT_EQ(runs, 0);
}

TEST(EditSession, OpeningPicksTheEditableMovie) {
    struct Case {
        std::initializer_list<const char*> files;
        std::optional<std::string> editable;
    };
    const Case cases[] = {
        {{"screen.mov", "microphone.wav"}, "screen.mov"},
        {{"camera.mov", "program.mov"}, "program.mov"},
        {{"camera.mov", "screen.mov"}, "camera.mov"},
        {{"microphone.wav"}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto scheduler = std::make_shared<ManualScheduler>();
        fs::path folder = recording(dir.path(), "rec", c.files);
        EditSession session(dir.path(), scheduler);
        ASSERT_EQ(session.recordings().size(), 1u);
        session.open(session.recordings()[0]);
        if (!c.editable) {
            EXPECT_EQ(session.errorMessage(), "В этой папке нет видео.");
            EXPECT_FALSE(session.current());
            EXPECT_FALSE(session.sourceURL());
            EXPECT_EQ(scheduler->pending(), 0u);
            continue;
        }
        EXPECT_EQ(session.sourceURL(), folder / *c.editable);
        EXPECT_EQ(session.project().sourceFile, *c.editable);
        // The default project is written 0.4 s later, with that source file.
        scheduler->advance(0.39);
        EXPECT_FALSE(session.isSaving());
        EXPECT_FALSE(fs::exists(folder / "project.json"));
        scheduler->advance(0.02);
        session.waitForSaves();
        auto saved = EditProject::load(folder);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->sourceFile, *c.editable);
    }
}

TEST(EditSession, OpeningAFolderWithoutMovieLeavesTheOpenRecording) {
    Fixture f({{"a", 0, 1}, {"b", 1, 2}});
    f.session.toggleCut(0, 1, Cut::Reason::manual);
    f.select(0, 1);
    const EditProject before = f.session.project();
    fs::path audio = recording(f.dir.path(), "audio only", {"microphone.wav"});
    f.session.open(itemFor(audio));
    EXPECT_EQ(f.session.errorMessage(), "В этой папке нет видео.");
    EXPECT_EQ(f.session.current()->folder, f.folder);
    EXPECT_EQ(f.session.project(), before);
    EXPECT_EQ(f.session.selection(), (WordRange{0, 1}));
    EXPECT_EQ(f.session.undoStack().size(), 1u);
}

TEST(EditSession, DurationOfTheMovieReplacesTheStoredOneBeyondTheTolerance) {
    struct Case {
        double stored;
        std::optional<double> movie;
        double expected;
    };
    const Case cases[] = {{10, 12.5, 12.5}, {10, 10.01, 10}, {10, 10.02, 10.02}, {10, std::nullopt, 10}, {10, 0, 10}};
    for (const auto& c : cases) {
        TempDir dir;
        fs::path folder = recording(dir.path(), "rec", {"program.mov"});
        EditProject stored;
        stored.duration = c.stored;
        ASSERT_TRUE(stored.save(folder));
        auto scheduler = std::make_shared<ManualScheduler>();
        EditSession session(dir.path(), scheduler, [&](const fs::path& movie, auto done) {
            EXPECT_EQ(movie, folder / "program.mov");
            done(c.movie);
        });
        RebuildLog rebuilds(session);
        session.open(session.recordings().at(0));
        EXPECT_EQ(session.project().duration, c.expected);
        // The preview is rebuilt at once whatever the loading gave.
        ASSERT_FALSE(rebuilds.requests.empty());
        EXPECT_TRUE(rebuilds.requests.back());
    }
}

TEST(EditSession, ALengthArrivingAfterAnotherRecordingOpenedIsNotApplied) {
    TempDir dir;
    fs::path first = recording(dir.path(), "first", {"program.mov"});
    fs::path second = recording(dir.path(), "second", {"program.mov"});
    auto scheduler = std::make_shared<ManualScheduler>();
    std::map<fs::path, std::function<void(std::optional<double>)>> waiting;
    EditSession session(dir.path(), scheduler, [&](const fs::path& movie, auto done) { waiting[movie] = done; });
    RebuildLog rebuilds(session);
    session.open(itemFor(first));
    session.open(itemFor(second));
    EXPECT_TRUE(rebuilds.requests.empty());
    waiting.at(first / "program.mov")(33.0);
    EXPECT_EQ(session.project().duration, 0);
    EXPECT_TRUE(rebuilds.requests.empty());
    waiting.at(second / "program.mov")(44.0);
    EXPECT_EQ(session.project().duration, 44.0);
    EXPECT_EQ(rebuilds.requests.back(), true);
    // A session gone before the answer comes is not touched.
    std::function<void(std::optional<double>)> late;
    {
        EditSession gone(dir.path(), scheduler, [&](const fs::path&, auto done) { late = done; });
        gone.open(itemFor(first));
    }
    late(12.0);
}

TEST(EditSession, AutosaveWritesOnce04SecondsAfterTheLastOfABurst) {
    Fixture f;
    int saves = 0;
    QObject receiver;  // ends the connection before `saves` goes
    QObject::connect(&f.session, &EditSession::projectSaved, &receiver, [&] { ++saves; });
    auto project = [&] { return EditProject::load(f.folder); };
    const auto before = project();
    // A burst shorter than the ceiling: each change restarts the pause.
    for (int i = 1; i <= 4; ++i) {
        EditProject p = f.session.project();
        p.language = "lang-" + std::to_string(i);
        f.session.setProject(p);
        f.scheduler->advance(0.15);
        EXPECT_FALSE(f.session.isSaving()) << i;
        EXPECT_EQ(project(), before) << i;
    }
    EXPECT_EQ(f.scheduler->pending(), 2u);  // the pause and the ceiling
    f.scheduler->advance(0.249);
    EXPECT_FALSE(f.session.isSaving());
    f.scheduler->advance(0.002);
    EXPECT_TRUE(f.session.isSaving());
    f.session.waitForSaves();
    ASSERT_TRUE(project());
    EXPECT_EQ(project()->language, "lang-4");
    EXPECT_EQ(f.scheduler->pending(), 0u);
    EXPECT_EQ(saves, 1);
}

TEST(EditSession, ChangeRuleRebuildsThePreviewOnlyForWhatItShows) {
    using Edit = std::function<void(EditProject&)>;
    const std::pair<const char*, Edit> quiet[] = {
        {"fillers", [](EditProject& p) { p.fillers = {"ну"}; }},
        {"language", [](EditProject& p) { p.language = "en-US"; }},
        {"engine", [](EditProject& p) { p.engine = EditProject::Engine::apple; }},
        {"pause threshold", [](EditProject& p) { p.pauseThreshold = 0.5; }},
        {"unchanged", [](EditProject&) {}},
    };
    const std::pair<const char*, Edit> shown[] = {
        {"caption style", [](EditProject& p) { p.captions = *CaptionStyle::preset("word"); }},
        {"captions on", [](EditProject& p) { p.captionsEnabled = true; }},
        {"cuts", [](EditProject& p) { p.cuts.push_back(Cut(1, 2, Cut::Reason::manual)); }},
        {"words", [](EditProject& p) { p.words.push_back(Word("x", 1, 2, 1)); }},
        {"titles", [](EditProject& p) { p.titles.push_back(TitleClip("t", 0, 1)); }},
        {"aspect", [](EditProject& p) { p.exportAspect = ExportAspect::square; }},
        {"reframe", [](EditProject& p) { p.autoReframe = false; }},
        {"duration", [](EditProject& p) { p.duration = 61; }},
        {"row breaks", [](EditProject& p) { p.captionLineBreaks.insert(QUuid::createUuid()); }},
    };
    for (bool rebuild : {false, true}) {
        using Table = std::span<const std::pair<const char*, Edit>>;
        for (const auto& [name, edit] : rebuild ? Table(shown) : Table(quiet)) {
            Fixture f;
            RebuildLog rebuilds(f.session);
            EditProject p = f.session.project();
            edit(p);
            f.session.setProject(p);
            EXPECT_EQ(rebuilds.requests, rebuild ? std::vector<bool>{false} : std::vector<bool>{}) << name;
            // Either way it is saved.
            EXPECT_TRUE(f.session.hasPendingSave()) << name;
            f.scheduler->advance(0.4);
            f.session.waitForSaves();
            EXPECT_EQ(EditProject::load(f.folder), p) << name;
        }
    }
}

TEST(EditSession, UnreadableProjectFileIsKeptAsideNeverOverwritten) {
    TempDir dir;
    fs::path folder = recording(dir.path(), "rec", {"program.mov"});
    const std::string broken = "{\"words\": [{\"text\": \"без идентификатора\"}]}";
    touch(folder / "project.json", broken);
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler);
    session.open(session.recordings().at(0));
    EXPECT_EQ(session.project().words.size(), 0u);
    ASSERT_TRUE(session.errorMessage());
    EXPECT_NE(session.errorMessage()->find(".unreadable"), std::string::npos);
    // Nothing moved or written until the save.
    EXPECT_EQ(test::readFile(folder / "project.json"), broken);
    scheduler->advance(0.4);
    session.waitForSaves();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".unreadable") aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readFile(aside[0]), broken);
    EXPECT_NE(session.errorMessage()->find(aside[0].filename().string()), std::string::npos);
    EXPECT_TRUE(EditProject::load(folder));
    // Later saves write the project as usual and leave the kept file alone.
    session.addTitle(1);
    scheduler->advance(0.4);
    session.waitForSaves();
    EXPECT_EQ(EditProject::load(folder)->titles.size(), 1u);
    EXPECT_EQ(test::readFile(aside[0]), broken);
}

// A recording copied from another system may have a folder name that is not UTF-8 (here Latin-1
// bytes). Its project reads, edits save into it, and nothing is kept aside as unreadable.
TEST(EditSession, AFolderNamedInLatin1OpensEditsAndSaves) {
    TempDir dir;
    const std::string name =
        "Aufnahme \xE9"
        "t\xE9 \xFC"
        "ber";  // "Aufnahme été über" in Latin-1
    fs::path folder = recording(dir.path(), name, {"program.mov"});
    EditProject stored;
    stored.words = makeWords({{"привет", 1, 1.5}, {"мир", 2, 2.5}});
    ASSERT_TRUE(stored.save(folder));
    EXPECT_EQ(EditProject::load(folder), stored);

    auto scheduler = std::make_shared<ManualScheduler>();
    {
        EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(10.0); });
        ASSERT_EQ(session.recordings().size(), 1u);
        EXPECT_EQ(session.recordings()[0].folder.filename().native(), name);
        session.open(session.recordings()[0]);
        EXPECT_FALSE(session.errorMessage()) << *session.errorMessage();
        EXPECT_EQ(session.project().words, stored.words);
        EXPECT_EQ(session.sourceURL(), folder / "program.mov");

        session.setSelection(WordRange{1, 1});
        session.deleteSelection();
        scheduler->advance(0.4);
        session.waitForSaves();
        EXPECT_FALSE(session.errorMessage()) << *session.errorMessage();
        auto saved = EditProject::load(folder);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->cuts.size(), 1u);
        EXPECT_EQ(saved->duration, 10.0);

        session.addTitle(1);
    }
    // The last edit was written when the session ended.
    auto saved = EditProject::load(folder);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->titles.size(), 1u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // No temporary file is left; the openings' lock stays for the next one.
    EXPECT_EQ(names, (std::vector<std::string>{"program.mov", "project.json", "project.json.lock"}));
}

// A project file of many megabytes is read off the main thread: the session says it is loading,
// saves nothing over the file meanwhile, and then holds the stored project.
TEST(EditSession, ALargeProjectLoadsOffTheMainThread) {
    TempDir dir;
    fs::path folder = recording(dir.path(), "long", {"program.mov"});
    const EditProject stored = largeProject();
    ASSERT_TRUE(stored.save(folder));
    ASSERT_GT(fs::file_size(folder / "project.json"), EditSession::backgroundLoadBytes);
    const std::string bytes = test::readFile(folder / "project.json");

    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler);
    int loadingChanges = 0;
    QObject::connect(&session, &EditSession::loadingProjectChanged, [&] { ++loadingChanges; });
    session.open(session.recordings().at(0));
    ASSERT_TRUE(session.isLoadingProject());
    EXPECT_TRUE(session.project().words.empty());
    EXPECT_EQ(session.project().sourceFile, "program.mov");
    // An edit meanwhile is never saved over the stored file.
    session.addTitle(1);
    scheduler->advance(1);
    EXPECT_EQ(test::readFile(folder / "project.json"), bytes);

    ASSERT_TRUE(test::waitUntil([&] { return !session.isLoadingProject(); }, std::chrono::seconds(60)));
    EXPECT_EQ(loadingChanges, 2);
    EXPECT_FALSE(session.errorMessage());
    EXPECT_EQ(session.project().words, stored.words);
    // From now on edits are saved as usual (a project this large off the window's thread).
    session.addTitle(1);
    scheduler->advance(0.4);
    session.flushPendingSave();
    auto saved = EditProject::load(folder);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->words.size(), stored.words.size());
    EXPECT_EQ(saved->titles.size(), 1u);
}

// Another recording opened while a large project is read: the late project goes nowhere.
TEST(EditSession, ALargeProjectArrivingAfterAnotherOpenedIsDropped) {
    TempDir dir;
    fs::path large = recording(dir.path(), "large", {"program.mov"});
    fs::path small = recording(dir.path(), "small", {"camera.mov"});
    const EditProject stored = largeProject();
    ASSERT_TRUE(stored.save(large));
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler);
    session.open(itemFor(large));
    ASSERT_TRUE(session.isLoadingProject());
    session.open(itemFor(small));
    EXPECT_FALSE(session.isLoadingProject());
    test::pumpEvents(std::chrono::milliseconds(3000));
    EXPECT_EQ(session.current()->folder, small);
    EXPECT_TRUE(session.project().words.empty());
    EXPECT_EQ(session.project().sourceFile, "camera.mov");
}

// Quitting while a large project is read: the reading stops within its step and the session
// ends without waiting for the rest; so does a reading another opening made useless.
TEST(EditSession, QuittingWhileALargeProjectLoadsStopsTheReading) {
    TempDir dir;
    fs::path large = recording(dir.path(), "large", {"program.mov"});
    fs::path small = recording(dir.path(), "small", {"camera.mov"});
    // Some 60 MB: many thousands of the reader's steps.
    EditProject stored;
    std::vector<W> timings;
    for (int i = 0; i < 400000; ++i) timings.push_back({"слово", i * 0.5, i * 0.5 + 0.4});
    stored.words = makeWords(timings);
    ASSERT_TRUE(stored.save(large));
    const auto words = std::uint64_t(stored.words.size());
    stored = EditProject{};

    enum class Quit { atOnce, whileReading, afterAnotherOpened };
    for (Quit quit : {Quit::atOnce, Quit::whileReading, Quit::afterAnotherOpened}) {
        SCOPED_TRACE(int(quit));
        const std::uint64_t before = project_file::wordsRead();
        {
            EditSession session(dir.path(), std::make_shared<ManualScheduler>());
            session.open(itemFor(large));
            ASSERT_TRUE(session.isLoadingProject());
            if (quit == Quit::whileReading) {
                ASSERT_TRUE(
                    test::waitUntil([&] { return project_file::wordsRead() > before; }, std::chrono::seconds(60)));
            }
            if (quit == Quit::afterAnotherOpened) {
                session.open(itemFor(small));
                EXPECT_FALSE(session.isLoadingProject());
            }
        }
        // The reading ended part-way: the rest of the words were never read.
        EXPECT_LT(project_file::wordsRead() - before, words);
        // Nothing of it is written anywhere.
        auto kept = EditProject::load(large);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->words.size(), words);
    }
}

// Every autosave, of a large project and of a small one, is encoded and written off the window's
// thread; what follows it (another opening, the session's end) waits for it, so every edit lands
// in order.
TEST(EditSession, AutosavesAreWrittenOffTheWindowsThreadAndLandBeforeWhatFollows) {
    TempDir dir;
    fs::path large = recording(dir.path(), "large", {"program.mov"});
    fs::path small = recording(dir.path(), "small", {"camera.mov"});
    const EditProject stored = largeProject();
    ASSERT_TRUE(stored.save(large));
    auto scheduler = std::make_shared<ManualScheduler>();
    {
        int saved = 0;
        EditSession session(dir.path(), scheduler);
        QObject::connect(&session, &EditSession::projectSaved, [&] { ++saved; });
        session.open(itemFor(large));
        ASSERT_TRUE(test::waitUntil([&] { return !session.isLoadingProject(); }, std::chrono::seconds(60)));
        for (int edit = 1; edit <= 3; ++edit) {
            session.addTitle(edit);
            scheduler->advance(EditSession::autosaveDelay);
            // Handed over: its outcome comes back through the event loop or a wait for it.
            EXPECT_TRUE(session.isSaving());
            session.waitForSaves();
            EXPECT_FALSE(session.isSaving());
            EXPECT_EQ(saved, edit);
            EXPECT_EQ(session.savedRevision(), session.revision());
            ASSERT_TRUE(EditProject::load(large));
            EXPECT_EQ(EditProject::load(large)->titles.size(), std::size_t(edit));
            // Encoded and written there, not here.
            EXPECT_NE(session.lastSaveThread(), std::thread::id());
            EXPECT_NE(session.lastSaveThread(), std::this_thread::get_id());
        }
        // Handed over, then another recording opens at once: the file has the edit by then.
        session.addTitle(4);
        scheduler->advance(EditSession::autosaveDelay);
        EXPECT_TRUE(session.isSaving());
        session.open(itemFor(small));
        ASSERT_TRUE(EditProject::load(large));
        EXPECT_EQ(EditProject::load(large)->titles.size(), 4u);
        // A small project is written there too.
        session.addTitle(1);
        scheduler->advance(EditSession::autosaveDelay);
        EXPECT_TRUE(session.isSaving());
        ASSERT_TRUE(test::waitUntil([&] { return !session.isSaving(); }));
        ASSERT_TRUE(EditProject::load(small));
        EXPECT_EQ(EditProject::load(small)->titles.size(), 1u);
        EXPECT_NE(session.lastSaveThread(), std::this_thread::get_id());
        // And the session's end right after a handed-over write.
        session.open(itemFor(large));
        ASSERT_TRUE(test::waitUntil([&] { return !session.isLoadingProject(); }, std::chrono::seconds(60)));
        session.addTitle(5);
        scheduler->advance(EditSession::autosaveDelay);
        EXPECT_TRUE(session.isSaving());
    }
    auto saved = EditProject::load(large);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->titles.size(), 5u);
    EXPECT_EQ(saved->words, stored.words);
}

// Changes at a steady pace that never leaves the 0.4 s pause, on the session's clock driven by
// hand: no change stays off the disk longer than the ceiling, and each file written holds exactly
// the project of the change it was taken at.
TEST(EditSession, SteadyChangesAreSavedWithinTheCeiling) {
    struct Case {
        const char* name;
        double every;  // seconds between changes
        std::function<void(EditSession&, int)> change;
    };
    const Case cases[] = {
        {"cuts every 0.1 s", 0.1,
         [](EditSession& s, int n) {
             const Word& word = s.project().words[std::size_t(n) % 50];
             s.toggleCut(word.start, word.end, Cut::Reason::manual);
         }},
        {"word texts every 0.1 s", 0.1,
         [](EditSession& s, int n) { s.setWordText(n % 50, "слово" + std::to_string(n)); }},
        {"marks every 0.3 s", 0.3,
         [](EditSession& s, int n) { s.setBreak(s.project().words[std::size_t(n) % 50].id, n % 2 == 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<W> timings;
        for (int i = 0; i < 2000; ++i) timings.push_back({"слово", i * 0.5, i * 0.5 + 0.4});
        Fixture f(timings);
        ASSERT_EQ(f.session.savedRevision(), f.session.revision());
        std::map<std::uint64_t, double> changedAt;  // revision -> the clock's time of the change
        double now = 0;
        for (int n = 0; n < 100; ++n) {
            c.change(f.session, n);
            changedAt[f.session.revision()] = now;
            f.scheduler->advance(c.every);
            now += c.every;
            // A write handed over is waited for with the clock standing still.
            if (f.session.isSaving()) {
                f.session.waitForSaves();
                // Taken at once, with no change in between: the file is the session's project.
                ASSERT_EQ(f.session.savedRevision(), f.session.revision());
                EXPECT_EQ(EditProject::load(f.folder), f.session.project()) << n;
            }
            const auto oldestUnsaved = changedAt.upper_bound(f.session.savedRevision());
            if (oldestUnsaved != changedAt.end()) {
                EXPECT_LE(now - oldestUnsaved->second, EditSession::autosaveCeiling + 1e-6) << n;
            }
        }
    }
}

// A write under way is never given up for a change that comes meanwhile: it completes with the
// project as it was when it began, and the change's own write follows.
TEST(EditSession, AWriteUnderWayIsNotGivenUpForANewerChange) {
    TempDir dir;
    fs::path large = recording(dir.path(), "large", {"program.mov"});
    const EditProject stored = largeProject();
    ASSERT_TRUE(stored.save(large));
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler);
    session.open(itemFor(large));
    ASSERT_TRUE(test::waitUntil([&] { return !session.isLoadingProject(); }, std::chrono::seconds(60)));
    scheduler->advance(1);
    session.waitForSaves();
    std::map<std::uint64_t, std::vector<Cut>> cutsAt;  // revision -> the cuts it held
    const Word& word = session.project().words[7];
    session.toggleCut(word.start, word.end, Cut::Reason::manual);
    cutsAt[session.revision()] = session.project().cuts;
    const std::uint64_t handedOver = session.revision();
    scheduler->advance(EditSession::autosaveDelay);
    ASSERT_TRUE(session.isSaving());
    // Changes one after another for as long as the write is under way.
    int changes = 0;
    while (session.isSaving()) {
        session.toggleCut(word.start, word.end, Cut::Reason::manual);
        cutsAt[session.revision()] = session.project().cuts;
        ++changes;
        QCoreApplication::processEvents();
    }
    EXPECT_GT(changes, 0);
    EXPECT_GE(session.savedRevision(), handedOver);
    auto saved = EditProject::load(large);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(cutsAt.contains(session.savedRevision()));
    EXPECT_EQ(saved->cuts, cutsAt[session.savedRevision()]);
    EXPECT_EQ(saved->words, stored.words);
    EXPECT_FALSE(session.errorMessage());
    // The last change's own write follows.
    EXPECT_TRUE(session.hasPendingSave());
    scheduler->advance(EditSession::autosaveCeiling);
    session.waitForSaves();
    EXPECT_EQ(session.savedRevision(), session.revision());
    EXPECT_EQ(EditProject::load(large)->cuts, session.project().cuts);
}

TEST(EditSession, PendingSaveGoesToItsOwnRecordingBeforeAnotherOpensOrTheSessionEnds) {
    TempDir dir;
    fs::path first = recording(dir.path(), "first", {"program.mov"});
    fs::path second = recording(dir.path(), "second", {"camera.mov"});
    auto scheduler = std::make_shared<ManualScheduler>();
    {
        EditSession session(dir.path(), scheduler);
        session.open(itemFor(first));
        scheduler->advance(1);
        session.addTitle(3);
        scheduler->advance(0.1);
        session.open(itemFor(second));
        auto saved = EditProject::load(first);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->titles.size(), 1u);
        EXPECT_EQ(saved->sourceFile, "program.mov");
        EXPECT_TRUE(session.project().titles.empty());
        // Ending the session writes what is pending.
        session.addTitle(5);
        EXPECT_TRUE(session.hasPendingSave());
    }
    auto saved = EditProject::load(second);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->titles.size(), 1u);
    EXPECT_EQ(saved->sourceFile, "camera.mov");
}

namespace {

// Ways a recording's folder stops taking writes, and how each is put right. A read-only folder
// stops only a user who is not root; the others stop anyone.
struct WriteFailure {
    const char* name;
    std::function<void(const fs::path&)> fail;
    std::function<void(const fs::path&)> mend;
    // The reason the user is told, and the system's, as the log says it.
    std::string told;
    int error = 0;
    // Mending makes another folder at the path: the project's own is gone for good, and nothing
    // of it is written into the new one.
    bool replaced = false;
};

std::vector<WriteFailure> writeFailures() {
    std::vector<WriteFailure> ways{
        // An unplugged drive, a deleted recording.
        {"the folder is gone", [](const fs::path& folder) { fs::remove_all(folder); },
         [](const fs::path& folder) { fs::create_directories(folder); }, "этой папки больше нет", ENOENT, true},
        {"a folder stands in the way of the file",
         [](const fs::path& folder) {
             fs::remove(folder / "project.json");
             fs::create_directories(folder / "project.json" / "inside");
         },
         [](const fs::path& folder) { fs::remove_all(folder / "project.json"); }, "на месте файла проекта стоит папка",
         EISDIR},
    };
    if (::geteuid() != 0) {
        ways.push_back(
            {"a read-only folder",
             [](const fs::path& folder) {
                 fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                 fs::perm_options::remove);
             },
             [](const fs::path& folder) { fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add); },
             "нет прав на запись в эту папку", EACCES});
    }
    return ways;
}

// The cuts the folder's file holds; none when there is no file that loads.
std::size_t cutsOnDisk(const fs::path& folder) {
    auto stored = EditProject::load(folder);
    return stored ? stored->cuts.size() : 0;
}

// Lets `seconds` of the session's clock pass in steps, each write handed over landing before
// the clock goes on.
void letTimePass(ManualScheduler& scheduler, EditSession& session, double seconds) {
    for (double passed = 0; passed < seconds - 1e-9; passed += 0.1) {
        scheduler.advance(0.1);
        session.waitForSaves();
    }
}

}  // namespace

// A change stays owed to the disk until a write of it lands: a failed write is tried again with
// nothing else changing, is told once, and the message goes when the write lands.
TEST(EditSession, AFailedAutosaveIsTriedAgainUntilItLands) {
    for (const WriteFailure& way : writeFailures()) {
        SCOPED_TRACE(way.name);
        test::NetLogFolder log;
        Fixture f({{"a", 0, 1}, {"b", 1, 2}});
        way.fail(f.folder);
        f.session.toggleCut(0, 1, Cut::Reason::manual);
        f.scheduler->advance(EditSession::autosaveDelay);
        f.session.waitForSaves();
        // Named by the folder written to, and why it took no write.
        const std::string told = "Не удалось сохранить проект в папке «" + f.folder.string() + "»: " + way.told + ".";
        EXPECT_EQ(f.session.errorMessage(), told);
        EXPECT_EQ(cutsOnDisk(f.folder), 0u);
        // Still failing: the tries go on, the user is told once.
        letTimePass(*f.scheduler, f.session, 20);
        EXPECT_TRUE(f.session.hasUnsavedChanges());
        EXPECT_EQ(log.texts(), std::vector<std::string>{"editor: could not save project.json in " + f.folder.string() +
                                                        ": " + std::generic_category().message(way.error)});
        // The folder takes writes again and nothing changes: the cut lands all the same; in
        // another folder at its path, never.
        way.mend(f.folder);
        letTimePass(*f.scheduler, f.session, 5);
        if (way.replaced) {
            EXPECT_FALSE(fs::exists(f.folder / "project.json"));
            EXPECT_TRUE(f.session.hasUnsavedChanges());
            EXPECT_EQ(f.session.errorMessage(), told);
            continue;
        }
        EXPECT_EQ(cutsOnDisk(f.folder), 1u);
        EXPECT_FALSE(f.session.hasPendingSave());
        EXPECT_FALSE(f.session.hasUnsavedChanges());
        EXPECT_EQ(f.session.savedRevision(), f.session.revision());
        EXPECT_FALSE(f.session.errorMessage());
    }
}

// Each opening whose edits could not be written keeps them in a copy of its own: a later opening's
// copy never takes the place of an earlier one, whose edits are nowhere else; the same opening's
// later copy replaces its own.
TEST(EditSession, AnUnsavedCopyNeverTakesThePlaceOfAnEarlierOne) {
    const WriteFailure way = writeFailures()[1];  // a folder stands in the way of the file
    test::NetLogFolder log;
    TempDir dir;
    auto scheduler = std::make_shared<ManualScheduler>();
    const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
    const fs::path root = log.paths().applicationSupport() / "Unsaved projects";
    std::vector<fs::path> copies;
    for (int opening = 0; opening < 3; ++opening) {
        SCOPED_TRACE(opening);
        auto session = std::make_unique<EditSession>(dir.path(), scheduler);
        session->open(itemFor(folder));
        if (opening == 0) {
            EditProject p = session->project();
            p.words = makeWords({{"a", 0, 1}, {"b", 1, 2}, {"c", 2, 3}});
            session->setProject(p);
        }
        letTimePass(*scheduler, *session, 1);
        ASSERT_EQ(session->project().words.size(), 3u);
        // The file as the openings find it: the failure below takes it away.
        const std::string saved = test::readFile(folder / "project.json");
        way.fail(folder);
        // Each opening cuts a word of its own.
        session->toggleCut(opening, opening + 1, Cut::Reason::manual);
        letTimePass(*scheduler, *session, 1);
        ASSERT_TRUE(session->hasUnsavedChanges());
        // Closed twice (the window, then the program): one copy.
        ASSERT_TRUE(session->saveBeforeClosing());
        session.reset();
        way.mend(folder);
        test::writeFile(folder / "project.json", saved);
        copies.push_back(opening == 0
                             ? root / "2026-12-12_10-00-00" / "project.json"
                             : root / ("2026-12-12_10-00-00 (" + std::to_string(opening + 1) + ")") / "project.json");
        for (int earlier = 0; earlier <= opening; ++earlier) {
            auto kept = EditProject::load(copies[earlier].parent_path());
            ASSERT_TRUE(kept) << copies[earlier];
            ASSERT_EQ(kept->cuts.size(), 1u) << copies[earlier];
            EXPECT_DOUBLE_EQ(kept->cuts[0].start, earlier) << copies[earlier];
        }
        EXPECT_FALSE(fs::exists(root / ("2026-12-12_10-00-00 (" + std::to_string(opening + 2) + ")")));
    }
}

// Closing tries the folder once more; a close that still cannot write keeps the changes where the
// user is told they are, for every way the project is closed.
TEST(EditSession, AClosingThatCannotWriteKeepsTheChangesWhereTheUserIsTold) {
    struct Close {
        const char* name;
        // Closes the project; the text the user was told, when the close itself returns one.
        std::function<std::optional<std::string>(std::unique_ptr<EditSession>&, const fs::path& other)> close;
    };
    const std::vector<Close> closes{
        {"the window closes", [](auto& session, const fs::path&) { return session->close(); }},
        {"another recording opens",
         [](auto& session, const fs::path& other) {
             session->open(itemFor(other));
             return session->errorMessage();
         }},
        {"the program ends",
         [](auto& session, const fs::path&) {
             session.reset();
             return std::optional<std::string>();
         }},
    };
    for (const WriteFailure& way : writeFailures()) {
        for (const Close& close : closes) {
            for (const bool mended : {false, true}) {
                SCOPED_TRACE(std::string(way.name) + ", " + close.name + (mended ? ", mended before" : ""));
                test::NetLogFolder log;
                TempDir dir;
                auto scheduler = std::make_shared<ManualScheduler>();
                const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
                const fs::path other = recording(dir.path(), "2026-12-12_11-00-00", {"program.mov"});
                auto session = std::make_unique<EditSession>(dir.path(), scheduler);
                session->open(itemFor(folder));
                EditProject p = session->project();
                p.words = makeWords({{"a", 0, 1}, {"b", 1, 2}});
                session->setProject(p);
                letTimePass(*scheduler, *session, 1);
                way.fail(folder);
                session->toggleCut(0, 1, Cut::Reason::manual);
                letTimePass(*scheduler, *session, 1);
                ASSERT_TRUE(session->hasUnsavedChanges());
                // Put right just before the close: the close writes it there.
                if (mended) way.mend(folder);
                const auto told = close.close(session, other);
                const fs::path copy = EditSession::unsavedCopy(folder);
                ASSERT_EQ(copy, log.paths().applicationSupport() / "Unsaved projects" / "2026-12-12_10-00-00" /
                                    "project.json");
                if (mended && !way.replaced) {
                    EXPECT_EQ(cutsOnDisk(folder), 1u);
                    EXPECT_FALSE(fs::exists(copy));
                    // (The other recording's own project is owed to its folder now.)
                    if (session && session->current() && session->current()->folder == folder) {
                        EXPECT_FALSE(session->hasUnsavedChanges());
                    }
                    continue;
                }
                EXPECT_EQ(cutsOnDisk(folder), 0u);
                EXPECT_EQ(cutsOnDisk(copy.parent_path()), 1u);
                const std::string where = "сохранены в «" + copy.string() + "».";
                if (session) {
                    ASSERT_TRUE(told);
                    EXPECT_EQ(told->rfind("Не удалось сохранить проект в папке «" + folder.string() + "»: " + way.told +
                                              ". Правки с ",
                                          0),
                              0u)
                        << *told;
                    EXPECT_NE(told->find(where), std::string::npos) << *told;
                    EXPECT_EQ(session->errorMessage(), told);
                }
                const auto lines = log.texts();
                EXPECT_NE(std::find(lines.begin(), lines.end(),
                                    "editor: the unsaved project of 2026-12-12_10-00-00 was kept in " + copy.string()),
                          lines.end());
                // The other recording opened on its own project, and its saves leave the message.
                if (session && session->current() && session->current()->folder == other) {
                    EXPECT_TRUE(session->project().cuts.empty());
                    letTimePass(*scheduler, *session, 1);
                    EXPECT_TRUE(fs::exists(other / "project.json"));
                    EXPECT_EQ(session->errorMessage(), told);
                    EXPECT_FALSE(session->hasUnsavedChanges());
                }
            }
        }
    }
}

// Closing the editor lets go of every file and folder of the project (a disk it lies on can be
// taken away), after writing what it owes there, or in the unsaved copy when it cannot be
// written; opening the recording again takes them up again, and the project is edited and saved
// where it was.
TEST(EditSession, ClosingLetsGoOfEveryFileOfTheProjectAndOpeningTakesThemAgain) {
    struct Way {
        const char* name;
        bool journaled;  // the edits go as steps into a journal, held open between them
        bool linked;     // project.json links to a file in a folder elsewhere
        bool refused;    // the folder takes no write
    };
    const Way ways[] = {
        {"written whole", false, false, false},
        {"journaled", true, false, false},
        {"linked and journaled", true, true, false},
        {"a folder that takes no write", false, false, true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        test::NetLogFolder log;
        TempDir dir;
        const fs::path root = dir.path() / "Recordings";
        const fs::path folder = recording(root, "2026-12-12_10-00-00", {"program.mov"});
        const fs::path projectFolder = way.linked ? dir.path() / "elsewhere" : folder;
        fs::create_directories(projectFolder);
        EditProject stored;
        stored.words = makeWords({{"раз", 0, 1}, {"два", 1, 2}, {"три", 2, 3}});
        stored.duration = 60;
        ASSERT_TRUE(stored.save(projectFolder));
        if (way.linked) fs::create_symlink(projectFolder / "project.json", folder / "project.json");
        auto scheduler = std::make_shared<ManualScheduler>();
        EditSession session(root, scheduler, [](const fs::path&, auto done) { done(60.0); });
        if (way.journaled) session.setJournalFrom(0);

        for (const double at : {0.0, 2.0}) {
            SCOPED_TRACE(at == 0 ? "first opening" : "opened again");
            session.open(itemFor(folder));
            ASSERT_EQ(session.project().cuts.size(), at == 0 ? 0u : 1u);
            letTimePass(*scheduler, session, 1);
            EXPECT_FALSE(test::descriptorsUnder(dir.path()).empty()) << "the project's folder is held while open";
            if (way.refused) {
                fs::remove(folder / "project.json");
                fs::create_directories(folder / "project.json" / "inside");
            }
            session.toggleCut(at, at + 0.5, Cut::Reason::manual);
            scheduler->advance(EditSession::autosaveDelay);
            session.waitForSaves();
            if (way.journaled) {
                EXPECT_TRUE(fs::exists(projectFolder / project_journal::fileName));
            }

            const auto told = session.close();
            session.waitForSaves();
            EXPECT_EQ(test::descriptorsUnder(dir.path()), std::vector<std::string>{});
            EXPECT_FALSE(session.current());
            EXPECT_FALSE(session.sourceURL());
            EXPECT_FALSE(session.hasUnsavedChanges());
            // Nothing more is written or tried there.
            scheduler->advance(10);
            session.waitForSaves();
            EXPECT_EQ(test::descriptorsUnder(dir.path()), std::vector<std::string>{});
            if (way.refused) {
                ASSERT_TRUE(told);
                const fs::path copy = EditSession::unsavedCopy(folder);
                EXPECT_NE(told->find("сохранены в «" + copy.string() + "»."), std::string::npos) << *told;
                EXPECT_EQ(cutsOnDisk(copy.parent_path()), 1u);
                break;
            }
            EXPECT_FALSE(told);
            // Its edits are in the file alone: a journal was folded into it.
            EXPECT_FALSE(fs::exists(projectFolder / project_journal::fileName));
            EXPECT_EQ(cutsOnDisk(projectFolder), at == 0 ? 1u : 2u);
            if (way.linked) {
                EXPECT_TRUE(fs::is_symlink(folder / "project.json"));
            }
        }
    }
}

// Closed while its large project is still being read: the reading stops, and nothing of the
// folder is held once the close returns and what the reading posted back on its way out is
// delivered (at the next turn of the event loop); the file stays as it was.
TEST(EditSession, ClosingWhileALargeProjectIsReadLetsGoOfItsFolderAtOnce) {
    TempDir dir;
    const fs::path folder = recording(dir.path(), "large", {"program.mov"});
    ASSERT_TRUE(largeProject().save(folder));
    const std::string bytes = test::readFile(folder / "project.json");
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        session.open(itemFor(folder));
        ASSERT_TRUE(session.isLoadingProject());
        EXPECT_FALSE(session.close());
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(test::descriptorsUnder(folder), std::vector<std::string>{});
        EXPECT_FALSE(session.isLoadingProject());
        EXPECT_FALSE(session.current());
    }
    scheduler->advance(10);
    session.waitForSaves();
    EXPECT_FALSE(session.current());
    EXPECT_TRUE(session.project().words.empty());
    EXPECT_EQ(test::readFile(folder / "project.json"), bytes);
}

// An edit of an opened project costs what the edit costs: it is written as a step beside
// project.json, which stays as it was. Loading lays the steps over the file; a step torn by a
// crash, and whatever follows it, is left out; closing the project writes the file whole and
// removes the journal; a journal of another file's text is never laid.
TEST(EditSession, EditStepsAreJournaledBesideTheFileAndReadBackUpToATornOne) {
    TempDir dir;
    const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
    EditProject stored;
    stored.words = makeWords({{"раз", 0, 1}, {"два", 1, 2}, {"три", 2, 3}, {"четыре", 3, 4}, {"пять", 4, 5}});
    stored.transcribedAt = Date(std::chrono::seconds(1'700'000'000));
    stored.sourceFile = "program.mov";
    stored.duration = 60;
    ASSERT_TRUE(stored.save(folder));
    const std::string file = test::readFile(folder / "project.json");
    const fs::path journal = folder / "project.json.journal";
    auto scheduler = std::make_shared<ManualScheduler>();
    // The project after each write, and the journal's length then.
    std::vector<std::pair<EditProject, std::size_t>> steps;
    std::string kept;
    {
        EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
        session.setJournalFrom(0);
        session.open(itemFor(folder));
        const std::vector<std::function<void()>> edits{
            [&] { session.toggleCut(1, 2, Cut::Reason::manual); },
            [&] { session.setWordText(0, "Раз,"); },
            [&] { session.addTitle(3); },
            [&] {
                EditProject p = session.project();
                p.words.erase(p.words.begin() + 2);
                p.words.insert(p.words.begin() + 3, Word("вставка", 3.5, 3.8, 1));
                p.transcribedAt.reset();
                p.captionsEnabled = true;
                p.emphasized.insert(p.words[1].id);
                session.setProject(p);
            },
            [&] { session.toggleCut(1, 2, Cut::Reason::manual); },
            [&] { session.toggleCut(4, 5, Cut::Reason::manual); },
        };
        for (const auto& edit : edits) {
            edit();
            scheduler->advance(EditSession::autosaveDelay);
            session.waitForSaves();
            ASSERT_EQ(session.savedRevision(), session.revision());
            ASSERT_EQ(test::readFile(folder / "project.json"), file);
            steps.push_back({session.project(), fs::file_size(journal)});
            EXPECT_EQ(EditProject::load(folder), session.project());
        }
        kept = test::readFile(journal);
    }
    // Closing wrote the file whole and removed the journal.
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(EditProject::load(folder), steps.back().first);
    // A crash before that: the file as it was, and the journal as the session left it (written
    // here once the session is gone: one it has open is another's once changed from outside).
    ASSERT_TRUE(EditProject::saveText(folder, file));
    const std::string whole = kept;
    // Torn at every place in its last lines.
    const std::size_t from = steps[steps.size() - 3].second;
    for (std::size_t length = from; length <= whole.size(); ++length) {
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << whole.substr(0, length);
        EditProject expected = steps.front().first;
        for (const auto& [project, size] : steps)
            if (size <= length) expected = project;
        ASSERT_EQ(EditProject::load(folder), expected) << length << " of " << whole.size();
    }
    // A line whose bytes changed is not laid, nor any after it.
    std::string changed = whole;
    changed[steps[1].second + 30] ^= 1;
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << changed;
    EXPECT_EQ(EditProject::load(folder), steps[1].first);
    // A journal beside another file's text (a crash between writing a file whole and removing
    // the journal) is not laid over it.
    ASSERT_TRUE(EditProject::saveText(folder, file));
    std::ofstream(journal, std::ios::binary) << kept;
    EXPECT_EQ(EditProject::load(folder), steps.back().first) << "the same text: the steps continue it";
    EditProject other = stored;
    other.language = "en-US";
    ASSERT_TRUE(other.save(folder));
    std::ofstream(journal, std::ios::binary) << kept;
    EXPECT_EQ(EditProject::load(folder), other);
}

namespace {

// A recording of `root` whose project.json holds four words.
std::pair<fs::path, EditProject> storedProject(const fs::path& root) {
    const fs::path folder = recording(root, "2026-12-12_10-00-00", {"program.mov"});
    EditProject stored;
    stored.words = makeWords({{"раз", 0, 1}, {"два", 1, 2}, {"три", 2, 3}, {"четыре", 3, 4}});
    stored.sourceFile = "program.mov";
    stored.duration = 60;
    EXPECT_TRUE(stored.save(folder));
    return {folder, stored};
}

// A stored project and the journal a session left beside its file after three cuts, as a crash
// leaves them: the file holds the words alone, its journal the cuts.
struct Journaled {
    fs::path folder;
    EditProject stored;  // the file alone
    EditProject edited;  // the file and its journal
    std::string journal;
};

Journaled journaledProject(const fs::path& root) {
    Journaled made;
    std::tie(made.folder, made.stored) = storedProject(root);
    const std::string file = test::readFile(made.folder / "project.json");
    {
        auto scheduler = std::make_shared<ManualScheduler>();
        EditSession session(root, scheduler, [](const fs::path&, auto done) { done(60.0); });
        session.setJournalFrom(0);
        session.open(itemFor(made.folder));
        for (double at : {0.0, 2.0, 3.0}) {
            session.toggleCut(at, at + 1, Cut::Reason::manual);
            scheduler->advance(EditSession::autosaveDelay);
            session.waitForSaves();
        }
        made.edited = session.project();
        made.journal = test::readFile(made.folder / project_journal::fileName);
    }
    // The close wrote the file whole: back to what the crash left.
    EXPECT_TRUE(EditProject::saveText(made.folder, file));
    EXPECT_EQ(EditProject::load(made.folder), made.stored);
    return made;
}

}  // namespace

// A journal left by a crash, torn in its last line, is laid over the file when the recording
// opens again, and the first write after that is whole: the steps that follow continue the file
// that holds them.
TEST(EditSession, AJournalLeftByACrashIsReadOnOpeningAndWrittenWholeNext) {
    TempDir dir;
    const fs::path folder = storedProject(dir.path()).first;
    const fs::path journal = folder / "project.json.journal";
    auto scheduler = std::make_shared<ManualScheduler>();
    std::string file, left;
    EditProject beforeTorn;
    {
        EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
        session.setJournalFrom(0);
        session.open(itemFor(folder));
        for (double at : {0.0, 2.0, 3.0}) {
            beforeTorn = session.project();
            session.toggleCut(at, at + 1, Cut::Reason::manual);
            scheduler->advance(EditSession::autosaveDelay);
            session.waitForSaves();
        }
        // What a kill in the middle of the last step's line leaves.
        file = test::readFile(folder / "project.json");
        left = test::readFile(journal);
        left.resize(left.size() - 10);
    }
    ASSERT_TRUE(EditProject::saveText(folder, file));
    std::ofstream(journal, std::ios::binary) << left;
    EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
    session.setJournalFrom(0);
    session.open(itemFor(folder));
    EXPECT_EQ(session.project(), beforeTorn);
    // Opening alone changes nothing: another opening may still be writing that step.
    scheduler->advance(EditSession::autosaveDelay);
    session.waitForSaves();
    EXPECT_EQ(test::readFile(folder / "project.json"), file);
    EXPECT_EQ(test::readFile(journal), left);
    session.setWordText(1, "Два");
    scheduler->advance(EditSession::autosaveDelay);
    session.waitForSaves();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(EditProject::load(folder), session.project());
    // And the next steps go to a journal of that file.
    session.toggleCut(3, 4, Cut::Reason::manual);
    scheduler->advance(EditSession::autosaveDelay);
    session.waitForSaves();
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(EditProject::load(folder), session.project());
}

namespace {

// The calling thread reads as an ordinary user does while this lives: a file whose mode gives no
// one read access is refused to it even when the tests run as root (the capabilities that pass
// over file modes leave its effective set; they stay permitted, and come back at the end).
class WithoutReadOverride {
public:
    WithoutReadOverride() {
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header_, was_) != 0) return;
        __user_cap_data_struct less[2] = {was_[0], was_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) less[cap / 32].effective &= ~(1u << (cap % 32));
        dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
    }
    ~WithoutReadOverride() {
        if (dropped_) ::syscall(SYS_capset, &header_, was_);
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct was_[2]{};
    bool dropped_ = false;
};

// The entries of `folder` named `prefix` + a stamp + ".unreadable".
std::vector<fs::path> keptAside(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix + ".") && name.ends_with(".unreadable") &&
            name.find('.', prefix.size() + 1) == name.size() - std::string_view(".unreadable").size())
            found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// Whatever stands at the journal's name, loading neither waits on it nor reads it without end:
// what is not a journal the saver could have written, or cannot be read, is ignored, the log says
// why, and the project opens from its file. Loading only reads: what was ignored stays where it
// is. It may hold the user's steps: opening the recording keeps it aside, as it is, and tells the
// user; no later write of the file removes it.
TEST(EditSession, WhatIsNoJournalAtItsNameIsIgnoredKeptAsideAndTheProjectOpens) {
    struct Case {
        const char* name;
        std::function<void(const Journaled&, const fs::path& journal)> place;
        std::string why;
    };
    const Case cases[] = {
        {"a FIFO", [](const Journaled&, const fs::path& journal) { ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0); },
         "it is no regular file"},
        {"a link to a journal of the file",
         [](const Journaled& made, const fs::path& journal) {
             test::writeFile(made.folder / "elsewhere", made.journal);
             fs::create_symlink(made.folder / "elsewhere", journal);
         },
         "it is a link"},
        {"a link to /dev/zero",
         [](const Journaled&, const fs::path& journal) { fs::create_symlink("/dev/zero", journal); }, "it is a link"},
        {"a folder", [](const Journaled&, const fs::path& journal) { fs::create_directory(journal); },
         "it is no regular file"},
        {"a journal of the file longer than the saver lets one grow",
         [](const Journaled& made, const fs::path& journal) {
             const std::uint64_t longest = project_journal::longest(fs::file_size(made.folder / "project.json"));
             test::writeFile(journal, made.journal + std::string(longest + 1 - made.journal.size(), '\n'));
         },
         "it is longer than 1048576 bytes"},
        {"a journal of the file no one may read",
         [](const Journaled& made, const fs::path& journal) {
             test::writeFile(journal, made.journal);
             fs::permissions(journal, fs::perms::none);
         },
         "Permission denied"},
    };
    // What was placed, to compare with what was kept aside.
    const auto kind = [](const fs::path& entry) {
        const fs::file_status status = fs::symlink_status(entry);
        std::string what = std::to_string(int(status.type()));
        if (status.type() == fs::file_type::symlink) what += " to " + fs::read_symlink(entry).string();
        if (status.type() == fs::file_type::regular) what += " holding " + test::readFile(entry);
        return what;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::NetLogFolder log;
        TempDir dir;
        const Journaled made = journaledProject(dir.path());
        ASSERT_NE(made.edited, made.stored);
        const fs::path journal = made.folder / project_journal::fileName;
        c.place(made, journal);
        const std::string placed = kind(journal);
        // On a thread of its own: a load that waits on a FIFO is let go by a writer, so that the
        // test ends.
        std::promise<std::optional<EditProject>> loading;
        std::future<std::optional<EditProject>> loaded = loading.get_future();
        std::thread loader([&] {
            try {
                WithoutReadOverride asAUser;
                loading.set_value(EditProject::load(made.folder));
            } catch (...) {
                loading.set_exception(std::current_exception());
            }
        });
        const bool returned = loaded.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!returned) {
            const int writer = ::open(journal.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        loader.join();
        EXPECT_TRUE(returned) << "the load waited on what stands at the journal's name";
        std::optional<EditProject> project;
        EXPECT_NO_THROW(project = loaded.get());
        EXPECT_EQ(project, made.stored);
        // Left as it was, and said once.
        EXPECT_TRUE(keptAside(made.folder, "project.json.journal").empty());
        EXPECT_EQ(kind(journal), placed);
        const std::string ignored = "editor: project.json.journal in 2026-12-12_10-00-00 is ignored: " + c.why;
        EXPECT_EQ(log.texts(), std::vector<std::string>{ignored});
        if (!returned || project != made.stored) continue;

        // As the recording opens: the project opens as its file holds it, the journal is kept
        // aside as it was, the user is told where it went, and edits land where loading reads them.
        auto scheduler = std::make_shared<ManualScheduler>();
        std::vector<fs::path> aside;
        {
            EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
            session.setJournalFrom(0);
            {
                WithoutReadOverride asAUser;
                session.open(itemFor(made.folder));
            }
            EXPECT_EQ(session.project(), made.stored);
            aside = keptAside(made.folder, "project.json.journal");
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
            const auto lines = log.texts();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), ignored), 2);
            EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                 "editor: project.json.journal in 2026-12-12_10-00-00 was kept aside as " +
                                     aside[0].filename().string()),
                      1);
            EXPECT_EQ(session.errorMessage(),
                      "Журнал правок project.json.journal не читается. Он сохранён рядом как «" +
                          aside[0].filename().string() + "», а проект открыт без его правок.");
            for (double at : {1.0, 4.0}) {
                session.toggleCut(at, at + 1, Cut::Reason::manual);
                scheduler->advance(EditSession::autosaveDelay);
                session.waitForSaves();
                EXPECT_FALSE(session.hasUnsavedChanges());
                EXPECT_EQ(EditProject::load(made.folder), session.project());
            }
            // A whole write of the file.
            session.setJournalFrom(ProjectSaver::kJournalFrom);
            session.toggleCut(5, 6, Cut::Reason::manual);
            scheduler->advance(EditSession::autosaveDelay);
            session.waitForSaves();
            EXPECT_EQ(EditProject::load(made.folder), session.project());
        }
        // Nothing the editor wrote took the place of what it kept aside.
        EXPECT_EQ(keptAside(made.folder, "project.json.journal"), aside);
        for (const fs::path& kept : aside) EXPECT_EQ(kind(kept), placed);
    }
}

namespace {

// Starts this test program again, running only the test `test`, with this environment and
// `extra`, its output thrown away; posix_spawn's answer.
int spawnChild(const std::string& test, const std::vector<std::string>& extra, pid_t& pid) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe", filter = "--gtest_filter=" + test;
    char* argv[] = {program.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

// The user the tests that need one run the editor as when they run as root: the capabilities
// that pass over file modes go with root's uid.
constexpr uid_t kUnprivileged = 65534;

// Runs EditSessionChild.OpensAJournalItCannotReadAsAUser in a process of its own, as an
// ordinary user (kUnprivileged when the tests run as root), on the recording in `folder`, with
// its application-support folder `support`. Returns what it said, a line each. With `meanwhile`,
// the child waits after its cut was held until that has run.
std::vector<std::string> openAsAUser(const fs::path& folder, const fs::path& support,
                                     const std::function<void()>& meanwhile = {}) {
    int report[2], go[2];
    if (::pipe2(report, 0) != 0) return {};
    if (::pipe2(go, 0) != 0) return {};
    ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(go[1], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> environment{"QEV_EDIT_FOLDER=" + folder.string(), "QEV_EDIT_SUPPORT=" + support.string(),
                                         "QEV_EDIT_REPORT_FD=" + std::to_string(report[1])};
    if (meanwhile) environment.push_back("QEV_EDIT_GO_FD=" + std::to_string(go[0]));
    pid_t pid = -1;
    const int spawned = spawnChild("EditSessionChild.OpensAJournalItCannotReadAsAUser", environment, pid);
    ::close(report[1]);
    ::close(go[0]);
    std::string said;
    if (spawned == 0) {
        char buffer[4096];
        bool held = !meanwhile;
        for (;;) {
            // It says five lines, then waits for the word to go on.
            if (!held && std::count(said.begin(), said.end(), '\n') >= 5) {
                held = true;
                meanwhile();
                EXPECT_EQ(::write(go[1], "g", 1), 1);
            }
            const ssize_t n = ::read(report[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            said.append(buffer, std::size_t(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    }
    ::close(report[0]);
    ::close(go[1]);
    std::vector<std::string> lines;
    std::istringstream in(said);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Run by EditSession.AJournalThatCanBeNeitherReadNorKeptAsideIsToldAndNeverWrittenPast: opens
// the recording, makes a cut, lets the autosave and its tries pass, and closes, saying the
// message shown after each.
TEST(EditSessionChild, OpensAJournalItCannotReadAsAUser) {
    const char* folder = std::getenv("QEV_EDIT_FOLDER");
    const char* support = std::getenv("QEV_EDIT_SUPPORT");
    const char* reportTo = std::getenv("QEV_EDIT_REPORT_FD");
    if (!folder || !support || !reportTo) GTEST_SKIP() << "run by EditSession.AJournalThatCanBeNeitherRead...";
    if (::geteuid() == 0) {
        ASSERT_EQ(::setgroups(0, nullptr), 0);
        ASSERT_EQ(::setresgid(kUnprivileged, kUnprivileged, kUnprivileged), 0);
        ASSERT_EQ(::setresuid(kUnprivileged, kUnprivileged, kUnprivileged), 0);
        // A change of user makes the process undumpable, and the leak checker of a sanitized
        // build, which traces the process at its exit, would then fail it.
        ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1), 0);
    }
    // No capability is left that would read or rename the files anyway.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
    ASSERT_EQ(caps[0].effective | caps[1].effective, 0u);
    Paths::setApplicationSupport(fs::path(support));
    auto scheduler = std::make_shared<ManualScheduler>();
    std::string report;
    {
        EditSession session(fs::path(folder).parent_path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
        session.open(itemFor(folder));
        scheduler->advance(10);
        session.waitForSaves();
        report += session.errorMessage().value_or("") + "\n";
        report += session.hasUnsavedChanges() ? "unsaved\n" : "saved\n";
        report += std::to_string(session.project().cuts.size()) + " cuts\n";
        session.toggleCut(10, 11, Cut::Reason::manual);
        for (int i = 0; i < 5; ++i) {
            scheduler->advance(5);
            session.waitForSaves();
        }
        report += session.errorMessage().value_or("") + "\n";
        report += session.hasUnsavedChanges() ? "unsaved\n" : "saved\n";
        if (const char* go = std::getenv("QEV_EDIT_GO_FD")) {
            // The journal's owner acts meanwhile; the saver's next try follows.
            ASSERT_EQ(::write(std::atoi(reportTo), report.data(), report.size()), ssize_t(report.size()));
            report.clear();
            char word = 0;
            ASSERT_EQ(::read(std::atoi(go), &word, 1), 1);
            scheduler->advance(5);
            session.waitForSaves();
            report += session.errorMessage().value_or("") + "\n";
            report += session.hasUnsavedChanges() ? "unsaved\n" : "saved\n";
        }
        report += session.saveBeforeClosing().value_or("") + "\n";
    }
    ASSERT_EQ(::write(std::atoi(reportTo), report.data(), report.size()), ssize_t(report.size()));
}

// A journal the user can neither read nor keep aside: the folder is not theirs to write (its
// owner's, 755), or it is a shared folder with the sticky bit where the journal is another
// user's. The project opens from its file, and the user is told that it opened without the
// journal's edits, why, and where the journal lies. Nothing is written over the file its steps
// continue while it lies there: the user's edits go where they are told at the close, and every
// step of the journal is read again by whoever may read it, after an edit and a reopen.
TEST(EditSession, AJournalThatCanBeNeitherReadNorKeptAsideIsToldAndNeverWrittenPast) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool sticky;
    };
    const Case cases[] = {
        {"a recording folder the user may not write", false},
        {"a shared folder with the sticky bit, the journal another user's", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another user's file in a shared folder needs two users.
        if (c.sticky && !root) continue;
        TempDir dir;
        const Journaled made = journaledProject(dir.path());
        const fs::path journal = made.folder / project_journal::fileName;
        test::writeFile(journal, made.journal);
        // Open to the user whatever the mask of new files: only what the case says is refused.
        constexpr fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(dir.path(), open);
        fs::permissions(made.folder, open);
        for (const auto& e : fs::directory_iterator(made.folder))
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
        const fs::path support = dir.path() / "support";
        fs::create_directory(support);
        fs::permissions(support, fs::perms::all);
        // The journal no one but root may read; the folder or the journal is not the user's.
        fs::permissions(journal, fs::perms::none);
        if (c.sticky) {
            fs::permissions(made.folder, fs::perms::all | fs::perms::sticky_bit);
            ASSERT_EQ(::chown((made.folder / "project.json").c_str(), kUnprivileged, kUnprivileged), 0);
        } else if (!root) {
            fs::permissions(made.folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        }
        const std::string file = test::readFile(made.folder / "project.json");
        const auto listing = [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(made.folder)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto before = listing();
        const std::string told =
            "Журнал правок «" + journal.string() + "» не читается: нет доступа к нему. Отложить его не удалось: " +
            (c.sticky ? "в общей папке «" + made.folder.string() + "» чужой файл переименовать нельзя"
                      : "нет прав на запись в папку «" + made.folder.string() + "»") +
            ". Проект открыт без его правок и не сохраняется, пока журнал лежит там.";
        // Opened twice: the second opening finds all as the first left it, and keeps its edits
        // beside the first one's copy.
        for (int opening = 0; opening < 2; ++opening) {
            SCOPED_TRACE(opening);
            const fs::path copy = support / "Unsaved projects" /
                                  (made.folder.filename().string() + (opening == 0 ? "" : " (2)")) / "project.json";
            const std::vector<std::string> said = openAsAUser(made.folder, support);
            ASSERT_EQ(said.size(), 6u);
            EXPECT_EQ(said[0], told);
            EXPECT_EQ(said[1], "saved") << "the opening's own changes are not held";
            EXPECT_EQ(said[2], "0 cuts");
            EXPECT_EQ(said[3], told);
            EXPECT_EQ(said[4], "unsaved");
            EXPECT_TRUE(
                said[5].starts_with("Не удалось сохранить проект в папке «" + made.folder.string() + "»: правки с "))
                << said[5];
            EXPECT_TRUE(said[5].ends_with(" сохранены в «" + copy.string() + "».")) << said[5];
            // The file the journal continues, the journal and the folder are as they were.
            EXPECT_EQ(test::readFile(made.folder / "project.json"), file);
            {
                // Read as its owner may (the test is that owner when it is no root).
                if (!root) fs::permissions(journal, fs::perms::owner_read);
                EXPECT_EQ(test::readFile(journal), made.journal);
                if (!root) fs::permissions(journal, fs::perms::none);
            }
            EXPECT_EQ(listing(), before);
            // The user's edit is where they were told.
            const auto kept = EditProject::load(copy.parent_path());
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->words, made.stored.words);
            ASSERT_EQ(kept->cuts.size(), 1u);
            EXPECT_EQ(kept->cuts[0].start, 10.0);
        }
        // Read by one who may: every step of the journal is there.
        if (!root) {
            fs::permissions(made.folder, fs::perms::owner_all, fs::perm_options::add);
            fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_EQ(EditProject::load(made.folder), made.edited);
        if (!root) {
            fs::permissions(made.folder, fs::perms::owner_write, fs::perm_options::remove);
            fs::permissions(journal, fs::perms::none);
        }

        // Its owner lets the user move it while the project is open: the next try keeps it aside,
        // and the edit held lands in the file.
        const std::vector<std::string> said = openAsAUser(made.folder, support, [&] {
            if (c.sticky) {
                ASSERT_EQ(::chown(journal.c_str(), kUnprivileged, kUnprivileged), 0);
            } else if (root) {
                fs::permissions(made.folder, fs::perms::all);
            } else {
                fs::permissions(made.folder, fs::perms::owner_write, fs::perm_options::add);
            }
        });
        ASSERT_EQ(said.size(), 8u);
        EXPECT_EQ(said[3], told);
        EXPECT_EQ(said[4], "unsaved");
        const std::vector<fs::path> aside = keptAside(made.folder, "project.json.journal");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(said[5], "Журнал правок project.json.journal не читается. Он сохранён рядом как «" +
                               aside[0].filename().string() + "», а проект открыт без его правок.");
        EXPECT_EQ(said[6], "saved");
        EXPECT_EQ(said[7], "");
        EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
        if (!root) fs::permissions(aside[0], fs::perms::owner_read);
        EXPECT_EQ(test::readFile(aside[0]), made.journal);
        const auto saved = EditProject::load(made.folder);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->words, made.stored.words);
        ASSERT_EQ(saved->cuts.size(), 1u);
        EXPECT_EQ(saved->cuts[0].start, 10.0);
        fs::permissions(made.folder, fs::perms::owner_all, fs::perm_options::add);
    }
}

namespace {

// A journal another user's in a shared folder with the sticky bit, which no one but root may
// read, beside the project file it continues: in the recording's own folder, or in the folder
// its linked project.json names. The user (openAsAUser) can neither read it nor keep it aside.
struct SharedJournal {
    Journaled made;
    fs::path projectFolder;  // where project.json (or what the link names) and the journal lie
    fs::path support;
    std::string file;  // the project file's text
};

SharedJournal sharedJournal(const fs::path& root, bool linked) {
    SharedJournal shared;
    shared.made = journaledProject(root);
    shared.projectFolder = linked ? root / "disk" / "real" : shared.made.folder;
    if (linked) {
        fs::create_directories(shared.projectFolder);
        fs::rename(shared.made.folder / "project.json", shared.projectFolder / "project.json");
        fs::create_symlink(shared.projectFolder / "project.json", shared.made.folder / "project.json");
    }
    const fs::path journal = shared.projectFolder / project_journal::fileName;
    test::writeFile(journal, shared.made.journal);
    constexpr fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    for (fs::path up = shared.projectFolder; up != root.parent_path(); up = up.parent_path()) fs::permissions(up, open);
    fs::permissions(shared.made.folder, open);
    for (const auto& e : fs::directory_iterator(shared.made.folder))
        if (!e.is_symlink() && e.is_regular_file())
            fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
    fs::permissions(shared.projectFolder / "project.json",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(journal, fs::perms::none);
    fs::permissions(shared.projectFolder, fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(::chown((shared.projectFolder / "project.json").c_str(), kUnprivileged, kUnprivileged), 0);
    shared.support = root / "support";
    fs::create_directory(shared.support);
    fs::permissions(shared.support, fs::perms::all);
    shared.file = test::readFile(shared.projectFolder / "project.json");
    return shared;
}

// What the user is told of the journal in `folder` that is not kept aside; `unread` says what is
// true of its reading.
std::string stuckJournalText(const fs::path& folder, const std::string& unread) {
    return "Журнал правок «" + (folder / project_journal::fileName).string() + "» " + unread +
           ". Отложить его не удалось: в общей папке «" + folder.string() +
           "» чужой файл переименовать нельзя. Проект открыт без его правок и не сохраняется, пока журнал лежит "
           "там.";
}

constexpr const char* kNoAccess = "не читается: нет доступа к нему";

// The folder `folder` moved into another folder beside it, or renamed in place: where it is now.
fs::path movedAway(const fs::path& folder) {
    const fs::path elsewhere = folder.parent_path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::rename(folder, elsewhere / folder.filename());
    return elsewhere / folder.filename();
}

fs::path renamedInPlace(const fs::path& folder) {
    const fs::path renamed = folder.string() + " renamed";
    fs::rename(folder, renamed);
    return renamed;
}

// The user's cut (EditSessionChild.OpensAJournalItCannotReadAsAUser) in the project file of
// `folder`.
void expectTheUsersCut(const fs::path& folder, const Journaled& made) {
    const auto saved = EditProject::decodeText(test::readFile(folder / "project.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->words, made.stored.words);
    ASSERT_EQ(saved->cuts.size(), 1u);
    EXPECT_EQ(saved->cuts[0].start, 10.0);
}

}  // namespace

// A stuck journal is looked at, and kept aside, in the folder the saves go to, wherever that
// folder has gone since the project was opened: moved into another folder, renamed in place, a
// linked project's folder renamed. Its old path names nothing now, which never means the journal
// is gone: nothing is written past it, and the user is told where it lies now. Once its owner
// hands it to the user it is kept aside there, and the held edit lands beside it.
TEST(EditSession, AStuckJournalIsLookedAtInTheFolderTheSavesGoToWhereverItWent) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's journal in a shared folder needs two users: run as root";
    struct Case {
        const char* name;
        bool linked;
        bool handed;  // the journal's owner gives it to the user as well
        fs::path (*move)(const fs::path&);
    };
    const Case cases[] = {
        {"the folder moved into another folder", false, false, movedAway},
        {"the folder renamed in place", false, false, renamedInPlace},
        {"a linked project's folder renamed", true, false, renamedInPlace},
        {"the folder moved and the journal handed to the user", false, true, movedAway},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        const SharedJournal shared = sharedJournal(root, c.linked);
        const fs::path copy =
            shared.support / "Unsaved projects" / shared.made.folder.filename().string() / "project.json";
        fs::path now;
        const std::vector<std::string> said = openAsAUser(shared.made.folder, shared.support, [&] {
            if (c.handed) {
                ASSERT_EQ(
                    ::chown((shared.projectFolder / project_journal::fileName).c_str(), kUnprivileged, kUnprivileged),
                    0);
            }
            now = c.move(shared.projectFolder);
        });
        ASSERT_EQ(said.size(), 8u);
        EXPECT_EQ(said[0], stuckJournalText(shared.projectFolder, kNoAccess));
        EXPECT_EQ(said[3], stuckJournalText(shared.projectFolder, kNoAccess));
        EXPECT_EQ(said[4], "unsaved");
        EXPECT_FALSE(fs::exists(fs::symlink_status(shared.projectFolder))) << "nothing is made at the old path";
        const fs::path journal = now / project_journal::fileName;
        if (c.handed) {
            const std::vector<fs::path> aside = keptAside(now, project_journal::fileName);
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(said[5], "Журнал правок project.json.journal не читается. Он сохранён рядом как «" +
                                   aside[0].filename().string() + "», а проект открыт без его правок.");
            EXPECT_EQ(said[6], "saved");
            EXPECT_EQ(said[7], "");
            EXPECT_EQ(test::readFile(aside[0]), shared.made.journal);
            EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
            expectTheUsersCut(now, shared.made);
            continue;
        }
        EXPECT_EQ(said[5], stuckJournalText(now, kNoAccess));
        EXPECT_EQ(said[6], "unsaved");
        EXPECT_TRUE(said[7].starts_with("Не удалось сохранить проект в папке «" + now.string() + "»: правки с "))
            << said[7];
        EXPECT_TRUE(said[7].ends_with(" сохранены в «" + copy.string() + "».")) << said[7];
        // The file the journal continues and the journal lie as they were, wherever they went.
        EXPECT_EQ(test::readFile(now / "project.json"), shared.file);
        EXPECT_EQ(test::readFile(journal), shared.made.journal);
        EXPECT_TRUE(keptAside(now, project_journal::fileName).empty());
    }
}

// What the user is told of a journal that holds the saves says what is true of it now, as found
// in the folder the saves go to before each try: nothing once its owner removed it (the held edit
// lands), that it was not read when the project opened once it can be read but still not moved,
// the folder where it is now once it was moved and a save there failed, and a linked project's
// own folder (where its file lies) at the close.
TEST(EditSession, WhatIsSaidOfAStuckJournalIsWhatIsTrueNow) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's journal in a shared folder needs two users: run as root";
    struct Case {
        const char* name;
        bool linked;
        // Its owner acts while the project is open; where the folder is then.
        std::function<fs::path(const fs::path& folder)> act;
        // What the user is told after the next try, whether the edit is still held, and how the
        // close message begins ("" when there is none).
        std::function<std::string(const fs::path& now)> told;
        bool held;
        std::function<std::string(const fs::path& now)> closing;
    };
    const auto keptAt = [](const fs::path& now) {
        return "Не удалось сохранить проект в папке «" + now.string() + "»: правки с ";
    };
    const Case cases[] = {
        {"its owner removed it", false,
         [](const fs::path& folder) {
             fs::remove(folder / project_journal::fileName);
             return folder;
         },
         [](const fs::path&) { return std::string(); }, false, [](const fs::path&) { return std::string(); }},
        {"its owner made it readable, still theirs", false,
         [](const fs::path& folder) {
             fs::permissions(folder / project_journal::fileName,
                             fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             return folder;
         },
         [](const fs::path& now) { return stuckJournalText(now, "не читался, когда проект открывался"); }, true,
         keptAt},
        {"its owner removed it and moved the folder, which the user may not write", false,
         [](const fs::path& folder) {
             fs::remove(folder / project_journal::fileName);
             const fs::path now = movedAway(folder);
             fs::permissions(now, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
             return now;
         },
         [](const fs::path& now) {
             return "Не удалось сохранить проект в папке «" + now.string() + "»: нет прав на запись в эту папку.";
         },
         true,
         [](const fs::path& now) {
             return "Не удалось сохранить проект в папке «" + now.string() +
                    "»: нет прав на запись в эту папку. Правки с ";
         }},
        {"a linked project, left as it was", true, [](const fs::path& folder) { return folder; },
         [](const fs::path& now) { return stuckJournalText(now, kNoAccess); }, true, keptAt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        const SharedJournal shared = sharedJournal(root, c.linked);
        fs::path now;
        const std::vector<std::string> said =
            openAsAUser(shared.made.folder, shared.support, [&] { now = c.act(shared.projectFolder); });
        ASSERT_EQ(said.size(), 8u);
        EXPECT_EQ(said[3], stuckJournalText(shared.projectFolder, kNoAccess));
        EXPECT_EQ(said[5], c.told(now));
        EXPECT_EQ(said[6], c.held ? "unsaved" : "saved");
        const std::string closing = c.closing(now);
        if (closing.empty()) {
            EXPECT_EQ(said[7], "");
        } else {
            EXPECT_TRUE(said[7].starts_with(closing)) << said[7];
        }
        if (c.held) {
            EXPECT_EQ(test::readFile(now / "project.json"), shared.file);
        } else {
            expectTheUsersCut(now, shared.made);
        }
    }
}

// A name given in the project's folder lasts through a power cut only once the folder is synced:
// a whole write of project.json and a journal's first line each sync it after their rename; a
// step appended to a journal gives no name.
TEST(EditSession, EachNewFileOfTheProjectIsSyncedByItsFolder) {
    TempDir dir;
    const fs::path folder = storedProject(dir.path()).first;
    const fs::path journal = folder / project_journal::fileName;
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
    session.open(itemFor(folder));
    struct Step {
        const char* name;
        std::function<void()> act;
        std::uint64_t syncs;
        bool journalThen;
    };
    const auto cut = [&](double at) {
        return [&, at] {
            session.toggleCut(at, at + 1, Cut::Reason::manual);
            scheduler->advance(EditSession::autosaveDelay);
        };
    };
    const Step steps[] = {
        {"a small project's whole write", cut(0), 1, false},
        {"a journal's first line",
         [&] {
             session.setJournalFrom(0);
             cut(1)();
         },
         1, true},
        {"a step appended to the journal", cut(2), 0, true},
        {"the fold of the journal into the file as the project closes",
         [&] { EXPECT_EQ(session.saveBeforeClosing(), std::nullopt); }, 1, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::uint64_t before = project_journal::foldersSynced();
        step.act();
        session.waitForSaves();
        EXPECT_EQ(project_journal::foldersSynced() - before, step.syncs);
        EXPECT_EQ(fs::exists(journal), step.journalThen);
        EXPECT_EQ(EditProject::load(folder), session.project());
    }
}

// Another program shortening, replacing or writing to the journal (or writing over project.json)
// while the project is open, even keeping its times, is seen by the saver: the file and journal
// are no longer the ones it left, so nothing is written over them nor appended to them, and the
// window's edits go to a copy of their own in Unsaved projects, where the user is told they are.
TEST(EditSession, AJournalOrFileChangedFromOutsideIsNeverWrittenOver) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& journal)> change;
    };
    const auto replaceByCopy = [](const fs::path& journal) {
        const fs::path copy = journal.parent_path() / "copy";
        fs::copy_file(journal, copy);
        fs::rename(copy, journal);
    };
    // One digit of `file` changed in place, at the same length, and its times put back as they
    // were: only the change time, which no program sets, tells.
    const auto rewriteKeepingTimes = [](const fs::path& file, const std::string& before) {
        struct stat was {};
        ASSERT_EQ(::stat(file.c_str(), &was), 0);
        std::string text = test::readFile(file);
        const std::size_t digit = text.find(before) + before.size();
        ASSERT_LT(digit, text.size());
        text[digit] = text[digit] == '1' ? '2' : '1';
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        const struct timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        struct stat now {};
        ASSERT_EQ(::stat(file.c_str(), &now), 0);
        ASSERT_EQ(now.st_ino, was.st_ino);
        ASSERT_EQ(now.st_size, was.st_size);
    };
    const Case cases[] = {
        {"cut to 0 bytes", [](const fs::path& journal) { fs::resize_file(journal, 0); }},
        {"written over in place at the same length, one digit of its first line changed and its time put back",
         [&](const fs::path& journal) { rewriteKeepingTimes(journal, "qev-journal 1 "); }},
        {"project.json written over in place at the same length, one digit changed and its time put back",
         [&](const fs::path& journal) {
             rewriteKeepingTimes(journal.parent_path() / "project.json", "\"duration\": ");
         }},
        {"cut to half", [](const fs::path& journal) { fs::resize_file(journal, fs::file_size(journal) / 2); }},
        {"written over in place by a journal of another file, as long",
         [](const fs::path& journal) {
             std::string text = test::readFile(journal);
             // The first line names the file's length: another length, in as many digits.
             const std::size_t digit = text.find(' ', std::string_view("qev-journal 1 ").size()) - 1;
             text[digit] = text[digit] == '0' ? '1' : '0';
             const auto modified = fs::last_write_time(journal);
             std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;
             // The clock has moved on since the saver's write (by less than the file system's
             // tick, the two would carry one time).
             fs::last_write_time(journal, modified + std::chrono::seconds(1));
         }},
        {"replaced by a copy, the old one kept under another name (a backup's hard link)",
         [&](const fs::path& journal) {
             fs::create_hard_link(journal, journal.parent_path() / "backup");
             replaceByCopy(journal);
         }},
        {"replaced by a copy", replaceByCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::NetLogFolder log;
        TempDir dir;
        const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
        EditProject stored;
        std::vector<W> words;
        for (int i = 0; i < 8; ++i) words.push_back({"слово", i * 1.0, i + 0.5});
        stored.words = makeWords(words);
        stored.duration = 60;
        ASSERT_TRUE(stored.save(folder));
        const fs::path journal = folder / project_journal::fileName;
        auto scheduler = std::make_shared<ManualScheduler>();
        EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
        session.setJournalFrom(0);
        session.open(itemFor(folder));
        std::string fileThen, journalThen;
        for (int i = 0; i < 6; ++i) {
            if (i == 3) {
                ASSERT_TRUE(fs::exists(journal));
                c.change(journal);
                fileThen = test::readFile(folder / "project.json");
                journalThen = test::readFile(journal);
            }
            session.toggleCut(i, i + 0.7, Cut::Reason::manual);
            letTimePass(*scheduler, session, 1);
            EXPECT_FALSE(session.hasUnsavedChanges());
        }
        const fs::path copy = EditSession::unsavedCopy(folder);
        EXPECT_EQ(session.errorMessage(), "Проект в папке «" + folder.string() +
                                              "» изменён в другом месте: правки этого окна сохранены в «" +
                                              copy.string() + "».");
        EXPECT_EQ(EditProject::load(copy.parent_path()), session.project());
        // Closed: nothing is folded over what the other program left.
        EXPECT_EQ(session.saveBeforeClosing(), std::nullopt);
        session.waitForSaves();
        EXPECT_EQ(test::readFile(folder / "project.json"), fileThen);
        EXPECT_EQ(test::readFile(journal), journalThen);
    }
}

// A project whose file is small enough to write whole in a moment is written whole at every
// save: whatever else reads project.json sees each saved edit without a journal to lay over it.
TEST(EditSession, ASmallProjectIsWrittenWholeAtEverySave) {
    TempDir dir;
    const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
    EditProject stored;
    stored.words = makeWords({{"раз", 0, 1}, {"два", 1, 2}, {"три", 2, 3}});
    stored.duration = 60;
    ASSERT_TRUE(stored.save(folder));
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
    session.open(itemFor(folder));
    for (double at : {0.0, 2.0}) {
        session.toggleCut(at, at + 1, Cut::Reason::manual);
        scheduler->advance(EditSession::autosaveDelay);
        session.waitForSaves();
        EXPECT_FALSE(fs::exists(folder / "project.json.journal"));
        const auto text = session.project().encodedText();
        ASSERT_TRUE(text);
        EXPECT_EQ(test::readFile(folder / "project.json"), *text);
    }
}

TEST(EditSession, AProjectFileThatCannotBeKeptAsideIsNotWrittenOver) {
    test::NetLogFolder log;
    Fixture f;
    // A folder in the way of the name the unreadable file would be kept under cannot take it.
    const std::string broken = "[1, 2, 3]";
    touch(f.folder / "project.json", broken);
    f.session.open(itemFor(f.folder));
    ASSERT_TRUE(f.session.errorMessage());
    auto start = f.session.errorMessage()->find("project.json.");
    auto end = f.session.errorMessage()->find(".unreadable");
    ASSERT_NE(start, std::string::npos);
    const std::string aside = f.session.errorMessage()->substr(start, end + 11 - start);
    fs::create_directories(f.folder / aside / "inside");
    f.scheduler->advance(0.4);
    EXPECT_EQ(test::readFile(f.folder / "project.json"), broken);
    EXPECT_EQ(f.session.errorMessage(),
              "Не удалось отложить нечитаемый project.json в папке «2026-12-12_10-00-00»; проект не сохранён.");
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0].rfind("editor: could not keep the unreadable project.json of 2026-12-12_10-00-00", 0), 0u);
}

TEST(EditSession, UndoKeepsTheNewest50CutLists) {
    Fixture f({{"a", 0, 1}});
    for (int i = 0; i < 51; ++i) f.session.toggleCut(i * 2.0, i * 2.0 + 1, Cut::Reason::pause);
    EXPECT_EQ(f.session.undoStack().size(), 50u);
    EXPECT_EQ(f.session.project().cuts.size(), 51u);
    for (int i = 0; i < 50; ++i) f.session.undo();
    ASSERT_EQ(f.session.project().cuts.size(), 1u);
    EXPECT_EQ(spans(f.session.project().cuts), (std::vector<Span>{{0, 1}}));
    ChangeCount changes(f.session);
    f.session.undo();
    EXPECT_EQ(changes.count, 0);
    EXPECT_EQ(f.session.project().cuts.size(), 1u);
    f.session.resetCuts();
    EXPECT_TRUE(f.session.project().cuts.empty());
    f.session.undo();
    EXPECT_EQ(f.session.project().cuts.size(), 1u);
}

TEST(EditSession, ACutChangesTheProjectWhereItIs) {
    Fixture f({{"a", 0, 1}, {"b", 1, 2}});
    // The words stay where they are: a long project is not copied for a cut or its undo.
    const Word* words = f.session.project().words.data();
    const std::uint64_t version = f.session.textVersion();
    ChangeCount changes(f.session);
    f.session.toggleCut(0, 1, Cut::Reason::manual);
    EXPECT_EQ(f.session.project().words.data(), words);
    EXPECT_EQ(changes.count, 1);
    EXPECT_NE(f.session.textVersion(), version);
    f.session.undo();
    EXPECT_EQ(f.session.project().words.data(), words);
    EXPECT_TRUE(f.session.project().cuts.empty());
    EXPECT_EQ(changes.count, 2);
    // The same cuts again change nothing the views show.
    const std::uint64_t undone = f.session.textVersion();
    f.session.resetCuts();
    EXPECT_EQ(f.session.textVersion(), undone);
    // And the autosave takes the cut lists as they stand.
    f.session.toggleCut(1, 2, Cut::Reason::manual);
    f.scheduler->advance(0.4);
    f.session.waitForSaves();
    auto saved = EditProject::load(f.folder);
    ASSERT_TRUE(saved);
    EXPECT_EQ(spans(saved->cuts), (std::vector<Span>{{1, 2}}));
}

TEST(EditSession, CutCommands) {
    // Words a..f at one second each with gaps; "ну" and "как бы" are fillers.
    const std::vector<W> words{{"Ну,", 0.5, 1.0},     {"как", 1.1, 1.4}, {"бы", 1.5, 1.8}, {"мы", 2.0, 2.4},
                               {"начали.", 3.4, 4.0}, {"ну…", 4.1, 4.3}, {"Вот", 6.0, 6.5}};
    using Step = std::function<void(Fixture&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Span> cuts;
        std::size_t undoEntries;
    };
    auto sel = [](int a, int b) { return Step([=](Fixture& f) { f.select(a, b); }); };
    auto del = Step([](Fixture& f) { f.session.deleteSelection(); });
    auto restore = Step([](Fixture& f) { f.session.restoreSelection(); });
    auto toggle = [](double a, double b, Cut::Reason r = Cut::Reason::pause) {
        return Step([=](Fixture& f) { f.session.toggleCut(a, b, r); });
    };
    auto pauses = [](double keep) { return Step([=](Fixture& f) { f.session.removePauses(keep); }); };
    auto fillers = Step([](Fixture& f) { f.session.removeFillers(); });
    auto undo = Step([](Fixture& f) { f.session.undo(); });
    const Case cases[] = {
        {"deleting the first word cuts from 0", {sel(0, 0), del}, {{0, 1.0}}, 1},
        {"deleting a word takes the pause before it", {sel(3, 3), del}, {{1.8, 2.4}}, 1},
        {"restoring it keeps that pause cut", {sel(3, 3), del, sel(3, 3), restore}, {{1.8, 2.0}}, 2},
        {"restoring part of a cut splits it", {sel(1, 3), del, sel(2, 2), restore}, {{1.0, 1.5}, {1.8, 2.4}}, 2},
        // Nothing was restored: no step an undo would take for nothing.
        {"restoring at a cut's edge leaves it whole", {toggle(2.4, 3.4), sel(4, 4), restore}, {{2.4, 3.4}}, 1},
        {"no selection does nothing", {del, restore}, {}, 0},
        {"a selection outside the words does nothing", {sel(5, 9), del}, {}, 0},
        {"toggling a pause twice", {toggle(2.4, 3.4), toggle(2.4, 3.4)}, {}, 2},
        {"toggling within 0.01 s finds the cut", {toggle(2.4, 3.4), toggle(2.405, 3.395)}, {}, 2},
        {"a new cut over older ones replaces them", {toggle(2.5, 3.0), toggle(2.4, 3.4)}, {{2.4, 3.4}}, 2},
        // The 0.5 s before the first word is under the threshold; the recording runs to 60 s.
        {"pauses", {pauses(0.25)}, {{2.525, 3.275}, {4.425, 5.875}, {6.625, 59.875}}, 1},
        {"pauses twice give the same ranges",
         {pauses(0.25), pauses(0.25)},
         {{2.525, 3.275}, {4.425, 5.875}, {6.625, 59.875}},
         2},
        {"a user cut fused into a pause cut survives the next pass",
         {pauses(0.25), toggle(3.2, 3.5, Cut::Reason::manual), pauses(0.25)},
         {{2.525, 3.5}, {4.425, 5.875}, {6.625, 59.875}},
         3},
        {"fillers: a phrase after a word, merged", {fillers}, {{0.5, 1.8}, {4.0, 4.3}}, 1},
        {"undo of a pass", {fillers, undo}, {}, 0},
    };
    for (const auto& c : cases) {
        Fixture f(words);
        f.session.setProject([&] {
            EditProject p = f.session.project();
            p.pauseThreshold = 0.8;
            p.fillers = {"как бы", "НУ", "вот "};
            return p;
        }());
        for (const auto& step : c.steps) step(f);
        EXPECT_EQ(spans(f.session.project().cuts), c.cuts) << c.name;
        EXPECT_EQ(f.session.undoStack().size(), c.undoEntries) << c.name;
    }
}

TEST(EditSession, RestoringWordsThatAreNotCutTakesNoStep) {
    Fixture f({{"a", 0, 1}, {"b", 2, 3}, {"c", 4, 5}});
    f.session.toggleCut(3.5, 5.5, Cut::Reason::manual);
    f.select(0, 1);
    f.session.restoreSelection();
    EXPECT_EQ(f.session.undoStack().size(), 1u);
    EXPECT_FALSE(f.session.selection());
    f.select(1, 2);
    f.session.restoreSelection();
    EXPECT_EQ(f.session.undoStack().size(), 2u);
    EXPECT_EQ(spans(f.session.project().cuts), (std::vector<Span>{{5.0, 5.5}}));
    f.session.undo();
    EXPECT_EQ(spans(f.session.project().cuts), (std::vector<Span>{{3.5, 5.5}}));
}

TEST(EditSession, CutDetails) {
    Fixture f({{"a", 0, 1}, {"b", 2, 3}, {"c", 3.0, 3.34}, {"d", 4, 5}});
    // A cut split by restoring keeps its reason and gets new identifiers.
    f.session.toggleCut(0.5, 4.5, Cut::Reason::filler);
    const QUuid whole = f.session.project().cuts.at(0).id;
    f.select(1, 1);
    f.session.restoreSelection();
    ASSERT_EQ(f.session.project().cuts.size(), 2u);
    for (const auto& c : f.session.project().cuts) {
        EXPECT_EQ(c.reason, Cut::Reason::filler);
        EXPECT_NE(c.id, whole);
    }
    EXPECT_FALSE(f.session.selection());
    EXPECT_TRUE(f.session.isWordCut(0));
    EXPECT_FALSE(f.session.isWordCut(1));
    EXPECT_FALSE(f.session.isWordCut(-1));
    EXPECT_FALSE(f.session.isWordCut(9));

    // Pause removal: threshold 0.3 and keep 0.25: a 0.34 s gap is too short to cut, 2.0 to 3.0
    // would be cut from 2.125 to 2.875; a second run makes new identifiers for the same spans.
    Fixture g({{"a", 1.0, 2.0}, {"b", 3.0, 3.3}, {"c", 3.64, 4.0}});
    EditProject p = g.session.project();
    p.pauseThreshold = 0.3;
    p.duration = 4.0;
    g.session.setProject(p);
    g.session.removePauses(0.25);
    EXPECT_EQ(spans(g.session.project().cuts), (std::vector<Span>{{0.125, 0.875}, {2.125, 2.875}}));
    auto firstIDs = g.session.project().cuts;
    g.session.removePauses(0.25);
    EXPECT_EQ(spans(g.session.project().cuts), spans(firstIDs));
    EXPECT_NE(g.session.project().cuts[0].id, firstIDs[0].id);
    // A pass that finds nothing still takes its undo step.
    const auto before = g.session.undoStack().size();
    g.session.removeFillers();
    EXPECT_EQ(g.session.undoStack().size(), before + 1);
}

TEST(EditSession, CaptionTextRoundTripsAndMapsEditsBack) {
    Fixture f({{"Привет,", 0, 0.5}, {"мир.", 0.6, 1.0}, {"Как", 2.0, 2.3}, {"дела", 2.4, 2.8}, {"сегодня?", 2.9, 3.5}});
    EditProject p = f.session.project();
    p.captionLineBreaks = {p.words[3].id};
    p.emphasized = {p.words[4].id};
    f.session.setProject(p);
    EXPECT_EQ(f.session.captionText(), "Привет, мир.\nКак дела | сегодня?");
    const auto before = f.session.project();

    f.session.applyCaptionText(f.session.captionText());
    const auto& after = f.session.project();
    EXPECT_EQ(after.words, before.words);
    EXPECT_EQ(after.captionLineBreaks, before.captionLineBreaks);
    EXPECT_EQ(after.emphasized, before.emphasized);
    EXPECT_EQ(f.session.captionText(), "Привет, мир.\nКак дела | сегодня?");

    // Clearing the text, or only bars, changes nothing.
    for (const char* nothing : {"", "\n \n", " | "}) {
        f.session.applyCaptionText(nothing);
        EXPECT_EQ(f.session.project(), after) << nothing;
    }

    // A new line splits a screen; a bar at the very start is ignored; a bar glued to a word
    // gives the same row break as a separate one; a corrected word is new and loses its mark.
    f.session.applyCaptionText("| Привет,\nмир!\nКак дела| сегодня");
    const auto& edited = f.session.project();
    ASSERT_EQ(edited.words.size(), 5u);
    EXPECT_EQ(edited.words[0].id, before.words[0].id);
    EXPECT_EQ(edited.words[1].id, before.words[1].id);
    EXPECT_EQ(edited.words[1].text, "мир!");
    EXPECT_EQ(edited.words[4].id, before.words[4].id);  // only the punctuation changed
    EXPECT_EQ(f.session.captionText(), "Привет,\nмир!\nКак дела | сегодня");
    EXPECT_EQ(edited.emphasized, before.emphasized);

    f.session.applyCaptionText("Привет, мир! Как дела | сегодня всем");
    const auto& merged = f.session.project();
    EXPECT_EQ(f.session.captionGroups().size(), 1u);
    EXPECT_EQ(merged.words.size(), 6u);
    EXPECT_EQ(merged.words.back().text, "всем");
    EXPECT_EQ(merged.words.back().confidence, 0.5);
}

TEST(EditSession, PastedWordsStayInOrderInAShortGap) {
    // 450 words pasted where the speaker left 0.06 s between two words, in the middle of a line
    // and as lines of their own: they share that time and never run into the speech after it,
    // so the caption text reads back as pasted.
    Fixture f;
    EditProject p = f.session.project();
    double t = 0;
    for (int i = 0; i < 800; ++i) {
        p.words.push_back(Word("слово" + std::to_string(i), t, t + 0.3, 0.9));
        t += 0.36;
    }
    p.words[400].start = p.words[399].end + 0.06;
    f.session.setProject(p);
    const std::string shown = f.session.captionText();
    std::string pasted;
    for (int k = 0; k < 450; ++k) pasted += (k % 20 == 19 ? "\n" : " ") + std::string("вставка") + std::to_string(k);
    const std::size_t after = shown.find("слово399") + std::string("слово399").size();
    for (const std::string& text :
         {shown.substr(0, after) + pasted + shown.substr(after),
          shown.substr(0, after) + "\n" + pasted.substr(1) + "\n" + shown.substr(after + 1)}) {
        f.session.setProject(p);
        f.session.applyCaptionText(text);
        EXPECT_EQ(f.session.captionText(), text);
        const auto& words = f.session.project().words;
        ASSERT_EQ(words.size(), 1250u);
        for (std::size_t i = 1; i < words.size(); ++i) EXPECT_LE(words[i - 1].start, words[i].start) << i;
    }
}

TEST(EditSession, CaptionTextChangesAreStepsOfTheUndoHistory) {
    // Cuts and caption text changes undo and redo in the order they were made; a caption change
    // comes back with exactly the words and marks it replaced.
    Fixture f({{"раз", 0, 0.5}, {"два", 0.6, 1.0}, {"три", 1.1, 1.5}, {"четыре", 3.0, 3.5}, {"пять", 3.6, 4.0}});
    EditProject p = f.session.project();
    p.emphasized = {p.words[1].id};
    p.captionJoins = {p.words[3].id};
    p.captionLineBreaks = {p.words[0].id};
    f.session.setProject(p);
    const EditProject start = f.session.project();
    f.session.toggleCut(3.0, 3.5, Cut::Reason::manual);
    const EditProject cut = f.session.project();
    f.session.applyCaptionText("х");
    const EditProject slipped = f.session.project();
    ASSERT_EQ(slipped.words.size(), 2u);
    EXPECT_EQ(f.session.undoStack().size(), 2u);

    f.session.undo();
    EXPECT_EQ(f.session.project(), cut);
    f.session.undo();
    EXPECT_EQ(f.session.project(), start);
    f.session.undo();
    EXPECT_EQ(f.session.project(), start);
    f.session.redo();
    EXPECT_EQ(f.session.project(), cut);
    f.session.redo();
    EXPECT_EQ(f.session.project(), slipped);
    f.session.redo();
    EXPECT_EQ(f.session.project(), slipped);

    // A new step empties the redo history.
    f.session.undo();
    f.session.applyCaptionText(f.session.captionText() + " шесть");
    EXPECT_TRUE(f.session.redoStack().empty());
    f.session.undo();
    EXPECT_EQ(f.session.project(), cut);

    // Words changed otherwise since: the step no longer fits them. The history ends there; the
    // older cut is not undone in its place.
    f.session.applyCaptionText("раз два три пять!");
    f.session.setWordText(4, "пять?");
    const EditProject renamed = f.session.project();
    f.session.undo();
    EXPECT_EQ(f.session.project(), renamed);
    EXPECT_TRUE(f.session.undoStack().empty());
    EXPECT_TRUE(f.session.redoStack().empty());
}

namespace {

// Ten words in five screens of two: "раз два\nтри четыре\nпять шесть\nсемь восемь\nдевять десять".
const std::vector<W> tenWords{{"раз", 0, 0.3},      {"два", 0.4, 0.7},   {"три", 1.6, 1.9},  {"четыре", 2.0, 2.3},
                              {"пять", 3.2, 3.5},   {"шесть", 3.6, 3.9}, {"семь", 4.8, 5.1}, {"восемь", 5.2, 5.5},
                              {"девять", 6.4, 6.7}, {"десять", 6.8, 7.1}};

bool inTimeOrder(const std::vector<Word>& words) {
    return std::is_sorted(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.start < b.start; });
}

std::set<QUuid> idsOf(const std::vector<Word>& words) {
    std::set<QUuid> ids;
    for (const Word& word : words) ids.insert(word.id);
    return ids;
}

}  // namespace

TEST(EditSession, CaptionStepsFindTheirWordsByIdentityAfterOtherChanges) {
    // A caption change, then a change of the words made another way (the caption list, a word's
    // text, a join or split): an undo puts the words back where they were among the words around
    // them, or, when those are gone or changed, ends the history and changes nothing; it never
    // takes an older step instead.
    using Step = std::function<void(Fixture&)>;
    const auto screen = [](Fixture& f, std::size_t g) { return f.session.captionGroups().at(g); };
    const char* const lineRemoved = "раз два\nтри четыре\nпять шесть\nдевять десять";
    struct Case {
        const char* name;
        const char* text;  // the caption change
        Step other;
        bool fits;  // the undo still applies
    };
    const Case cases[] = {
        {"a line removed, then an earlier screen retyped with more words", lineRemoved,
         [&](Fixture& f) { f.session.replaceText(screen(f, 0), "раз и ещё два"); }, true},
        {"a line removed, then an earlier screen retyped with fewer words", lineRemoved,
         [&](Fixture& f) { f.session.replaceText(screen(f, 1), "всё"); }, true},
        {"a line added, then an earlier screen retyped with more words",
         "раз два\nтри четыре\nпять шесть\nновое слово\nсемь восемь\nдевять десять",
         [&](Fixture& f) { f.session.replaceText(screen(f, 0), "раз и ещё два"); }, true},
        {"a line removed, then a later word's text", lineRemoved,
         [](Fixture& f) { f.session.setWordText(7, "ДЕСЯТЬ"); }, true},
        {"a line removed, then the screen before it retyped with other words", lineRemoved,
         [&](Fixture& f) { f.session.replaceText(screen(f, 2), "пять с половиной шесть"); }, false},
        {"a line removed, then the screen after it retyped with other words", lineRemoved,
         [&](Fixture& f) { f.session.replaceText(screen(f, 3), "девять"); }, false},
        {"a word retyped, then its text changed again", "раз два\nтри четыре\nпять шесть\nсемь восемь!\nдевять десять",
         [](Fixture& f) { f.session.setWordText(7, "восемь?"); }, false},
        {"a screen's end set by the text, then the screen joined in the list",
         "раз два три\nчетыре\nпять шесть\nсемь восемь\nдевять десять",
         [&](Fixture& f) { f.session.mergeWithNext(screen(f, 0)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::NetLogFolder log;
        Fixture f(tenWords);
        f.session.toggleCut(6.0, 6.2, Cut::Reason::manual);
        const EditProject before = f.session.project();
        f.session.applyCaptionText(c.text);
        const EditProject edited = f.session.project();
        ASSERT_EQ(f.session.undoStack().size(), 2u);
        c.other(f);
        const EditProject changed = f.session.project();
        ASSERT_NE(changed, edited);
        f.session.undo();
        const EditProject& now = f.session.project();
        EXPECT_TRUE(inTimeOrder(now.words));
        if (!c.fits) {
            EXPECT_EQ(now, changed);
            EXPECT_EQ(log.texts(), std::vector<std::string>{
                                       "editor: undo history ended, its last caption change no longer fits the words"});
            EXPECT_TRUE(f.session.undoStack().empty());
            EXPECT_TRUE(f.session.redoStack().empty());
            f.session.undo();
            EXPECT_EQ(f.session.project(), changed);
            continue;
        }
        // The words the change took out are back, the ones it brought gone; the rest as changed.
        std::set<QUuid> expected = idsOf(changed.words);
        for (const Word& word : edited.words)
            if (!idsOf(before.words).count(word.id)) expected.erase(word.id);
        for (const Word& word : before.words)
            if (!idsOf(edited.words).count(word.id)) expected.insert(word.id);
        EXPECT_EQ(idsOf(now.words), expected);
        EXPECT_EQ(now.cuts, before.cuts);
        const EditProject undone = now;
        f.session.redo();
        EXPECT_EQ(f.session.project(), changed);
        f.session.undo();
        EXPECT_EQ(f.session.project(), undone);
        // The cut before it comes back as ever.
        f.session.undo();
        EXPECT_TRUE(f.session.project().cuts.empty());
    }
}

TEST(EditSession, AStepThatNoLongerFitsEndsOnlyTheDirectionItWasTakenIn) {
    // A word deleted in the caption text, cuts made around it, then the screen beside it retyped
    // in the caption list (no step): undoing back to the caption change finds it no longer fits
    // and ends the undo history there, and the cuts just undone can still be redone. Alike a
    // redo that no longer fits ends the redo history, and what can be undone stays. Either way
    // the user is told, and the notice goes once a step is taken again.
    const char* const wordDeleted = "раз два\nтри четыре\nпять шесть\nсемь\nдевять десять";
    const auto retype = [](Fixture& f, const char* first, const char* text) {
        for (const auto& group : f.session.captionGroups())
            if (group.words.front().text == first) return f.session.replaceText(group, text);
        FAIL() << first;
    };
    struct Case {
        const char* name;
        std::function<void(Fixture&)> steps;  // the steps and the change that leaves one not fitting
        std::size_t undos, redos;             // then taken, the last of them failing
        std::size_t undoLeft, redoLeft;
        std::string_view notice;
        std::size_t cutsAfterFailing;  // the cuts of the project then
        std::vector<bool> nextMoves;   // then each taken with success (true: a redo)
        std::size_t cutsAfterNext;
    };
    const Case cases[] = {
        {"undo: the word deleted, two cuts, the screen after it retyped",
         [&](Fixture& f) {
             f.session.applyCaptionText(wordDeleted);
             f.session.toggleCut(0.0, 0.3, Cut::Reason::manual);
             f.session.toggleCut(1.6, 1.9, Cut::Reason::manual);
             retype(f, "девять", "девять с половиной");
         },
         3,
         0,
         0,
         2,
         EditSession::undoEndedNotice,
         0,
         {true, true},
         2},
        {"redo: a cut, the word deleted, a cut, both undone, its screen retyped",
         [&](Fixture& f) {
             f.session.toggleCut(0.0, 0.3, Cut::Reason::manual);
             f.session.applyCaptionText(wordDeleted);
             f.session.toggleCut(1.6, 1.9, Cut::Reason::manual);
             f.session.undo();
             f.session.undo();
             retype(f, "семь", "семь и восемь");
         },
         0,
         1,
         1,
         0,
         EditSession::redoEndedNotice,
         1,
         {false},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::NetLogFolder log;
        Fixture f(tenWords);
        c.steps(f);
        for (std::size_t i = 0; i + 1 < c.undos; ++i) f.session.undo();
        for (std::size_t i = 0; i + 1 < c.redos; ++i) f.session.redo();
        const EditProject before = f.session.project();
        if (c.undos) f.session.undo();
        if (c.redos) f.session.redo();
        EXPECT_EQ(f.session.project(), before);
        EXPECT_EQ(f.session.undoStack().size(), c.undoLeft);
        EXPECT_EQ(f.session.redoStack().size(), c.redoLeft);
        EXPECT_EQ(f.session.project().cuts.size(), c.cutsAfterFailing);
        EXPECT_EQ(f.session.errorMessage(), std::optional<std::string>(c.notice));
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.undos ? "editor: undo history ended, its last caption change "
                                                                  "no longer fits the words"
                                                                : "editor: redo history ended, its next caption change "
                                                                  "no longer fits the words"});
        // What is left is taken as ever, the words as they are now.
        for (const bool redo : c.nextMoves) {
            const EditProject was = f.session.project();
            redo ? f.session.redo() : f.session.undo();
            EXPECT_NE(f.session.project(), was);
            EXPECT_EQ(f.session.project().words, before.words);
            EXPECT_FALSE(f.session.errorMessage());
        }
        EXPECT_EQ(f.session.project().cuts.size(), c.cutsAfterNext);
    }
    // Another message is the notice's to keep.
    Fixture f(tenWords);
    f.session.applyCaptionText(wordDeleted);
    retype(f, "девять", "девять с половиной");
    f.session.undo();
    ASSERT_EQ(f.session.errorMessage(), std::optional<std::string>(EditSession::undoEndedNotice));
    f.session.setErrorMessage("Экспорт не удался: диск полон");
    f.session.toggleCut(0.0, 0.3, Cut::Reason::manual);
    EXPECT_EQ(f.session.errorMessage(), "Экспорт не удался: диск полон");
}

TEST(EditSession, CaptionTextChangesToldByPlaceKeepTheWordsNoChangeReached) {
    // One screen a word, "the" at 20 s and again at 60 s. Told where the text changed (in UTF-16
    // units, as a text view counts them), the session keeps the word that stayed; stretches that
    // do not lead from the shown text to the new one are not used: the text is then compared whole.
    struct Case {
        const char* name;
        const char* first;  // the first word
        std::vector<CaptionTextRange> changed;
        bool told;  // the stretches are used
    };
    // "😀" is two units, "ёж" two: the shown text starts with 6 units before the first "the".
    const Case cases[] = {
        {"a passage and the line end after it", "we", {{6, 19, 0}}, true},
        {"a passage and the line end before it", "we", {{5, 19, 0}}, true},
        {"after letters of two bytes and of four", "😀", {{6, 19, 0}}, true},
        {"two stretches, one retyped to the same", "we", {{0, 2, 2}, {6, 19, 0}}, true},
        {"a stretch one unit short", "we", {{6, 18, 0}}, false},
        {"a stretch past the end", "we", {{6, 19, 0}, {40, 0, 1}}, false},
        {"stretches out of order", "we", {{6, 19, 0}, {0, 2, 2}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<W> words = test::planWords(c.first);
        words[1].text = "ёж";
        Fixture f(words);
        const std::string shown = f.session.captionText();
        ASSERT_EQ(shown, std::string(c.first) + "\nёж\nthe\nplan\nis\nsimple\nthe\nend");
        const std::string text = std::string(c.first) + "\nёж\nthe\nend";
        const EditProject before = f.session.project();
        f.session.applyCaptionText(text);
        const EditProject whole = f.session.project();
        f.session.undo();
        ASSERT_EQ(f.session.project(), before);
        f.session.applyCaptionText(text, c.changed);
        EXPECT_EQ(f.session.captionText(), text);
        if (c.told) {
            const std::vector<Word> expected{before.words[0], before.words[1], before.words[6], before.words[7]};
            EXPECT_EQ(f.session.project().words, expected);
        } else {
            EXPECT_EQ(f.session.project(), whole);
        }
        f.session.undo();
        EXPECT_EQ(f.session.project(), before);
    }
}

TEST(EditSession, ACaptionEditLeavesTheLinesAroundItAlone) {
    // Screens grouped by the rules alone, no marks set: an edit of one line marks that line as
    // its own screen and ends the one above it; every other word and mark stays as it was.
    Fixture f;
    EditProject p = f.session.project();
    for (int i = 0; i < 60; ++i) p.words.push_back(Word("слово" + std::to_string(i % 7), i * 0.4, i * 0.4 + 0.3, 0.9));
    f.session.setProject(p);
    std::string text = f.session.captionText();
    const std::size_t lineStart = text.find('\n', text.size() / 2) + 1;
    text.insert(lineStart, "новое ");
    const auto groups = f.session.captionGroups();
    std::size_t line = 0;
    for (std::size_t at = 0; at < lineStart; ++at) line += text[at] == '\n' ? 1 : 0;
    f.session.applyCaptionText(text);
    EXPECT_EQ(f.session.captionText(), text);
    const EditProject& now = f.session.project();
    ASSERT_EQ(now.words.size(), p.words.size() + 1);
    WordIDSet edited;
    for (const auto& word : groups[line].words) edited.insert(word.id);
    std::size_t added = 0;
    for (const auto& word : now.words) {
        if (edited.count(word.id)) continue;
        if (std::find(p.words.begin(), p.words.end(), word) != p.words.end()) continue;
        ++added;
        edited.insert(word.id);
    }
    EXPECT_EQ(added, 1u);
    for (const auto& id : now.captionBreaks)
        EXPECT_TRUE(edited.count(id) || id == groups[line - 1].words.back().id) << id.toString().toStdString();
    for (const auto& id : now.captionJoins) EXPECT_TRUE(edited.count(id)) << id.toString().toStdString();
}

TEST(EditSession, CaptionTextEditsAnywhereReadBackAndUndo) {
    // Edits at the start, in the middle and at the end of a caption text of five screens: the
    // text reads back as typed (in its written form), and undo brings back the project exactly.
    struct Case {
        const char* name;
        const char* text;
        const char* readBack;  // none: as typed
    };
    const Case cases[] = {
        {"a line added at the start", "новое начало\nраз два\nтри четыре\nпять шесть\nсемь восемь\nдевять десять",
         nullptr},
        {"a line added at the end", "раз два\nтри четыре\nпять шесть\nсемь восемь\nдевять десять\nконец", nullptr},
        {"lines removed in the middle", "раз два\nдевять десять", nullptr},
        {"the first line removed", "три четыре\nпять шесть\nсемь восемь\nдевять десять", nullptr},
        {"the last line removed", "раз два\nтри четыре\nпять шесть\nсемь восемь", nullptr},
        {"all but the last line removed", "девять десять", nullptr},
        {"all but the first line removed", "раз два", nullptr},
        {"two lines joined", "раз два\nтри четыре пять шесть\nсемь восемь\nдевять десять", nullptr},
        {"a line split", "раз два\nтри\nчетыре\nпять шесть\nсемь восемь\nдевять десять", nullptr},
        {"a bar at the start of a line breaks the row above",
         "раз два\nтри четыре\n| пять шесть\nсемь восемь\nдевять десять",
         "раз два\nтри четыре |\nпять шесть\nсемь восемь\nдевять десять"},
        {"an empty line and spaces", "раз два\n\n  три   четыре\nпять шесть\nсемь восемь\nдевять десять",
         "раз два\nтри четыре\nпять шесть\nсемь восемь\nдевять десять"},
        {"only the last word", "раз два\nтри четыре\nпять шесть\nсемь восемь\nдевять десять!", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(tenWords);
        ASSERT_EQ(f.session.captionText(), "раз два\nтри четыре\nпять шесть\nсемь восемь\nдевять десять");
        const EditProject before = f.session.project();
        f.session.applyCaptionText(c.text);
        EXPECT_EQ(f.session.captionText(), c.readBack ? c.readBack : c.text);
        const auto& words = f.session.project().words;
        for (std::size_t i = 1; i < words.size(); ++i) EXPECT_LE(words[i - 1].start, words[i].start) << i;
        f.session.undo();
        EXPECT_EQ(f.session.project(), before);
    }
}

namespace {

// The caption text as the session writes it back after reading `text`: lines with words only,
// words separated by one space, a row break as " |" after its word.
std::string writtenForm(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string>* last = nullptr;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> words;
        std::istringstream pieces(line);
        std::string piece;
        while (pieces >> piece) {
            // A row break is a mark of its word: two bars after one word are one.
            auto breakAfter = [](std::string& word) {
                if (!word.ends_with(" |")) word += " |";
            };
            if (piece == "|") {
                if (!words.empty()) {
                    breakAfter(words.back());
                } else if (last && !last->empty()) {
                    breakAfter(last->back());
                }
                continue;
            }
            const bool bar = piece.back() == '|';
            if (bar) piece.pop_back();
            if (piece.empty()) continue;
            words.push_back(piece);
            if (bar) breakAfter(words.back());
        }
        if (words.empty()) continue;
        lines.push_back(std::move(words));
        last = &lines.back();
    }
    std::string written;
    for (const auto& words : lines) {
        if (!written.empty()) written += '\n';
        for (std::size_t i = 0; i < words.size(); ++i) written += (i ? " " : "") + words[i];
    }
    return written;
}

}  // namespace

TEST(EditSession, RandomCaptionTextEditsReadBackUndoAndRedo) {
    // Keystroke-sized edits anywhere in the text of a transcript full of repeated words, with a
    // cut and some marks: the text reads back in its written form, the words stay in time
    // order, undo brings back the project exactly and redo the edited one.
    std::mt19937 random(5);
    // ASCII, so that an edit at any byte falls between letters.
    const char* vocabulary[] = {"a", "b", "c", "and", "yes", "|"};
    for (int round = 0; round < 400; ++round) {
        Fixture f;
        EditProject p = f.session.project();
        double t = 0;
        const int count = 5 + int(random() % 25);
        for (int i = 0; i < count; ++i) {
            p.words.push_back(Word(vocabulary[random() % 5], t, t + 0.3, 0.9));
            t += random() % 4 == 0 ? 1.0 : 0.35;
            if (random() % 7 == 0) p.emphasized.insert(p.words.back().id);
            if (random() % 9 == 0) p.captionLineBreaks.insert(p.words.back().id);
        }
        p.cuts = {Cut(2.0, 2.6, Cut::Reason::manual)};
        f.session.setProject(p);
        std::string text = f.session.captionText();
        for (int edit = 1 + int(random() % 3); edit-- > 0;) {
            const std::size_t at = random() % (text.size() + 1);
            switch (random() % 4) {
            case 0: text.insert(at, std::string(" ") + vocabulary[random() % 6] + " "); break;
            case 1: text.insert(at, "\n"); break;
            case 2: {
                // A whole word or a line end, never half a letter.
                const std::size_t from = text.rfind(' ', at == 0 ? 0 : at - 1);
                const std::size_t start = from == std::string::npos ? 0 : from;
                const std::size_t end = text.find_first_of(" \n", start + 1);
                text.erase(start, (end == std::string::npos ? text.size() : end) - start);
                break;
            }
            default: {
                const std::size_t newline = text.find('\n', at);
                if (newline != std::string::npos) text[newline] = ' ';
            }
            }
        }
        SCOPED_TRACE(std::to_string(round) + ": " + text);
        const EditProject before = f.session.project();
        f.session.applyCaptionText(text);
        const std::string written = writtenForm(text);
        if (written.empty()) {
            EXPECT_EQ(f.session.project(), before);
            continue;
        }
        ASSERT_EQ(f.session.captionText(), written);
        const auto& words = f.session.project().words;
        for (std::size_t i = 1; i < words.size(); ++i) ASSERT_LE(words[i - 1].start, words[i].start) << i;
        const EditProject after = f.session.project();
        f.session.undo();
        ASSERT_EQ(f.session.project(), before);
        f.session.redo();
        ASSERT_EQ(f.session.project(), after);
    }
}

const char* const kTalkWords[] = {"раз", "два,", "три.", "четыре", "пять", "ДВА"};

// 3,000 words added to `p`, with pauses, keywords, screen breaks and joins (and line
// breaks, if `lineBreaks`) at random, and two cuts.
EditProject markedTalk(EditProject p, std::mt19937& random, bool lineBreaks) {
    double t = 0;
    for (int i = 0; i < 3000; ++i) {
        p.words.push_back(Word(kTalkWords[random() % 6], t, t + 0.3, 0.9));
        t += random() % 5 == 0 ? 1.0 : 0.35;
        if (random() % 40 == 0) p.emphasized.insert(p.words.back().id);
        if (random() % 30 == 0) p.captionBreaks.insert(p.words.back().id);
        if (random() % 30 == 1) p.captionJoins.insert(p.words.back().id);
        if (lineBreaks && random() % 25 == 0) p.captionLineBreaks.insert(p.words.back().id);
    }
    p.cuts = {Cut(100.0, 103.5, Cut::Reason::manual), Cut(400.2, 401.0, Cut::Reason::pause)};
    return p;
}

// The session's screens are those a build from its project makes.
void expectScreensAsBuilt(const EditSession& session, const std::string& what) {
    const EditProject& now = session.project();
    const auto built = CaptionGroup::build(now.words, now.cuts, now.captions.grouping, now.emphasized,
                                           now.captionBreaks, now.captionJoins);
    const auto shown = session.sharedCaptionGroups();
    ASSERT_EQ(shown->size(), built.size()) << what;
    for (std::size_t g = 0; g < built.size(); ++g) {
        ASSERT_EQ((*shown)[g].words, built[g].words) << what << ", screen " << g;
        ASSERT_EQ((*shown)[g].manual(), built[g].manual()) << what << ", screen " << g;
    }
}

// Follows the screens from change to change: where the session tells which of them it made again
// in place of which, the screens before with those replaced are the screens now.
class ScreenChangeCheck {
public:
    void check(const EditSession& session, const std::string& what) {
        const auto now = session.sharedCaptionGroups();
        const EditSession::ScreenChange change = session.screenChange();
        if (seen_ && change.version == session.textVersion() && change.version == version_ + 1) {
            ++told_;
            const ScreenStretch& s = change.stretch;
            ASSERT_LE(s.oldEnd, screens_.size()) << what;
            ASSERT_LE(s.newEnd, now->size()) << what;
            ASSERT_EQ(screens_.size() - s.oldEnd, now->size() - s.newEnd) << what;
            EXPECT_EQ(s.newEnd - s.first, session.screensMade()) << what;
            screens_.erase(screens_.begin() + long(s.first), screens_.begin() + long(s.oldEnd));
            for (std::size_t g = s.first; g < s.newEnd; ++g)
                screens_.insert(screens_.begin() + long(g), (*now)[g].words);
            ASSERT_EQ(screens_.size(), now->size()) << what;
            for (std::size_t g = 0; g < now->size(); ++g) ASSERT_EQ(screens_[g], (*now)[g].words) << what << ", " << g;
        }
        screens_.clear();
        for (const CaptionGroup& group : *now) screens_.push_back(group.words);
        version_ = session.textVersion();
        seen_ = true;
    }
    // How many changes told their screens.
    int told() const { return told_; }

private:
    std::vector<std::vector<Word>> screens_;
    std::uint64_t version_ = 0;
    bool seen_ = false;
    int told_ = 0;
};

// Caption text edits, their undo and their redo leave the screens a build from the words makes,
// though a letter typed into a word of a long transcript makes only the screens around it again.
TEST(EditSession, CaptionEditsMakeOnlyTheScreensAroundThemAgain) {
    std::mt19937 random(11);
    Fixture f;
    const EditProject p = markedTalk(f.session.project(), random, true);
    f.session.setProject(p);

    ScreenChangeCheck told;
    auto expectBuiltScreens = [&](const std::string& what) {
        expectScreensAsBuilt(f.session, what);
        told.check(f.session, what);
    };
    expectBuiltScreens("at first");
    const std::size_t screens = f.session.sharedCaptionGroups()->size();
    ASSERT_GT(screens, 500u);

    int edits = 0;
    // Within the undo history's 50 steps.
    for (int round = 0; round < 45; ++round) {
        std::string text = f.session.captionText();
        // Somewhere in the middle third, where screens lie on both sides.
        const std::size_t at = text.size() / 3 + random() % (text.size() / 3);
        const std::size_t space = text.find(' ', at);
        const int kind = int(random() % 5);
        switch (kind) {
        case 0: text.insert(space, "ы"); break;
        case 1: text.insert(space, std::string(" ") + kTalkWords[random() % 6]); break;
        case 2: text.insert(space, "\n"); break;
        case 3: {
            const std::size_t newline = text.find('\n', at);
            if (newline != std::string::npos) text[newline] = ' ';
            break;
        }
        default: {
            std::string paragraph;
            for (int k = 0; k < 40; ++k) paragraph += std::string(" ") + kTalkWords[random() % 6];
            text.insert(space, paragraph);
        }
        }
        const std::uint64_t version = f.session.textVersion();
        f.session.applyCaptionText(text);
        if (f.session.textVersion() == version) continue;
        ++edits;
        const std::string what = "edit " + std::to_string(round) + " of kind " + std::to_string(kind);
        expectBuiltScreens(what);
        if (kind == 0) {
            EXPECT_LE(f.session.screensMade(), 4u) << what;
        }
    }
    ASSERT_GT(edits, 30);
    for (int k = 0; k < edits; ++k) {
        f.session.undo();
        expectBuiltScreens("undo " + std::to_string(k));
    }
    EXPECT_EQ(f.session.project(), p);
    for (int k = 0; k < edits; ++k) {
        f.session.redo();
        expectBuiltScreens("redo " + std::to_string(k));
    }
    EXPECT_GT(told.told(), 3 * edits - 5);
}

// A caption edit that takes a keyword's word away, and its undo: only the screens around it are
// made again, and every screen has the keywords as they are now.
TEST(EditSession, AKeywordTakenByACaptionEditMakesOnlyTheScreensAroundItAgain) {
    std::mt19937 random(3);
    Fixture f;
    EditProject p = markedTalk(f.session.project(), random, false);
    const QUuid keyword = p.words[1500].id;
    p.emphasized.insert(keyword);
    f.session.setProject(p);
    ScreenChangeCheck told;
    expectScreensAsBuilt(f.session, "at first");
    told.check(f.session, "at first");
    // The keyword's word retyped in its line of the caption text (the screens are not held).
    std::vector<std::string> lines;
    for (const CaptionGroup& group : *f.session.sharedCaptionGroups()) {
        std::string line;
        for (const Word& word : group.words) {
            if (!line.empty()) line += ' ';
            line += word.id == keyword ? std::string("правка") : word.text;
        }
        lines.push_back(line);
    }
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    f.session.applyCaptionText(text);
    ASSERT_FALSE(f.session.project().emphasized.count(keyword));
    expectScreensAsBuilt(f.session, "the keyword retyped");
    told.check(f.session, "the keyword retyped");
    EXPECT_LE(f.session.screensMade(), 6u);
    f.session.undo();
    ASSERT_TRUE(f.session.project().emphasized.count(keyword));
    expectScreensAsBuilt(f.session, "its undo");
    told.check(f.session, "its undo");
    EXPECT_LE(f.session.screensMade(), 6u);
    EXPECT_EQ(told.told(), 2);
}

// Cuts made and taken back, their undo and their redo leave the screens a build makes, though
// cutting a few words of a long transcript makes only the screens around them again.
TEST(EditSession, CutsMakeOnlyTheScreensAroundThemAgain) {
    std::mt19937 random(5);
    Fixture f;
    const EditProject p = markedTalk(f.session.project(), random, false);
    f.session.setProject(p);
    ScreenChangeCheck told;
    expectScreensAsBuilt(f.session, "at first");
    told.check(f.session, "at first");
    ASSERT_GT(f.session.sharedCaptionGroups()->size(), 500u);

    const int count = int(p.words.size());
    int steps = 0;
    for (int round = 0; round < 120; ++round) {
        const int kind = int(random() % 6);
        // Anywhere, the ends included.
        const int lower = int(random() % std::uint32_t(count)), upper = std::min(count - 1, lower + int(random() % 4));
        const auto& words = f.session.project().words;
        const std::uint64_t version = f.session.textVersion();
        switch (kind) {
        case 0:
        case 1:
            f.session.setSelection(WordRange{lower, upper});
            f.session.deleteSelection();
            break;
        case 2: {
            // A wider stretch, over cut words and beyond them.
            f.session.setSelection(WordRange{lower, std::min(count - 1, lower + 30)});
            f.session.restoreSelection();
            break;
        }
        case 3: {
            // A cut between two words: it holds no word's midpoint.
            const double gap = words[std::size_t(lower)].end;
            f.session.toggleCut(gap, gap + 0.02, Cut::Reason::pause);
            break;
        }
        case 4: f.session.undo(); break;
        default: f.session.redo();
        }
        const std::string what = "step " + std::to_string(round) + " of kind " + std::to_string(kind);
        expectScreensAsBuilt(f.session, what);
        told.check(f.session, what);
        if (f.session.textVersion() == version) continue;
        ++steps;
        if (kind == 0 || kind == 1 || kind == 3) {
            EXPECT_LE(f.session.screensMade(), 6u) << what;
        }
    }
    ASSERT_GT(steps, 80);
    EXPECT_EQ(told.told(), steps);
    while (!f.session.undoStack().empty()) {
        f.session.undo();
        expectScreensAsBuilt(f.session, "undo of the history");
    }
}

TEST(EditSession, CaptionEditsKeepCutWords) {
    Fixture f({{"a", 0, 0.5}, {"b", 0.6, 1.0}, {"c", 1.1, 1.5}});
    f.session.toggleCut(0.55, 1.05, Cut::Reason::manual);
    EditProject p = f.session.project();
    p.emphasized = {p.words[1].id};
    p.captionBreaks = {p.words[1].id};
    f.session.setProject(p);
    EXPECT_EQ(f.session.captionText(), "a c");
    f.session.applyCaptionText("A C");
    const auto& now = f.session.project();
    ASSERT_EQ(now.words.size(), 3u);
    EXPECT_EQ(now.words[1], p.words[1]);
    // A cut word is no part of the caption text: its marks stay for when it is restored.
    EXPECT_TRUE(now.emphasized.count(p.words[1].id));
    EXPECT_TRUE(now.captionBreaks.count(p.words[1].id));
    // Editing while every word is cut changes nothing.
    f.session.toggleCut(0, 2, Cut::Reason::manual);
    const auto allCut = f.session.project();
    f.session.applyCaptionText("x y");
    EXPECT_EQ(f.session.project(), allCut);
}

TEST(EditSession, MarksSelectionsAndTheCurrentScreen) {
    Fixture f({{"a", 0, 0.5}, {"b", 0.6, 1.0}, {"c", 3.0, 3.5}});
    const auto ids = [&](int i) { return f.session.project().words[std::size_t(i)].id; };
    f.select(0, 1);
    f.session.setEmphasis(ids(0), true);
    f.session.toggleEmphasis();
    EXPECT_EQ(f.session.project().emphasized, (WordIDSet{ids(0), ids(1)}));
    f.session.toggleEmphasis();
    EXPECT_TRUE(f.session.project().emphasized.empty());
    EXPECT_TRUE(f.session.selection());

    f.session.setJoin(ids(1), true);
    f.session.setBreak(ids(1), true);
    EXPECT_TRUE(f.session.hasBreak(1));
    EXPECT_FALSE(f.session.hasJoin(1));
    f.session.setJoin(ids(1), true);
    f.session.toggleCaptionBreak();
    EXPECT_TRUE(f.session.hasBreak(1));
    EXPECT_TRUE(f.session.hasJoin(1));
    EXPECT_FALSE(f.session.hasBreak(7));
    EXPECT_FALSE(f.session.hasJoin(-1));
    f.session.setBreak(ids(1), false);
    f.session.setJoin(ids(1), false);

    // Screens: [a b] then [c] after a gap.
    struct Probe {
        double t;
        std::optional<std::size_t> screenStartWord;
    };
    for (auto probe :
         {Probe{0.0, 0}, Probe{1.14, 0}, Probe{1.16, std::nullopt}, Probe{3.2, 2}, Probe{-1, std::nullopt}}) {
        f.session.clock().setCurrentTime(probe.t);
        auto group = f.session.currentGroup();
        ASSERT_EQ(group.has_value(), probe.screenStartWord.has_value()) << probe.t;
        if (group) {
            EXPECT_EQ(group->words.front().id, ids(int(*probe.screenStartWord))) << probe.t;
        }
    }

    f.session.setWordText(0, "  Альфа \n");
    EXPECT_EQ(f.session.project().words[0].text, "Альфа");
    EXPECT_EQ(f.session.project().words[0].id, ids(0));
    ChangeCount changes(f.session);
    f.session.setWordText(0, "Альфа");
    f.session.setWordText(0, " \n ");
    f.session.setWordText(5, "x");
    EXPECT_EQ(changes.count, 0);
    EXPECT_TRUE(f.session.undoStack().empty());
}

TEST(EditSession, ScreenTextAndJoinsThroughTheSession) {
    Fixture f({{"a", 0, 0.5}, {"b", 0.6, 1.0}, {"c", 3.0, 3.5}});
    auto groups = f.session.captionGroups();
    ASSERT_EQ(groups.size(), 2u);
    EditProject p = f.session.project();
    p.captionBreaks = {p.words[1].id};
    f.session.setProject(p);
    ChangeCount changes(f.session);
    f.session.mergeWithNext(groups[0]);
    EXPECT_EQ(changes.count, 2);
    EXPECT_EQ(f.session.captionGroups().size(), 1u);
    EXPECT_TRUE(f.session.project().captionBreaks.empty());
    f.session.replaceText(f.session.captionGroups()[0], "один два три");
    EXPECT_EQ(f.session.captionText(), "один два три");
    const auto before = f.session.project();
    f.session.replaceText(f.session.captionGroups()[0], "   ");
    f.session.mergeWithNext(CaptionGroup{});
    EXPECT_EQ(f.session.project(), before);
    EXPECT_TRUE(f.session.undoStack().empty());
}

TEST(EditSession, Titles) {
    Fixture f({{"Почему?", 1.0, 1.5}, {"«Да»", 2.0, 2.1}});
    f.session.addTitle(1.7);   // 0.2 s after «Почему?»
    f.session.addTitle(1.85);  // 0.35 s after, within «Да»'s reach? no: «Да» starts at 2.0
    const auto& titles = f.session.project().titles;
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0].text, "Почему");
    EXPECT_EQ(titles[0].start, 1.7);
    EXPECT_EQ(titles[0].end, 3.7);
    EXPECT_EQ(titles[1].text, "ТЕКСТ");
    TitleClip defaults("", 0, 0);
    EXPECT_EQ(titles[0].fontSize, defaults.fontSize);
    EXPECT_EQ(titles[0].position, defaults.position);
    EXPECT_TRUE(titles[0].behindPerson && titles[0].uppercase);

    f.select(1, 1);
    f.session.addTitleFromSelection();
    ASSERT_EQ(f.session.project().titles.size(), 3u);
    const TitleClip fromWords = f.session.project().titles[2];
    EXPECT_EQ(fromWords.text, "Да");
    EXPECT_EQ(fromWords.start, 2.0);
    EXPECT_DOUBLE_EQ(fromWords.end, 3.2);
    EXPECT_FALSE(f.session.selection());
    f.session.addTitleFromSelection();
    EXPECT_EQ(f.session.project().titles.size(), 3u);

    f.session.moveTitle(fromWords.id, {1.2, -0.3});
    f.session.resizeTitle(fromWords.id, 1.0);
    EXPECT_EQ(f.session.project().titles[2].position, (NormPoint{0.95, 0.05}));
    EXPECT_EQ(f.session.project().titles[2].fontSize, 0.8);
    f.session.resizeTitle(fromWords.id, 0.01);
    EXPECT_EQ(f.session.project().titles[2].fontSize, 0.05);
    f.session.moveTitle(QUuid::createUuid(), {0.5, 0.5});
    f.session.removeTitle(titles[0]);
    EXPECT_EQ(f.session.project().titles.size(), 2u);
    EXPECT_TRUE(f.session.undoStack().empty());
}

namespace {

// A fresh folder on another file system than the test's temporary folder where the machine has
// one (/dev/shm, memory), removed with everything in it: the other disk a user keeps a project on.
class OtherDiskDir {
public:
    OtherDiskDir() {
        std::random_device random;
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        do {
            path_ = base / ("qev-test-" + std::to_string(random()));
        } while (!fs::create_directory(path_, ec));
    }
    ~OtherDiskDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    OtherDiskDir(const OtherDiskDir&) = delete;
    OtherDiskDir& operator=(const OtherDiskDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The edits the child below makes: cuts and a title, which an empty project takes as well.
void childEdits(EditSession& session, ManualScheduler& scheduler) {
    for (double at : {1.0, 3.0, 5.0}) {
        session.toggleCut(at, at + 0.5, Cut::Reason::manual);
        scheduler.advance(EditSession::autosaveDelay);
        session.waitForSaves();
    }
    session.addTitle(2);
    scheduler.advance(EditSession::autosaveDelay);
    session.waitForSaves();
}

// Opens the recording in `folder` in a process of its own (EditSessionChild below), which makes
// childEdits(), says that they are saved, and is killed then (SIGKILL): nothing of the session's
// end runs. Returns what it said: the message it showed on opening, a line end, "saved" or
// "unsaved" and a line end; less when it ended before saying it.
std::string editInAChildAndKillIt(const fs::path& folder, bool journaled) {
    int report[2];
    if (::pipe2(report, 0) != 0) return {};
    ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
    pid_t pid = -1;
    const int spawned =
        spawnChild("EditSessionChild.EditsAndWaitsToBeKilled",
                   {"QEV_EDIT_FOLDER=" + folder.string(), "QEV_EDIT_JOURNALED=" + std::string(journaled ? "1" : "0"),
                    "QEV_EDIT_REPORT_FD=" + std::to_string(report[1])},
                   pid);
    ::close(report[1]);
    std::string said;
    if (spawned == 0) {
        char buffer[4096];
        while (std::count(said.begin(), said.end(), '\n') < 2) {
            const ssize_t n = ::read(report[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            said.append(buffer, std::size_t(n));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(report[0]);
    return said;
}

}  // namespace

// Run by the tests of linked projects in a process of their own.
TEST(EditSessionChild, EditsAndWaitsToBeKilled) {
    const char* folder = std::getenv("QEV_EDIT_FOLDER");
    const char* reportTo = std::getenv("QEV_EDIT_REPORT_FD");
    if (!folder || !reportTo) GTEST_SKIP() << "run by EditSession.ALinkedProjectIsEditedWhereTheLinkPoints";
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(fs::path(folder).parent_path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
    if (std::string_view(std::getenv("QEV_EDIT_JOURNALED")) == "1") session.setJournalFrom(0);
    session.open(itemFor(folder));
    std::string report = session.errorMessage().value_or("") + "\n";
    childEdits(session, *scheduler);
    report += session.hasUnsavedChanges() ? "unsaved\n" : "saved\n";
    ASSERT_EQ(::write(std::atoi(reportTo), report.data(), report.size()), ssize_t(report.size()));
    for (;;) ::pause();
}

// A user keeps a recording's project on another disk and links it as project.json (an absolute
// or a relative link). It opens as the file it names holds it; edits, written whole or as steps,
// go into that file and a journal beside it, and are all there after the editor is killed; the
// link stays a link. A link that names nothing (the disk not mounted) opens a new project, says
// so, and is kept aside as it is once the user edits; the edits go to a new project.json.
TEST(EditSession, ALinkedProjectIsEditedWhereTheLinkPointsAndOutlivesAKill) {
    struct Case {
        const char* name;
        bool relative;
        bool dangling;
        bool journaled;
    };
    const Case cases[] = {
        {"an absolute link, each edit written whole", false, false, false},
        {"an absolute link, edits journaled", false, false, true},
        {"a relative link, each edit written whole", true, false, false},
        {"a relative link, edits journaled", true, false, true},
        {"a link that names nothing", false, true, false},
        {"a relative link that names nothing", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OtherDiskDir disk;
        const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
        const fs::path target = disk.path() / "real" / "project.json";
        fs::create_directories(target.parent_path());
        EditProject stored;
        stored.words = makeWords({{"раз", 0, 1}, {"два", 1, 2}, {"три", 2, 3}});
        stored.sourceFile = "program.mov";
        stored.duration = 60;
        if (!c.dangling) {
            ASSERT_TRUE(stored.save(target.parent_path()));
        }
        const fs::path link = c.relative ? fs::relative(target, folder) : target;
        ASSERT_EQ(link.is_relative(), c.relative);
        fs::create_symlink(link, folder / "project.json");

        const std::string said = editInAChildAndKillIt(folder, c.journaled);
        ASSERT_TRUE(said.ends_with("\nsaved\n")) << said;
        const std::string message = said.substr(0, said.size() - std::string_view("\nsaved\n").size());
        // Whatever the session's end would have done, the kill left undone.
        if (c.journaled && !c.dangling) {
            EXPECT_TRUE(fs::exists(project_journal::journalOf(target)));
        }
        // A linked project's journal lies beside the file it continues.
        if (!c.dangling) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / project_journal::fileName)));
        }
        const std::vector<fs::path> aside = keptAside(folder, "project.json");
        fs::path saved = target;
        if (c.dangling) {
            // Told where the link points and that nothing is there; kept aside as it was.
            EXPECT_NE(message.find("«" + target.string() + "»"), std::string::npos) << message;
            EXPECT_NE(message.find("такого файла нет"), std::string::npos) << message;
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(fs::is_symlink(aside[0]));
            EXPECT_EQ(fs::read_symlink(aside[0]), link);
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "project.json")));
            saved = folder / "project.json";
        } else {
            EXPECT_EQ(message, "");
            EXPECT_TRUE(aside.empty());
            ASSERT_TRUE(fs::is_symlink(folder / "project.json"));
            EXPECT_EQ(fs::read_symlink(folder / "project.json"), link);
        }
        // Every edit is in the file it went to, read through the folder as well.
        EditProject expected = c.dangling ? EditProject{} : stored;
        auto edited = EditProject::load(saved.parent_path());
        ASSERT_TRUE(edited);
        EXPECT_EQ(edited->words, expected.words);
        ASSERT_EQ(edited->cuts.size(), 3u);
        EXPECT_EQ(edited->cuts[2].start, 5.0);
        EXPECT_EQ(edited->titles.size(), 1u);
        EXPECT_EQ(EditProject::load(folder), edited);

        // Opened again: the project as the kill left it; an edit and the close go to the same file.
        auto scheduler = std::make_shared<ManualScheduler>();
        {
            EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
            if (c.journaled) session.setJournalFrom(0);
            session.open(itemFor(folder));
            EXPECT_FALSE(session.errorMessage()) << *session.errorMessage();
            EXPECT_EQ(session.project(), *edited);
            session.toggleCut(7, 8, Cut::Reason::manual);
            scheduler->advance(EditSession::autosaveDelay);
            session.waitForSaves();
            EXPECT_FALSE(session.hasUnsavedChanges());
        }
        EXPECT_EQ(EditProject::load(saved.parent_path())->cuts.size(), 4u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(project_journal::journalOf(saved))));
        if (!c.dangling) {
            EXPECT_EQ(fs::read_symlink(folder / "project.json"), link);
        }
        EXPECT_EQ(keptAside(folder, "project.json"), aside);
    }
}

// A link at project.json that names no regular file, and a FIFO there, are refused at once, never
// waited on. The link stays as it is while the project merely opens (the length of the recording
// comes in, the autosave's pause passes, the editor closes); the first edit keeps it aside as it
// is, and the project goes to a new project.json.
TEST(EditSession, WhatProjectJsonNamesIfNoProjectIsRefusedWithoutWaiting) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& disk)> place;  // what the link names
        std::string why;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path& disk) { return disk / "gone" / "project.json"; }, "такого файла нет"},
        {"a FIFO",
         [](const fs::path& disk) {
             EXPECT_EQ(::mkfifo((disk / "fifo").c_str(), 0644), 0);
             return disk / "fifo";
         },
         "это не обычный файл"},
        {"a device", [](const fs::path&) { return fs::path("/dev/zero"); }, "это не обычный файл"},
        {"a folder",
         [](const fs::path& disk) {
             fs::create_directory(disk / "folder");
             return disk / "folder";
         },
         "это не обычный файл"},
        {"a link",
         [](const fs::path& disk) {
             test::writeFile(disk / "real.json", "{}");
             fs::create_symlink(disk / "real.json", disk / "link.json");
             return disk / "link.json";
         },
         "но это тоже ссылка, а цепочка ссылок не открывается."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OtherDiskDir disk;
        const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
        const fs::path target = c.place(disk.path());
        fs::create_symlink(target, folder / "project.json");
        const auto listing = [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto before = listing();
        auto scheduler = std::make_shared<ManualScheduler>();
        std::string aside;
        {
            EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
            session.open(itemFor(folder));
            ASSERT_TRUE(session.errorMessage());
            const std::string message = *session.errorMessage();
            EXPECT_NE(message.find("«" + target.string() + "»"), std::string::npos) << message;
            EXPECT_NE(message.find(c.why), std::string::npos) << message;
            EXPECT_EQ(session.project().duration, 60.0);
            scheduler->advance(10);
            session.waitForSaves();
            EXPECT_FALSE(session.hasUnsavedChanges());
            EXPECT_EQ(listing(), before);
            EXPECT_EQ(fs::read_symlink(folder / "project.json"), target);
            // Named on opening.
            const std::size_t from = message.find("«project.json.") + std::string_view("«").size();
            aside = message.substr(from, message.find("»", from) - from);
        }
        EXPECT_EQ(listing(), before);
        {
            EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
            session.open(itemFor(folder));
            aside = session.errorMessage()->substr(session.errorMessage()->find("«project.json.") +
                                                   std::string_view("«").size());
            aside = aside.substr(0, aside.find("»"));
            session.toggleCut(1, 2, Cut::Reason::manual);
            scheduler->advance(EditSession::autosaveDelay);
            session.waitForSaves();
            EXPECT_FALSE(session.hasUnsavedChanges());
            EXPECT_EQ(keptAside(folder, "project.json"), std::vector<fs::path>{folder / aside});
            EXPECT_EQ(fs::read_symlink(folder / aside), target);
            // Now the user is told where the link was kept, no longer where it will be.
            ASSERT_TRUE(session.errorMessage());
            const std::string kept = *session.errorMessage();
            EXPECT_NE(kept.find("«" + target.string() + "»"), std::string::npos) << kept;
            EXPECT_NE(kept.find(c.why), std::string::npos) << kept;
            EXPECT_NE(kept.find("Ссылка сохранена как «" + (folder / aside).string() + "»"), std::string::npos) << kept;
            EXPECT_EQ(kept.find("будет"), std::string::npos) << kept;
            const auto saved = EditProject::load(folder);
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->cuts.size(), 1u);
            EXPECT_EQ(saved->duration, 60.0);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "project.json")));
        }
    }
    // A FIFO at project.json itself is refused as unreadable, at once.
    TempDir dir;
    const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
    ASSERT_EQ(::mkfifo((folder / "project.json").c_str(), 0644), 0);
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
    session.open(itemFor(folder));
    ASSERT_TRUE(session.errorMessage());
    EXPECT_TRUE(session.errorMessage()->starts_with("Файл project.json не читается.")) << *session.errorMessage();
}

// A linked project's journal lies beside the file the link names, named after it: one that cannot
// be read is kept aside there, and the user is told that file's journal name and its folder.
TEST(EditSession, AnUnreadableJournalOfALinkedProjectIsNamedWhereItLies) {
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "a relative link" : "an absolute link");
        TempDir dir;
        OtherDiskDir disk;
        const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
        const fs::path target = disk.path() / "real" / "take.json";
        fs::create_directories(target.parent_path());
        EditProject stored;
        stored.words = makeWords({{"раз", 0, 1}});
        stored.sourceFile = "program.mov";
        stored.duration = 60;
        ASSERT_TRUE(stored.saveAt(target));
        fs::create_symlink(relative ? fs::relative(target, folder) : target, folder / "project.json");
        ASSERT_EQ(::mkfifo(project_journal::journalOf(target).c_str(), 0644), 0);
        auto scheduler = std::make_shared<ManualScheduler>();
        EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
        session.open(itemFor(folder));
        EXPECT_EQ(session.project(), stored);
        const std::vector<fs::path> aside = keptAside(target.parent_path(), "take.json.journal");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(keptAside(folder, "project.json.journal").empty());
        EXPECT_EQ(session.errorMessage(), "Журнал правок take.json.journal не читается. Он сохранён в папке «" +
                                              target.parent_path().string() + "» как «" + aside[0].filename().string() +
                                              "», а проект открыт без его правок.");
    }
}

// The saver writes on in the file it opened through the link: a link pointed elsewhere while the
// project is open is left as it is, and so is the file it names now.
TEST(EditSession, ALinkedProjectIsWrittenWhereTheLinkPointedWhenItOpened) {
    TempDir dir;
    OtherDiskDir disk;
    const fs::path folder = recording(dir.path(), "2026-12-12_10-00-00", {"program.mov"});
    EditProject first, second;
    first.words = makeWords({{"первый", 0, 1}});
    second.words = makeWords({{"второй", 0, 1}});
    first.duration = second.duration = 60;
    fs::create_directories(disk.path() / "a");
    fs::create_directories(disk.path() / "b");
    ASSERT_TRUE(first.save(disk.path() / "a"));
    ASSERT_TRUE(second.save(disk.path() / "b"));
    const std::string secondText = test::readFile(disk.path() / "b" / "project.json");
    fs::create_symlink(disk.path() / "a" / "project.json", folder / "project.json");
    for (bool journaled : {false, true}) {
        SCOPED_TRACE(journaled ? "edits journaled" : "each edit written whole");
        auto scheduler = std::make_shared<ManualScheduler>();
        EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
        if (journaled) session.setJournalFrom(0);
        session.open(itemFor(folder));
        ASSERT_EQ(session.project().words, first.words);
        // Another program points the link at the second project.
        const fs::path retarget = folder / "retarget";
        fs::create_symlink(disk.path() / "b" / "project.json", retarget);
        fs::rename(retarget, folder / "project.json");
        session.toggleCut(journaled ? 3 : 1, journaled ? 4 : 2, Cut::Reason::manual);
        scheduler->advance(EditSession::autosaveDelay);
        session.waitForSaves();
        EXPECT_FALSE(session.hasUnsavedChanges());
        EXPECT_EQ(EditProject::load(disk.path() / "a"), session.project());
        EXPECT_EQ(test::readFile(disk.path() / "b" / "project.json"), secondText);
        EXPECT_FALSE(fs::exists(project_journal::journalOf(disk.path() / "b" / "project.json")));
        EXPECT_EQ(fs::read_symlink(folder / "project.json"), disk.path() / "b" / "project.json");
        // Back to the first for the next round.
        fs::create_symlink(disk.path() / "a" / "project.json", retarget);
        fs::rename(retarget, folder / "project.json");
    }
}

// A whole write is stamped by the descriptor that wrote it, never by opening project.json again:
// another program that puts a FIFO at that name the instant the file is renamed into place holds
// no save up, and the next save replaces it.
TEST(EditSession, AWholeWriteOpensNothingByTheNameItRenamedIntoPlace) {
    TempDir dir;
    const fs::path folder = storedProject(dir.path()).first;
    auto scheduler = std::make_shared<ManualScheduler>();
    EditSession session(dir.path(), scheduler, [](const fs::path&, auto done) { done(60.0); });
    session.open(itemFor(folder));
    ASSERT_EQ(::mkfifo((folder / "swap").c_str(), 0644), 0);
    // The other program: as project.json is renamed into place, the FIFO takes its name. Every
    // open of a file by that name is counted.
    const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, folder.c_str(), IN_OPEN | IN_MOVED_TO), 0);
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::atomic<bool> swapped{false};
    std::atomic<int> opensByName{0};
    std::thread other([&] {
        bool armed = true;
        for (;;) {
            pollfd ready[2] = {{events, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
            alignas(inotify_event) char buffer[4096];
            ssize_t n;
            while ((n = ::read(events, buffer, sizeof buffer)) > 0) {
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->len > 0 && std::string_view(event->name) == "project.json") {
                        if ((event->mask & IN_MOVED_TO) && armed) {
                            armed = false;
                            ::rename((folder / "swap").c_str(), (folder / "project.json").c_str());
                            swapped = true;
                        }
                        if (event->mask & IN_OPEN) ++opensByName;
                    }
                    at += ssize_t(sizeof(inotify_event) + event->len);
                }
            }
            if (ready[1].revents) return;
        }
    });
    for (double at : {1.0, 3.0}) {
        session.toggleCut(at, at + 1, Cut::Reason::manual);
        scheduler->advance(EditSession::autosaveDelay);
        const bool ended = test::waitUntil([&] { return !session.isSaving(); }, test::kHungRun);
        if (!ended) {
            // Let a saver that waits on the FIFO go, so that the test ends.
            const int writer = ::open((folder / "project.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        session.waitForSaves();
        EXPECT_TRUE(ended) << "the save waited on the FIFO put at project.json";
        EXPECT_FALSE(session.hasUnsavedChanges());
        if (at == 1.0) {
            // Whether it came before the saver was done or after.
            EXPECT_TRUE(test::waitUntil([&] { return swapped.load(); }, test::kHungRun));
            EXPECT_EQ(fs::symlink_status(folder / "project.json").type(), fs::file_type::fifo);
        }
    }
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    other.join();
    ::close(stop[0]);
    ::close(stop[1]);
    ::close(events);
    EXPECT_EQ(opensByName, 0);
    // The second save replaced the FIFO.
    EXPECT_EQ(EditProject::load(folder), session.project());
}

namespace {

// A memory file system mounted on a folder of the test's own while this lives, where the system
// lets the test mount one (as root): a disk the user can take away, or that turns read-only,
// while a project on it is open.
class MountedDisk {
public:
    explicit MountedDisk(const fs::path& at) : at_(at) {
        mounted_ = ::mount("qev-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") == 0;
    }
    ~MountedDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    MountedDisk(const MountedDisk&) = delete;
    MountedDisk& operator=(const MountedDisk&) = delete;
    bool mounted() const { return mounted_; }
    // Taken away as `umount -l` does: at once, out of every path, while whatever holds it open
    // still reaches it.
    bool detach() {
        if (!mounted_ || ::umount2(at_.c_str(), MNT_DETACH) != 0) return false;
        mounted_ = false;
        return true;
    }
    bool makeReadOnly() { return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// The names in `folder`, sorted; none when it is not there.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A recording of the root `root`, and the folder its project lies in: the recording's own, or
// one on `disk` that its project.json links to. Made on whatever is mounted there by then.
struct DiskProject {
    fs::path folder;
    fs::path projectFolder;
};

DiskProject diskProject(const fs::path& root, const fs::path& disk, bool linked) {
    DiskProject made;
    made.folder = root / "2026-12-12_10-00-00";
    made.projectFolder = linked ? disk / "real" : made.folder;
    fs::create_directories(made.folder);
    fs::create_directories(made.projectFolder);
    touch(made.folder / "program.mov");
    EditProject stored;
    stored.words = makeWords({{"раз", 0, 1}, {"два", 1, 2}, {"три", 2, 3}});
    stored.duration = 60;
    EXPECT_TRUE(stored.save(made.projectFolder));
    if (linked) fs::create_symlink(made.projectFolder / "project.json", made.folder / "project.json");
    return made;
}

void cutAndSave(EditSession& session, ManualScheduler& scheduler, double at) {
    session.toggleCut(at, at + 0.5, Cut::Reason::manual);
    scheduler.advance(EditSession::autosaveDelay);
    session.waitForSaves();
}

}  // namespace

// A project is saved in the folder it was opened in, whatever comes to stand at the path it was
// opened by, or nowhere. A folder moved elsewhere while the project is open is followed: the
// saves land in it, and the empty folder put at its path gets nothing. A disk unmounted while the
// project is open (as `umount -l` leaves it: in no path, alive for whoever holds it) takes no
// more saves: the user is told, closing keeps the edits in Unsaved projects, and the folder left
// under the mount point gets nothing.
TEST(EditSession, AProjectIsSavedInTheFolderItWasOpenedInOrNowhere) {
    int unmountedRuns = 0;
    for (const bool unmounted : {true, false}) {
        for (const bool linked : {false, true}) {
            for (const bool journaled : {false, true}) {
                SCOPED_TRACE(std::string(unmounted ? "its disk unmounted" : "moved, another folder at its path") +
                             (linked ? ", a linked project" : ", the recording's own project") +
                             (journaled ? ", edits journaled" : ", each edit written whole"));
                test::NetLogFolder log;
                TempDir dir;
                const fs::path root = dir.path() / "recordings";
                const fs::path disk = linked ? dir.path() / "disk" : root / "2026-12-12_10-00-00";
                // What stands under the mount point: the folders the project's paths lead to once
                // the disk is gone.
                const DiskProject under = diskProject(root, disk, linked);
                fs::remove(under.projectFolder / "project.json");
                if (linked) fs::remove(under.folder / "project.json");
                std::optional<MountedDisk> mount;
                if (unmounted) {
                    mount.emplace(disk);
                    // Only where the test may mount (as root, as CI runs it).
                    if (!mount->mounted()) continue;
                    ++unmountedRuns;
                }
                const DiskProject made = diskProject(root, disk, linked);
                const fs::path moved = made.projectFolder.string() + ".moved";

                auto scheduler = std::make_shared<ManualScheduler>();
                auto session =
                    std::make_unique<EditSession>(root, scheduler, [](const fs::path&, auto done) { done(60.0); });
                if (journaled) session->setJournalFrom(0);
                session->open(itemFor(made.folder));
                ASSERT_FALSE(session->errorMessage()) << *session->errorMessage();
                cutAndSave(*session, *scheduler, 1);
                ASSERT_FALSE(session->hasUnsavedChanges());
                ASSERT_EQ(cutsOnDisk(made.folder), 1u);
                EXPECT_EQ(fs::exists(made.projectFolder / "project.json.journal"), journaled);

                if (unmounted) {
                    ASSERT_TRUE(mount->detach());
                } else {
                    fs::rename(made.projectFolder, moved);
                    fs::create_directory(made.projectFolder);
                }
                const std::vector<std::string> atThePath = namesIn(made.projectFolder);
                cutAndSave(*session, *scheduler, 3);
                cutAndSave(*session, *scheduler, 5);
                EXPECT_EQ(namesIn(made.projectFolder), atThePath);
                if (!unmounted) {
                    // In the folder it was opened in, where that went.
                    EXPECT_FALSE(session->errorMessage()) << *session->errorMessage();
                    EXPECT_FALSE(session->hasUnsavedChanges());
                    EXPECT_EQ(EditProject::load(moved), session->project());
                    session.reset();
                    EXPECT_EQ(namesIn(made.projectFolder), atThePath);
                    const auto saved = EditProject::load(moved);
                    ASSERT_TRUE(saved);
                    EXPECT_EQ(saved->cuts.size(), 3u);
                    // The journal was folded into the file as the project closed.
                    EXPECT_FALSE(fs::exists(moved / "project.json.journal"));
                    EXPECT_FALSE(fs::exists(EditSession::unsavedCopy(made.folder)));
                    continue;
                }
                const std::string failed = "Не удалось сохранить проект в папке «" + made.projectFolder.string() +
                                           "»: диск с этой папкой отключён";
                EXPECT_EQ(session->errorMessage(), failed + ".");
                EXPECT_TRUE(session->hasUnsavedChanges());
                // Told once, while the tries go on.
                const auto lines = log.texts();
                EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                     "editor: could not save project.json in " + made.projectFolder.string() + ": " +
                                         std::generic_category().message(ENODEV)),
                          1);
                const auto told = session->saveBeforeClosing();
                session.reset();
                const fs::path copy = EditSession::unsavedCopy(made.folder);
                ASSERT_TRUE(told);
                EXPECT_EQ(told->rfind(failed + ". Правки с ", 0), 0u) << *told;
                EXPECT_NE(told->find("сохранены в «" + copy.string() + "»."), std::string::npos) << *told;
                const auto kept = EditProject::load(copy.parent_path());
                ASSERT_TRUE(kept);
                EXPECT_EQ(kept->cuts.size(), 3u);
                EXPECT_EQ(namesIn(made.projectFolder), atThePath);
            }
        }
    }
    if (unmountedRuns == 0) std::cout << "[ NOTE     ] no disk could be mounted: only the moved folders were tried\n";
}

// A save the disk or the folder refuses names the folder it was written to (a linked project's
// own folder, not the recording's) and why: a disk that turned read-only, a folder the user may
// not write in. Closing says the same, and where the edits were kept.
TEST(EditSession, ASaveTheFolderRefusesNamesThatFolderAndWhy) {
    for (const bool readOnlyDisk : {true, false}) {
        for (const bool linked : {false, true}) {
            SCOPED_TRACE(std::string(readOnlyDisk ? "a read-only disk" : "a folder the user may not write in") +
                         (linked ? ", a linked project" : ", the recording's own project"));
            test::NetLogFolder log;
            TempDir dir;
            const fs::path root = dir.path() / "recordings";
            const fs::path disk = linked ? dir.path() / "disk" : root / "2026-12-12_10-00-00";
            fs::create_directories(disk);
            std::optional<MountedDisk> mount;
            if (readOnlyDisk) {
                mount.emplace(disk);
                if (!mount->mounted()) {
                    std::cout << "[ NOTE     ] no disk could be mounted: the read-only disk is not tried\n";
                    continue;
                }
            }
            const DiskProject made = diskProject(root, disk, linked);
            auto scheduler = std::make_shared<ManualScheduler>();
            std::unique_ptr<EditSession> session;
            {
                // The saves go on as an ordinary user's would: the writer begins without the
                // capabilities that pass over file modes.
                WithoutReadOverride asAUser;
                session =
                    std::make_unique<EditSession>(root, scheduler, [](const fs::path&, auto done) { done(60.0); });
                session->open(itemFor(made.folder));
                cutAndSave(*session, *scheduler, 1);
            }
            ASSERT_FALSE(session->hasUnsavedChanges());
            if (readOnlyDisk) {
                ASSERT_TRUE(mount->makeReadOnly());
            } else {
                fs::permissions(made.projectFolder,
                                fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                fs::perm_options::remove);
            }
            cutAndSave(*session, *scheduler, 3);
            const std::string why = readOnlyDisk ? "диск открыт только для чтения" : "нет прав на запись в эту папку";
            const std::string failed =
                "Не удалось сохранить проект в папке «" + made.projectFolder.string() + "»: " + why;
            EXPECT_EQ(session->errorMessage(), failed + ".");
            EXPECT_EQ(log.texts(),
                      std::vector<std::string>{"editor: could not save project.json in " + made.projectFolder.string() +
                                               ": " + std::generic_category().message(readOnlyDisk ? EROFS : EACCES)});
            const auto told = session->saveBeforeClosing();
            session.reset();
            ASSERT_TRUE(told);
            EXPECT_EQ(told->rfind(failed + ". Правки с ", 0), 0u) << *told;
            const auto kept = EditProject::load(EditSession::unsavedCopy(made.folder).parent_path());
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->cuts.size(), 2u);
            EXPECT_EQ(cutsOnDisk(made.folder), 1u);
            if (!readOnlyDisk) fs::permissions(made.projectFolder, fs::perms::owner_write, fs::perm_options::add);
        }
    }
}

namespace {

// An opening of the project in `folder` with a clock of its own: one editor window, as another
// user or another machine would have it.
struct Opening {
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::unique_ptr<EditSession> session;

    Opening(const fs::path& root, const fs::path& folder, bool journaled) {
        session = std::make_unique<EditSession>(root, scheduler, [](const fs::path&, auto done) { done(60.0); });
        if (journaled) session->setJournalFrom(0);
        session->open(itemFor(folder));
    }
    // The opening's own save, and any other, lands or fails; its copies were looked at.
    void settle() {
        letTimePass(*scheduler, *session, 1);
        ASSERT_TRUE(test::waitUntil([&] { return !session->isLookingAtCopies(); }, test::kHungRun));
    }
    void cut(double at) {
        session->toggleCut(at, at + 0.5, Cut::Reason::manual);
        settle();
    }
};

}  // namespace

// Two openings of one project (two users on a shared folder, two machines on a network disk):
// each saves its own edits, and the one whose file or journal was replaced or continued since it
// read or wrote them never writes over them. Its edits go to a copy of its own in Unsaved
// projects, and its user is told the project was changed elsewhere and where the edits are; the
// other's edits stay in project.json, and that other goes on saving there. A file or journal
// removed holds nothing to write over: the project is written there whole again.
TEST(EditSession, TwoOpeningsOfOneProjectNeverWriteOverEachOther) {
    struct Case {
        const char* name;
        bool stored;     // the project has a file when the openings read it
        bool journaled;  // the saves take steps in the journal
        // This opening's save lands before the change: a journal of its own is there.
        bool mineFirst;
        // The change, after both opened; `other` is the second opening.
        std::function<void(Opening& other, const fs::path& folder)> change;
        bool otherSaves;  // the change is the other opening's save, which goes on landing after
        bool removed;     // the change leaves no project.json, and this opening's save writes it
    };
    const auto otherSaves = [](Opening& other, const fs::path&) { other.cut(10); };
    const std::vector<Case> cases{
        {"replaced whole by the other's save", true, false, false, otherSaves, true, false},
        {"a journal begun by the other's save", true, true, false, otherSaves, true, false},
        {"its journal appended to by another program", true, true, true,
         [](Opening&, const fs::path& folder) {
             const fs::path journal = folder / project_journal::fileName;
             const std::string text = test::readFile(journal);
             const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
             std::ofstream(journal, std::ios::binary | std::ios::app) << text.substr(last);
         },
         false, false},
        {"no file when both opened, written by the other", false, false, false, {}, true, false},
        {"removed by another program", true, false, true,
         [](Opening&, const fs::path& folder) { fs::remove(folder / "project.json"); }, false, true},
        {"removed with its journal by another program", true, true, true,
         [](Opening&, const fs::path& folder) {
             fs::remove(folder / "project.json");
             fs::remove(folder / project_journal::fileName);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::NetLogFolder log;
        TempDir dir;
        const fs::path root = dir.path() / "recordings";
        const fs::path folder = recording(root, "2026-12-12_10-00-00", {"program.mov"});
        if (c.stored) {
            // As an opening has it: the opening's own save changes nothing.
            EditProject stored;
            stored.words = makeWords({{"раз", 0, 1}, {"два", 1, 2}, {"три", 2, 3}});
            stored.duration = 60;
            stored.sourceFile = "program.mov";
            ASSERT_TRUE(stored.save(folder));
        }
        Opening mine(root, folder, c.journaled);
        Opening other(root, folder, c.journaled);
        if (c.stored) {
            mine.settle();
            other.settle();
        } else {
            // Neither found a file; the other's opening writes the first.
            other.settle();
            mine.settle();
        }
        if (c.stored) {
            ASSERT_FALSE(mine.session->errorMessage()) << *mine.session->errorMessage();
        }
        ASSERT_FALSE(other.session->errorMessage()) << *other.session->errorMessage();
        if (c.mineFirst) {
            mine.cut(20);
            ASSERT_FALSE(mine.session->errorMessage()) << *mine.session->errorMessage();
            ASSERT_EQ(fs::exists(folder / project_journal::fileName), c.journaled);
        }
        if (c.change) c.change(other, folder);
        const fs::path journal = folder / project_journal::fileName;
        const std::string fileThen = c.removed ? "" : test::readFile(folder / "project.json");
        ASSERT_EQ(fs::exists(folder / "project.json"), !c.removed);
        const std::string journalThen = fs::exists(journal) ? test::readFile(journal) : "";

        mine.cut(30);
        const fs::path copy = EditSession::unsavedCopy(folder);
        if (c.removed) {
            EXPECT_FALSE(mine.session->errorMessage()) << *mine.session->errorMessage();
            EXPECT_FALSE(mine.session->hasUnsavedChanges());
            EXPECT_EQ(EditProject::load(folder), mine.session->project());
            EXPECT_FALSE(fs::exists(copy));
            EXPECT_TRUE(log.texts().empty());
            continue;
        }
        const std::string told = "Проект в папке «" + folder.string() +
                                 "» изменён в другом месте: правки этого окна сохранены в «" + copy.string() + "».";
        EXPECT_EQ(mine.session->errorMessage(), told);
        EXPECT_FALSE(mine.session->hasUnsavedChanges());
        EXPECT_EQ(EditProject::load(copy.parent_path()), mine.session->project());
        // Later edits go there too; the project's own files stay as the change left them.
        mine.cut(40);
        EXPECT_EQ(EditProject::load(copy.parent_path()), mine.session->project());
        EXPECT_EQ(mine.session->errorMessage(), told);
        EXPECT_EQ(test::readFile(folder / "project.json"), fileThen);
        // Closing folds nothing over them and owes nothing.
        EXPECT_EQ(mine.session->saveBeforeClosing(), std::nullopt);
        mine.session.reset();
        EXPECT_EQ(test::readFile(folder / "project.json"), fileThen);
        EXPECT_EQ(fs::exists(journal) ? test::readFile(journal) : "", journalThen);
        if (c.otherSaves) {
            // The other goes on saving its own edits there.
            other.cut(50);
            EXPECT_FALSE(other.session->errorMessage()) << *other.session->errorMessage();
            EXPECT_EQ(EditProject::load(folder), other.session->project());
        }
        const auto lines = log.texts();
        EXPECT_NE(
            std::find(lines.begin(), lines.end(),
                      "editor: project.json in " + folder.string() + " was changed elsewhere; it is not written over"),
            lines.end());
    }
}

namespace {

// A project as an opening has it once open: the opening's own change leaves it as it is.
void storeOpenedProject(const fs::path& folder) {
    EditProject stored;
    stored.words = makeWords({{"раз", 0, 1}, {"два", 1, 2}, {"три", 2, 3}});
    stored.duration = 60;
    stored.sourceFile = "program.mov";
    ASSERT_TRUE(stored.save(folder));
}

// A recording whose project the openings of a test share, stored as an opening has it, with
// Unsaved projects of its own.
struct SharedProject {
    test::NetLogFolder log;
    TempDir dir;
    fs::path root = dir.path() / "recordings";
    fs::path folder = recording(root, "2026-12-12_10-00-00", {"program.mov"});
    fs::path journal = folder / project_journal::fileName;
    fs::path copy = EditSession::unsavedCopy(folder);
    SharedProject() { storeOpenedProject(folder); }
};

// A file's bytes and where they lie: a rewrite with the same bytes is told apart.
struct FileState {
    std::string text;
    ino_t inode = 0;
    bool present = false;
    bool operator==(const FileState&) const = default;
};
FileState stateOf(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return {};
    return FileState{test::readFile(file), info.st_ino, true};
}

std::string divertedText(const fs::path& folder, const fs::path& copy) {
    return "Проект в папке «" + folder.string() + "» изменён в другом месте: правки этого окна сохранены в «" +
           copy.string() + "».";
}

}  // namespace

// Another opening of the project that only looks (opens and closes it, changing nothing) writes
// nothing, and this opening goes on saving in the project's own files; so does one that wrote
// whole exactly what this opening had made durable (the file with this opening's steps), as an
// opening that folded the journal it read did. Another opening's real edit still diverts this
// one: it is written after this one's steps, which stay where they are.
TEST(EditSession, AnOpeningThatChangesNothingMakesNoOtherDivert) {
    struct Look {
        const char* name;
        // Looks at the project in `folder`; false when nothing of it may have been written.
        std::function<void(const fs::path& root, const fs::path& folder)> look;
        bool writesNothing;
    };
    const std::vector<Look> looks{
        {"another opening opens and closes it",
         [](const fs::path& root, const fs::path& folder) {
             Opening other(root, folder, false);
             other.settle();
             ASSERT_FALSE(other.session->errorMessage()) << *other.session->errorMessage();
             ASSERT_FALSE(other.session->hasUnsavedChanges());
             EXPECT_EQ(other.session->close(), std::nullopt);
             other.session->waitForSaves();
         },
         true},
        {"another opening, journaled too, opens and ends",
         [](const fs::path& root, const fs::path& folder) {
             Opening other(root, folder, true);
             other.settle();
             ASSERT_FALSE(other.session->errorMessage()) << *other.session->errorMessage();
         },
         true},
        {"another opening writes whole what it read",
         [](const fs::path&, const fs::path& folder) {
             const auto read = EditProject::load(folder);
             ASSERT_TRUE(read);
             ASSERT_TRUE(read->save(folder));
         },
         false},
    };
    for (const bool journaled : {true, false}) {
        for (const Look& l : looks) {
            SCOPED_TRACE(std::string(l.name) + (journaled ? ", edits journaled" : ", each edit written whole"));
            SharedProject shared;
            const auto& [log, dir, root, folder, journal, copy] = shared;
            Opening mine(root, folder, journaled);
            mine.settle();
            mine.cut(20);
            ASSERT_EQ(fs::exists(journal), journaled);
            const FileState fileThen = stateOf(folder / "project.json");
            const FileState journalThen = stateOf(journal);

            l.look(root, folder);
            if (l.writesNothing) {
                EXPECT_EQ(stateOf(folder / "project.json"), fileThen) << "the look rewrote the project";
                EXPECT_EQ(stateOf(journal), journalThen) << "the look rewrote the journal";
            }
            for (double at : {30.0, 40.0}) {
                mine.cut(at);
                ASSERT_FALSE(mine.session->errorMessage()) << *mine.session->errorMessage();
                EXPECT_FALSE(mine.session->hasUnsavedChanges());
                EXPECT_EQ(EditProject::load(folder), mine.session->project());
            }
            EXPECT_FALSE(fs::exists(EditSession::unsavedCopy(folder).parent_path()));

            // A real edit of another opening, after this one's steps, still diverts it.
            const std::string journalBefore = journaled ? test::readFile(journal) : "";
            Opening other(root, folder, journaled);
            other.settle();
            other.cut(50);
            ASSERT_FALSE(other.session->errorMessage()) << *other.session->errorMessage();
            EXPECT_EQ(EditProject::load(folder), other.session->project());
            if (journaled) {
                EXPECT_TRUE(test::readFile(journal).starts_with(journalBefore))
                    << "the steps read are kept as they are";
                EXPECT_GT(fs::file_size(journal), journalBefore.size());
            }
            mine.cut(60);
            EXPECT_EQ(mine.session->errorMessage(), divertedText(folder, copy));
            EXPECT_EQ(EditProject::load(copy.parent_path()), mine.session->project());
            EXPECT_EQ(EditProject::load(folder), other.session->project());
        }
    }
}

// An opening that changed nothing has nothing to keep when another's save lands before its own
// first one: it writes nothing and says nothing. Its first edit on that stale project goes to a
// copy of its own, as any edit over another's save does.
TEST(EditSession, AnOpeningThatChangedNothingIsNotDivertedByAnothersSave) {
    for (const bool journaled : {true, false}) {
        SCOPED_TRACE(journaled ? "edits journaled" : "each edit written whole");
        SharedProject shared;
        const auto& [log, dir, root, folder, journal, copy] = shared;
        Opening mine(root, folder, journaled);
        mine.settle();
        // Read before the other's save lands; its own save comes after.
        Opening late(root, folder, journaled);
        mine.cut(20);
        const FileState fileThen = stateOf(folder / "project.json");
        const FileState journalThen = stateOf(folder / project_journal::fileName);
        late.settle();
        EXPECT_FALSE(late.session->errorMessage()) << *late.session->errorMessage();
        EXPECT_FALSE(late.session->hasUnsavedChanges());
        EXPECT_FALSE(fs::exists(EditSession::unsavedCopy(folder).parent_path()));
        EXPECT_EQ(stateOf(folder / "project.json"), fileThen);
        EXPECT_EQ(stateOf(folder / project_journal::fileName), journalThen);
        EXPECT_EQ(late.session->close(), std::nullopt);
        late.session->waitForSaves();
        EXPECT_EQ(stateOf(folder / "project.json"), fileThen);
        EXPECT_EQ(stateOf(folder / project_journal::fileName), journalThen);

        Opening stale(root, folder, journaled);
        mine.cut(30);
        stale.cut(40);
        EXPECT_EQ(stale.session->errorMessage(), divertedText(folder, copy));
        EXPECT_EQ(EditProject::load(copy.parent_path()), stale.session->project());
        EXPECT_EQ(EditProject::load(folder), mine.session->project());
    }
}

// Openings of one project take its lock from their look at its files to their write: one that
// cannot have it (another holds it throughout) writes nothing, says so and tries again; two that
// write at once never write into each other's step, and the later one keeps its edits in a copy of
// its own.
TEST(EditSession, OpeningsWritingTheJournalAtOnceTakeTurns) {
    SharedProject shared;
    const auto& [log, dir, root, folder, journal, copy] = shared;
    Opening mine(root, folder, true);
    mine.settle();
    mine.cut(20);
    ASSERT_TRUE(fs::exists(journal));
    {
        // Held by another opening throughout the write.
        const int held = ::open((folder / "project.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        const std::string before = test::readFile(journal);
        mine.session->setLockPatience(std::chrono::milliseconds(200));
        mine.session->toggleCut(30, 30.5, Cut::Reason::manual);
        mine.scheduler->advance(EditSession::autosaveCeiling);
        mine.session->waitForSaves();
        EXPECT_EQ(test::readFile(journal), before);
        EXPECT_TRUE(mine.session->hasUnsavedChanges());
        EXPECT_EQ(mine.session->errorMessage(), "Не удалось сохранить проект в папке «" + folder.string() +
                                                    "»: его файлы долго заняты другим окном.");
        ::close(held);
    }
    mine.settle();
    EXPECT_FALSE(mine.session->hasUnsavedChanges());
    EXPECT_FALSE(mine.session->errorMessage()) << *mine.session->errorMessage();
    EXPECT_EQ(EditProject::load(folder), mine.session->project());

    // Both write at once, after the same journal: one step lands after the other's, whole.
    Opening third(root, folder, true);
    third.settle();
    mine.session->toggleCut(40, 40.5, Cut::Reason::manual);
    third.session->toggleCut(50, 50.5, Cut::Reason::manual);
    mine.scheduler->advance(EditSession::autosaveCeiling);
    third.scheduler->advance(EditSession::autosaveCeiling);
    mine.settle();
    third.settle();
    const bool mineDiverted = mine.session->errorMessage().has_value();
    Opening& landed = mineDiverted ? third : mine;
    Opening& diverted = mineDiverted ? mine : third;
    EXPECT_FALSE(landed.session->errorMessage()) << *landed.session->errorMessage();
    EXPECT_EQ(diverted.session->errorMessage(), divertedText(folder, copy));
    EXPECT_EQ(EditProject::load(folder), landed.session->project());
    EXPECT_EQ(EditProject::load(copy.parent_path()), diverted.session->project());
}

// Every write of a project by an opening (a small project's whole write, a journal's first step,
// the fold at close) holds the project from its look at the files until it has written: another
// opening's write meanwhile waits, and once it finds the first one's change its edits go to a copy
// of its own, or on after that change where it holds all this one made durable. No edit told saved
// is in no file.
TEST(EditSession, AnOpeningsWriteHoldsTheProjectFromItsLookToItsWrite) {
    struct Case {
        const char* name;
        bool journaled;
        bool firstStepBefore;  // `mine` has a step in the journal before `other` opens
        bool foldHeld;         // the write held is `mine`'s fold at close, not its next save
        bool otherCloses;      // `other` closes while `mine`'s write is held
    };
    const std::vector<Case> cases{
        {"a small project written whole", false, false, false, false},
        {"the step that starts a journal", true, false, false, false},
        {"the step that starts a journal, the other closing meanwhile", true, false, false, true},
        {"the fold at close", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedProject shared;
        const auto& [log, dir, root, folder, journal, copy] = shared;
        // Outlives the openings, whose last writes (their ends) pass it open.
        test::WriteGate gate;
        Opening mine(root, folder, c.journaled);
        mine.settle();
        if (c.firstStepBefore) mine.cut(10);
        ASSERT_EQ(fs::exists(journal), c.firstStepBefore);
        Opening other(root, folder, c.journaled);
        other.settle();
        ASSERT_FALSE(other.session->errorMessage()) << *other.session->errorMessage();
        // Given up at once while the held write keeps the project: tried again after it.
        other.session->setLockPatience(std::chrono::milliseconds(50));

        mine.session->setBetweenLookAndWrite(gate.hook());
        EditProject mineEnds;
        if (c.foldHeld) {
            mineEnds = mine.session->project();
            EXPECT_EQ(mine.session->close(), std::nullopt);
        } else {
            mine.session->toggleCut(20, 20.5, Cut::Reason::manual);
            mineEnds = mine.session->project();
            mine.scheduler->advance(EditSession::autosaveCeiling);
        }
        ASSERT_TRUE(test::waitUntil([&] { return gate.reached(); }, test::kHungRun));

        other.session->toggleCut(30, 30.5, Cut::Reason::manual);
        const EditProject otherEnds = other.session->project();
        other.scheduler->advance(EditSession::autosaveCeiling);
        other.session->waitForSaves();
        std::optional<std::string> otherClosed;
        if (c.otherCloses) otherClosed = other.session->close();

        gate.open();
        mine.session->waitForSaves();
        if (!c.foldHeld) mine.settle();
        // Tried again after its pause, finding the held write's change.
        if (!c.otherCloses) letTimePass(*other.scheduler, *other.session, 10);

        // Each opening's edits are in the project's file, or in a copy of its own it was told of.
        const auto project = EditProject::load(folder);
        ASSERT_TRUE(project);
        const auto holds = [](const EditProject& in, const EditProject& edits) {
            return std::all_of(edits.cuts.begin(), edits.cuts.end(), [&](const Cut& cut) {
                return std::find(in.cuts.begin(), in.cuts.end(), cut) != in.cuts.end();
            });
        };
        const fs::path copies = copy.parent_path().parent_path();
        const auto copyHolds = [&](const EditProject& edits) {
            std::error_code ec;
            for (fs::directory_iterator it(copies, ec), end; !ec && it != end; it.increment(ec))
                if (EditProject::load(it->path()) == edits) return true;
            return false;
        };
        EXPECT_TRUE(holds(*project, mineEnds) || copyHolds(mineEnds)) << "the held opening's edit was lost";
        EXPECT_TRUE(holds(*project, otherEnds) || copyHolds(otherEnds)) << "the other opening's edit was lost";
        if (c.otherCloses) {
            EXPECT_TRUE(otherClosed.has_value());
        } else {
            EXPECT_FALSE(other.session->hasUnsavedChanges());
        }
        if (!c.foldHeld) {
            // The write held found nothing of another's: it landed in the project's own files.
            EXPECT_EQ(*project, mineEnds);
            EXPECT_FALSE(mine.session->errorMessage()) << *mine.session->errorMessage();
        }
        if (*project != otherEnds) {
            EXPECT_TRUE(other.session->errorMessage().has_value());
        }
        if (c.foldHeld) {
            // The other's step goes on after the fold, which held all the other had read.
            EXPECT_EQ(*project, otherEnds);
            EXPECT_FALSE(other.session->errorMessage()) << *other.session->errorMessage();
        }
    }
}

namespace {

// Whether every cut of `edits` is in `in`.
bool holdsCuts(const EditProject& in, const EditProject& edits) {
    return std::all_of(edits.cuts.begin(), edits.cuts.end(),
                       [&](const Cut& cut) { return std::find(in.cuts.begin(), in.cuts.end(), cut) != in.cuts.end(); });
}

// Whether a copy in `copies` holds exactly `edits`.
bool aCopyHolds(const fs::path& copies, const EditProject& edits) {
    std::error_code ec;
    for (fs::directory_iterator it(copies, ec), end; !ec && it != end; it.increment(ec))
        if (EditProject::load(it->path()) == edits) return true;
    return false;
}

}  // namespace

// The project's lock keeps openings apart whatever stands at its file's name (a folder, a FIFO, a
// link: kept aside, and a lock file made, nothing followed through the link), and whatever befalls
// that file while one opening holds it between its look and its write (removed, or something else
// put in its place): no other opening writes the project's files meanwhile, and every opening's
// edits end in project.json or in a copy of its own it was told of.
TEST(EditSession, TheProjectsLockHoldsWhateverBefallsItsFile) {
    const auto folderThere = [](const fs::path& lock) { ASSERT_TRUE(fs::create_directory(lock)); };
    const auto fifoThere = [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); };
    const auto removed = [](const fs::path& lock) { ASSERT_TRUE(fs::remove(lock)); };
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock)> before;  // before the openings
        std::function<void(const fs::path& lock)> during;  // while `mine` holds the project
        bool journaled;
        fs::file_type aside = fs::file_type::none;  // what was kept aside from its name
    };
    const std::vector<Case> cases{
        {"a folder at its name", folderThere, {}, false, fs::file_type::directory},
        {"a FIFO at its name", fifoThere, {}, false, fs::file_type::fifo},
        {"a link at its name",
         [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "target", lock); },
         {},
         false,
         fs::file_type::symlink},
        {"a folder at its name, journaled", folderThere, {}, true, fs::file_type::directory},
        {"removed while held", {}, removed, false},
        {"removed while held, journaled", {}, removed, true},
        {"a folder put in its place while held",
         {},
         [&](const fs::path& lock) {
             removed(lock);
             folderThere(lock);
         },
         false},
        {"a FIFO put in its place while held",
         {},
         [&](const fs::path& lock) {
             removed(lock);
             fifoThere(lock);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedProject shared;
        const auto& [log, dir, root, folder, journal, copy] = shared;
        const fs::path lock = folder / "project.json.lock";
        test::writeFile(folder / "target", "not a lock");
        if (c.before) c.before(lock);
        // Outlives the openings, whose last writes (their ends) pass it open.
        test::WriteGate gate;
        Opening mine(root, folder, c.journaled);
        mine.settle();
        if (c.journaled) mine.cut(10);
        Opening other(root, folder, c.journaled);
        other.settle();
        ASSERT_FALSE(other.session->errorMessage()) << *other.session->errorMessage();
        other.session->setLockPatience(std::chrono::milliseconds(50));

        mine.session->setBetweenLookAndWrite(gate.hook());
        mine.session->toggleCut(20, 20.5, Cut::Reason::manual);
        const EditProject mineEnds = mine.session->project();
        mine.scheduler->advance(EditSession::autosaveCeiling);
        ASSERT_TRUE(test::waitUntil([&] { return gate.reached(); }, test::kHungRun));
        if (c.during) c.during(lock);
        const FileState fileHeld = stateOf(folder / "project.json");
        const FileState journalHeld = stateOf(journal);

        other.session->toggleCut(30, 30.5, Cut::Reason::manual);
        const EditProject otherEnds = other.session->project();
        other.scheduler->advance(EditSession::autosaveCeiling);
        other.session->waitForSaves();
        EXPECT_EQ(stateOf(folder / "project.json"), fileHeld) << "written while another opening held the project";
        EXPECT_EQ(stateOf(journal), journalHeld) << "written while another opening held the project";

        gate.open();
        mine.session->waitForSaves();
        mine.settle();
        letTimePass(*other.scheduler, *other.session, 10);
        const auto project = EditProject::load(folder);
        ASSERT_TRUE(project);
        const fs::path copies = copy.parent_path().parent_path();
        EXPECT_EQ(*project, mineEnds) << "the held write lands in the project's own files";
        EXPECT_FALSE(mine.session->errorMessage()) << *mine.session->errorMessage();
        EXPECT_TRUE(holdsCuts(*project, otherEnds) || aCopyHolds(copies, otherEnds))
            << "the other opening's edit was lost";
        if (!holdsCuts(*project, otherEnds)) {
            EXPECT_EQ(other.session->errorMessage(), divertedText(folder, copy));
        }
        EXPECT_FALSE(other.session->hasUnsavedChanges());
        EXPECT_EQ(test::readFile(folder / "target"), "not a lock") << "nothing written through a link";
        if (c.before) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << "a lock file made in its place";
            const std::vector<fs::path> aside = keptAside(folder, "project.json.lock");
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.aside);
        }
    }
}

// A journal this opening may read but not write (another user's, on a folder both share) is not
// another's change: the first edit writes the project whole, with the journal's steps.
TEST(EditSession, AJournalThisOpeningCannotWriteToIsWrittenWholeOver) {
    SharedProject shared;
    const auto& [log, dir, root, folder, journal, copy] = shared;
    Opening first(root, folder, true);
    first.settle();
    first.cut(20);
    ASSERT_TRUE(fs::exists(journal));
    fs::permissions(journal, fs::perms(0444));
    std::optional<Opening> mine;
    {
        // Its writer thread, started by the opening, keeps this user's rights for its life.
        WithoutReadOverride asAUser;
        mine.emplace(root, folder, true);
        mine->settle();
    }
    mine->cut(30);
    EXPECT_FALSE(mine->session->errorMessage()) << *mine->session->errorMessage();
    EXPECT_FALSE(mine->session->hasUnsavedChanges());
    EXPECT_EQ(EditProject::load(folder), mine->session->project());
    EXPECT_FALSE(fs::exists(journal)) << "written whole";
    EXPECT_FALSE(fs::exists(copy.parent_path()));
}

// A journal whose times or mode alone another program changed (`touch`, `chmod`, an ACL change, a
// backup tool) holds the same steps: the opening that wrote or read it goes on with it, and no
// edit goes to a copy.
TEST(EditSession, AJournalWhoseTimesOrModeAloneChangedIsNoChangeElsewhere) {
    struct Change {
        const char* name;
        std::function<void(const fs::path& journal)> change;
    };
    const auto touch = [](const fs::path& journal) {
        const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        ASSERT_EQ(::utimensat(AT_FDCWD, journal.c_str(), now, 0), 0);
    };
    const std::vector<Change> changes{
        {"touch", touch},
        {"chmod 600", [](const fs::path& journal) { fs::permissions(journal, fs::perms(0600)); }},
        {"chmod 600 and touch",
         [&](const fs::path& journal) {
             fs::permissions(journal, fs::perms(0600));
             touch(journal);
         }},
    };
    for (const bool readAtOpening : {false, true}) {
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(c.name) + (readAtOpening ? ", the journal read at opening" : ", its own journal"));
            SharedProject shared;
            const auto& [log, dir, root, folder, journal, copy] = shared;
            std::optional<Opening> earlier;
            if (readAtOpening) {
                // An opening before this one left a step in the journal, which this one reads (it
                // stays open: its close would fold the journal into the file).
                earlier.emplace(root, folder, true);
                earlier->settle();
                earlier->cut(10);
            }
            Opening mine(root, folder, true);
            mine.settle();
            if (!readAtOpening) mine.cut(20);
            ASSERT_TRUE(fs::exists(journal));
            const std::string journalThen = test::readFile(journal);
            c.change(journal);
            for (double at : {30.0, 40.0}) {
                mine.cut(at);
                ASSERT_FALSE(mine.session->errorMessage()) << *mine.session->errorMessage();
                EXPECT_FALSE(mine.session->hasUnsavedChanges());
                EXPECT_EQ(EditProject::load(folder), mine.session->project());
            }
            EXPECT_TRUE(test::readFile(journal).starts_with(journalThen)) << "steps go on after those it held";
            EXPECT_FALSE(fs::exists(EditSession::unsavedCopy(folder).parent_path()));
        }
    }
}

// Openings that find the project changed elsewhere at the same moment each claim a copy of their
// own as they choose it: neither takes the other's, and each copy holds its own opening's edits.
TEST(EditSession, OpeningsDivertedAtOnceEachKeepACopyOfTheirOwn) {
    for (const bool journaled : {false, true}) {
        SCOPED_TRACE(journaled ? "edits journaled" : "each edit written whole");
        SharedProject shared;
        const auto& [log, dir, root, folder, journal, copy] = shared;
        std::vector<std::unique_ptr<Opening>> openings;
        for (int i = 0; i < 4; ++i) {
            openings.push_back(std::make_unique<Opening>(root, folder, journaled));
            openings.back()->settle();
        }
        openings[0]->cut(10);
        // Each of the others cuts and finds the project changed, before any of them writes a copy
        // (that comes with the next try of the write, half a second later).
        for (int i = 1; i < 4; ++i) {
            openings[i]->session->toggleCut(20 + i, 20.5 + i, Cut::Reason::manual);
            openings[i]->scheduler->advance(EditSession::autosaveCeiling);
            openings[i]->session->waitForSaves();
        }
        std::set<fs::path> copies;
        for (int i = 1; i < 4; ++i) {
            SCOPED_TRACE(i);
            openings[i]->settle();
            const fs::path copy = i == 1 ? EditSession::unsavedCopy(folder)
                                         : EditSession::unsavedCopy(folder).parent_path().parent_path() /
                                               ("2026-12-12_10-00-00 (" + std::to_string(i) + ")") / "project.json";
            copies.insert(copy);
            EXPECT_EQ(openings[i]->session->errorMessage(), divertedText(folder, copy));
            EXPECT_EQ(EditProject::load(copy.parent_path()), openings[i]->session->project());
            EXPECT_FALSE(openings[i]->session->hasUnsavedChanges());
            EXPECT_EQ(openings[i]->session->close(), std::nullopt);
        }
        EXPECT_EQ(copies.size(), 3u);
        // And each copy still holds its own opening's edit alone, once all have written.
        for (int i = 1; i < 4; ++i) {
            const fs::path copy = i == 1 ? EditSession::unsavedCopy(folder)
                                         : EditSession::unsavedCopy(folder).parent_path().parent_path() /
                                               ("2026-12-12_10-00-00 (" + std::to_string(i) + ")") / "project.json";
            const auto kept = EditProject::load(copy.parent_path());
            ASSERT_TRUE(kept) << copy;
            ASSERT_EQ(kept->cuts.size(), 1u) << copy;
            EXPECT_DOUBLE_EQ(kept->cuts[0].start, 20 + i) << copy;
        }
        EXPECT_EQ(EditProject::load(folder), openings[0]->session->project());
    }
}

// Edits an opening could keep only in a copy of its own (the project was changed elsewhere, or
// its folder took no write), left there when it ended (killed, or closed), are told where they
// are when the project is opened next, also after another opening saved the project since: once
// for what the copy holds. A copy that holds what the project does (its edits were put back) is
// not told, nor is one of another recording.
TEST(EditSession, EditsLeftInACopyAreToldWhereTheyAreAtTheNextOpening) {
    struct Case {
        const char* name;
        // After the diverted opening ended; `other` is the one whose save diverted it.
        std::function<void(Opening& other, const fs::path& folder, const fs::path& copy)> then;
        bool told;
    };
    const std::vector<Case> cases{
        {"nothing since", {}, true},
        {"the other opening saved again since", [](Opening& other, const fs::path&, const fs::path&) { other.cut(30); },
         true},
        {"the copy was put back into the folder",
         [](Opening& other, const fs::path& folder, const fs::path& copy) {
             other.session->close();
             fs::copy_file(copy, folder / "project.json", fs::copy_options::overwrite_existing);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedProject shared;
        const auto& [log, dir, root, folder, journal, copy] = shared;
        // Another recording whose name begins as this one's does, with a copy of its own.
        const fs::path longer = recording(root, "2026-12-12_10-00-00 (2)x", {"program.mov"});
        const fs::path otherCopy = EditSession::unsavedCopy(longer);
        fs::create_directories(otherCopy.parent_path());
        EditProject elsewhere;
        elsewhere.duration = 5;
        ASSERT_TRUE(elsewhere.save(otherCopy.parent_path()));

        auto mine = std::make_unique<Opening>(root, folder, false);
        Opening other(root, folder, false);
        mine->settle();
        other.settle();
        other.cut(10);
        mine->cut(20);
        ASSERT_EQ(mine->session->errorMessage(), divertedText(folder, copy));
        // Ends as a killed one does: nothing owed is left to its end.
        ASSERT_FALSE(mine->session->hasUnsavedChanges());
        mine.reset();
        if (c.then) c.then(other, folder, copy);
        other.session.reset();

        Opening next(root, folder, false);
        // The copies are looked at off the window's thread: the opening does not wait for them.
        EXPECT_TRUE(next.session->isLookingAtCopies());
        EXPECT_FALSE(next.session->errorMessage()) << *next.session->errorMessage();
        next.settle();
        if (!c.told) {
            EXPECT_FALSE(next.session->errorMessage()) << *next.session->errorMessage();
            continue;
        }
        EXPECT_EQ(next.session->errorMessage(),
                  "Правки этого проекта, которых нет в его папке, сохранены в «" + copy.string() + "».");
        const auto lines = log.texts();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "editor: edits of 2026-12-12_10-00-00 that its project.json lacks are in " + copy.string()),
                  lines.end());
        // Said once: not again by this session, nor by another.
        next.session->open(itemFor(folder));
        next.settle();
        EXPECT_FALSE(next.session->errorMessage()) << *next.session->errorMessage();
        Opening again(root, folder, false);
        again.settle();
        EXPECT_FALSE(again.session->errorMessage()) << *again.session->errorMessage();
    }
}

namespace {

// `other` saves a cut, then `mine` cuts over the project it read: diverted.
void cutOverAnothersSave(Opening& mine, Opening& other) {
    mine.settle();
    other.settle();
    other.cut(10);
    mine.cut(20);
}

// Leaves the edits of an opening of `folder` in a copy of its own, as one diverted by another
// opening's save does, and returns that copy once the diverted opening has ended.
fs::path leaveDivertedCopy(const fs::path& root, const fs::path& folder, const fs::path& expected) {
    Opening mine(root, folder, false);
    Opening other(root, folder, false);
    cutOverAnothersSave(mine, other);
    EXPECT_EQ(mine.session->errorMessage(), divertedText(folder, expected));
    return expected;
}

std::string copiesText(const fs::path& copy) {
    return "Правки этого проекта, которых нет в его папке, сохранены в «" + copy.string() + "».";
}

}  // namespace

// A copy knows the recording it holds the project of from the moment it is claimed: only that
// recording's openings tell it, whatever other recordings are named (one named as this one's
// copies are, one of the same name under another recordings folder). A copy kept before copies
// knew it is judged by its name.
TEST(EditSession, ACopyIsToldOnlyAtItsOwnRecordingsOpenings) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& root)> otherRecording;
        const char* copyName;  // the other recording's copy, in Unsaved projects
        bool unmarked;         // its mark is taken away, as a copy kept by an older build has none
    };
    const std::vector<Case> cases{
        {"a recording named as this one's copies are",
         [](const fs::path& root) { return recording(root, "2026-12-12_10-00-00 (7)", {"program.mov"}); },
         "2026-12-12_10-00-00 (7)", false},
        {"a recording of the same name in another recordings folder",
         [](const fs::path& root) {
             return recording(root.parent_path() / "elsewhere", "2026-12-12_10-00-00", {"program.mov"});
         },
         "2026-12-12_10-00-00", false},
        {"an unmarked copy named as this one's copies are",
         [](const fs::path& root) { return recording(root, "2026-12-12_10-00-00 (7)", {"program.mov"}); },
         "2026-12-12_10-00-00 (7)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedProject shared;
        const auto& [log, dir, root, folder, journal, copy] = shared;
        const fs::path other = c.otherRecording(root);
        storeOpenedProject(other);
        const fs::path kept =
            leaveDivertedCopy(root, other, copy.parent_path().parent_path() / c.copyName / "project.json");
        ASSERT_TRUE(fs::exists(kept));
        if (c.unmarked) {
            ASSERT_TRUE(fs::remove(kept.parent_path() / EditSession::unsavedCopyOf));
        }

        Opening mine(root, folder, false);
        mine.settle();
        if (c.unmarked) {
            EXPECT_EQ(mine.session->errorMessage(), copiesText(kept));
            continue;
        }
        EXPECT_FALSE(mine.session->errorMessage()) << *mine.session->errorMessage();
        // Its own recording tells it, once.
        Opening its(root, other, false);
        its.settle();
        EXPECT_EQ(its.session->errorMessage(), copiesText(kept));
    }
}

// A copy is marked told only once its opening showed the user the note: a look its opening
// outlives (the window closed, another recording opened whose project loads on a thread of its
// own) marks nothing, and the next opening of the recording tells the copy. The copy an
// opening claimed for its own edits after it opened is told by that opening's own message alone,
// and left for the next opening to tell.
TEST(EditSession, ACopyIsMarkedToldOnlyOnceItsOpeningToldIt) {
    struct Case {
        const char* name;
        // Ends the opening while its look is held, in the session that opened it.
        std::function<void(EditSession& session, const fs::path& root)> end;
    };
    const std::vector<Case> cases{
        {"the window closed", [](EditSession& session, const fs::path&) { session.close(); }},
        {"another recording opened, whose project loads on a thread of its own",
         [](EditSession& session, const fs::path& root) {
             const fs::path large = recording(root, "2026-12-12_12-00-00", {"program.mov"});
             EditProject project = largeProject();
             ASSERT_TRUE(project.save(large));
             ASSERT_GT(fs::file_size(large / "project.json"), EditSession::backgroundLoadBytes);
             session.open(itemFor(large));
             EXPECT_TRUE(session.isLoadingProject());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedProject shared;
        const auto& [log, dir, root, folder, journal, copy] = shared;
        leaveDivertedCopy(root, folder, copy);
        {
            // Outlives the opening, whose look passes it once it is open.
            test::WriteGate gate;
            Opening held(root, folder, false);
            held.session->close();
            held.session->setCopiesLookHook(gate.hook());
            held.session->open(itemFor(folder));
            ASSERT_TRUE(test::waitUntil([&] { return gate.reached(); }, test::kHungRun));
            c.end(*held.session, root);
            gate.open();
            // Its end waits for the look.
            held.session.reset();
        }
        EXPECT_FALSE(fs::exists(copy.parent_path() / "project.json.told")) << "marked though never told";
        Opening next(root, folder, false);
        next.settle();
        EXPECT_EQ(next.session->errorMessage(), copiesText(copy));
    }

    // The opening's own copy, claimed while its look was held.
    SharedProject shared;
    const auto& [log, dir, root, folder, journal, copy] = shared;
    test::WriteGate gate;
    Opening mine(root, folder, false);
    Opening other(root, folder, false);
    mine.settle();
    other.settle();
    mine.session->close();
    mine.session->setCopiesLookHook(gate.hook());
    mine.session->open(itemFor(folder));
    ASSERT_TRUE(test::waitUntil([&] { return gate.reached(); }, test::kHungRun));
    other.cut(10);
    mine.session->toggleCut(20, 20.5, Cut::Reason::manual);
    letTimePass(*mine.scheduler, *mine.session, 1);
    ASSERT_EQ(mine.session->errorMessage(), divertedText(folder, copy));
    gate.open();
    mine.settle();
    EXPECT_EQ(mine.session->errorMessage(), divertedText(folder, copy)) << "told once, by its own message";
    mine.session.reset();
    Opening next(root, folder, false);
    next.settle();
    EXPECT_EQ(next.session->errorMessage(), copiesText(copy));
}

// Where no copy of its own can be kept, the user is told why in words of their own and what to do;
// the write is tried again, and lands in a copy once one can be made.
TEST(EditSession, WhyNoCopyCouldBeKeptIsToldAndTheWriteTriedAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& copies, const fs::path& folder)> block;
        std::function<void(const fs::path& copies, const fs::path& folder)> unblock;
        const char* why;
        const char* copyName;  // where the copy lands once it can
    };
    const std::vector<Case> cases{
        {"every name taken",
         [](const fs::path& copies, const fs::path& folder) {
             for (int n = 1; n <= EditSession::maxUnsavedCopies; ++n)
                 fs::create_directories(copies /
                                        (folder.filename().string() + (n == 1 ? "" : " (" + std::to_string(n) + ")")));
         },
         [](const fs::path& copies, const fs::path& folder) {
             fs::remove(copies / (folder.filename().string() + " (500)"));
         },
         "все 1000 имён для копий этого проекта там уже заняты, удалите или перенесите ненужные копии",
         "2026-12-12_10-00-00 (500)"},
        {"a file where the copies go",
         [](const fs::path& copies, const fs::path&) {
             fs::create_directories(copies.parent_path());
             std::ofstream(copies) << "not a folder";
         },
         [](const fs::path& copies, const fs::path&) { fs::remove(copies); }, "на месте этой папки стоит файл",
         "2026-12-12_10-00-00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedProject shared;
        const auto& [log, dir, root, folder, journal, copy] = shared;
        const fs::path copies = copy.parent_path().parent_path();
        c.block(copies, folder);
        Opening mine(root, folder, false);
        Opening other(root, folder, false);
        cutOverAnothersSave(mine, other);
        EXPECT_EQ(mine.session->errorMessage(), "Проект в папке «" + folder.string() +
                                                    "» изменён в другом месте, а правки этого окна не удалось "
                                                    "сохранить в «" +
                                                    copies.string() + "»: " + c.why + ".");
        EXPECT_TRUE(mine.session->hasUnsavedChanges());
        c.unblock(copies, folder);
        letTimePass(*mine.scheduler, *mine.session, 10);
        const fs::path landed = copies / c.copyName / "project.json";
        EXPECT_EQ(mine.session->errorMessage(), divertedText(folder, landed));
        EXPECT_EQ(EditProject::load(landed.parent_path()), mine.session->project());
        EXPECT_FALSE(mine.session->hasUnsavedChanges());
    }
}

// A folder standing where a copy's stamp is kept does not have the copy told at every opening: it
// is kept aside, and the copy told once.
TEST(EditSession, ACopyIsToldOnceWhateverStandsAtItsStamp) {
    SharedProject shared;
    const auto& [log, dir, root, folder, journal, copy] = shared;
    leaveDivertedCopy(root, folder, copy);
    const fs::path told = copy.parent_path() / "project.json.told";
    fs::create_directories(told / "inside");
    Opening first(root, folder, false);
    first.settle();
    EXPECT_EQ(first.session->errorMessage(), copiesText(copy));
    Opening second(root, folder, false);
    second.settle();
    EXPECT_FALSE(second.session->errorMessage()) << *second.session->errorMessage();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(copy.parent_path()))
        if (e.path().filename().string().starts_with("project.json.told.")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::exists(aside[0] / "inside")) << "what stood there is kept";
}

namespace {

// What a command prints, trimmed; none when it fails.
std::optional<std::string> commandOutput(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (::pclose(pipe) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string shellQuoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A disk of its own as a file (an ext4 image) behind a loop device, where the system lets the test
// make one (as root): it can be taken away and put back with its files as they were, as a USB disk
// pulled out and put back in is.
class LoopDisk {
public:
    // A new, empty disk in `image`; or, with `from`, a copy of that disk's image (the same files,
    // the same numbers and times, under another device).
    explicit LoopDisk(const fs::path& image, const LoopDisk* from = nullptr) : image_(image) {
        if (from) {
            ::sync();
            std::error_code ec;
            if (!fs::copy_file(from->image_, image_, ec)) return;
        } else {
            std::ofstream(image_, std::ios::binary).close();
            std::error_code ec;
            fs::resize_file(image_, std::uintmax_t(16) << 20, ec);
            if (ec || !commandOutput("mkfs.ext4 -q -F -I 256 " + shellQuoted(image_))) return;
        }
        if (auto device = commandOutput("losetup --find --show " + shellQuoted(image_)); device && !device->empty())
            device_ = *device;
    }
    ~LoopDisk() {
        for (const fs::path& at : mountedAt_) ::umount2(at.c_str(), MNT_DETACH);
        // Let go of as soon as nothing holds it (at once when nothing does).
        if (!device_.empty()) commandOutput("losetup -d " + shellQuoted(device_));
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;
    bool ready() const { return !device_.empty(); }
    bool mount(const fs::path& at) {
        if (!ready() || ::mount(device_.c_str(), at.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) return false;
        mountedAt_.push_back(at);
        return true;
    }
    // Pulled out as `umount -l` leaves it: out of every path, alive for whoever holds it open.
    bool detach(const fs::path& at) {
        if (::umount2(at.c_str(), MNT_DETACH) != 0) return false;
        mountedAt_.erase(std::remove(mountedAt_.begin(), mountedAt_.end(), at), mountedAt_.end());
        return true;
    }

private:
    fs::path image_;
    std::string device_;
    std::vector<fs::path> mountedAt_;
};

}  // namespace

// A disk taken away while its project is open (as `umount -l` leaves it) and put back at the same
// place, the project's folder there as this window left it: the folder there is taken up again,
// the edits owed land in it, and the user is told. Put back with its project changed elsewhere,
// another disk with another project, or nothing at all: left alone, the saves go on failing as
// before, and nothing is written there.
TEST(EditSession, AProjectWhoseDiskIsPutBackIsSavedThereAgain) {
    struct PutBack {
        const char* name;
        // Puts something at `at` after `disk` was taken away; what it mounts lives in `kept`.
        std::function<bool(LoopDisk& disk, const fs::path& at, const fs::path& dir,
                           std::vector<std::unique_ptr<LoopDisk>>& kept)>
            put;
        bool takenUp;
    };
    const auto copyOf = [](LoopDisk& disk, const fs::path& at, const fs::path& dir,
                           std::vector<std::unique_ptr<LoopDisk>>& kept) {
        kept.push_back(std::make_unique<LoopDisk>(dir / "copy.img", &disk));
        return kept.back()->mount(at);
    };
    const std::vector<PutBack> ways{
        {"the same disk mounted again",
         [](LoopDisk& disk, const fs::path& at, const fs::path&, auto&) { return disk.mount(at); }, true},
        {"the disk put back under another device number", copyOf, true},
        {"the disk put back with its project.json changed elsewhere",
         [&](LoopDisk& disk, const fs::path& at, const fs::path& dir, auto& kept) {
             if (!copyOf(disk, at, dir, kept)) return false;
             auto changed = EditProject::load(at);
             if (!changed) return false;
             changed->cuts.clear();
             return changed->save(at);
         },
         false},
        {"another disk with another project",
         [](LoopDisk&, const fs::path& at, const fs::path& dir, auto& kept) {
             kept.push_back(std::make_unique<LoopDisk>(dir / "other.img"));
             if (!kept.back()->mount(at)) return false;
             touch(at / "program.mov");
             EditProject another;
             another.words = makeWords({{"другой", 0, 1}});
             return another.save(at);
         },
         false},
        {"nothing put back", [](LoopDisk&, const fs::path&, const fs::path&, auto&) { return true; }, false},
    };
    int tried = 0;
    for (const PutBack& way : ways) {
        for (const bool journaled : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (journaled ? ", edits journaled" : ", each edit written whole"));
            test::NetLogFolder log;
            TempDir dir;
            const fs::path root = dir.path() / "recordings";
            const fs::path folder = root / "2026-12-12_10-00-00";
            fs::create_directories(folder);
            std::vector<std::unique_ptr<LoopDisk>> kept;
            LoopDisk disk(dir.path() / "disk.img");
            // Only where the test may make and mount a disk (as root, as CI runs it).
            if (!disk.mount(folder)) continue;
            ++tried;
            diskProject(root, folder, false);

            auto scheduler = std::make_shared<ManualScheduler>();
            auto session =
                std::make_unique<EditSession>(root, scheduler, [](const fs::path&, auto done) { done(60.0); });
            if (journaled) session->setJournalFrom(0);
            session->open(itemFor(folder));
            ASSERT_FALSE(session->errorMessage()) << *session->errorMessage();
            cutAndSave(*session, *scheduler, 1);
            ASSERT_EQ(cutsOnDisk(folder), 1u);
            ASSERT_EQ(fs::exists(folder / "project.json.journal"), journaled);

            ASSERT_TRUE(disk.detach(folder));
            cutAndSave(*session, *scheduler, 3);
            const std::string failed =
                "Не удалось сохранить проект в папке «" + folder.string() + "»: диск с этой папкой отключён.";
            ASSERT_EQ(session->errorMessage(), failed);
            ASSERT_TRUE(session->hasUnsavedChanges());

            ASSERT_TRUE(way.put(disk, folder, dir.path(), kept));
            const std::vector<std::string> names = namesIn(folder);
            const std::string text = fs::exists(folder / "project.json") ? test::readFile(folder / "project.json") : "";
            letTimePass(*scheduler, *session, 5);
            const auto lines = log.texts();
            const std::string back =
                "editor: " + folder.string() + " is back on its disk; the project is saved there again";
            if (!way.takenUp) {
                EXPECT_EQ(session->errorMessage(), failed);
                EXPECT_TRUE(session->hasUnsavedChanges());
                EXPECT_EQ(namesIn(folder), names);
                if (!text.empty()) {
                    EXPECT_EQ(test::readFile(folder / "project.json"), text);
                }
                EXPECT_EQ(std::find(lines.begin(), lines.end(), back), lines.end());
                session.reset();
                EXPECT_EQ(namesIn(folder), names);
                continue;
            }
            EXPECT_EQ(session->errorMessage(),
                      "Диск с папкой «" + folder.string() + "» снова подключён: правки сохранены в этой папке.");
            EXPECT_FALSE(session->hasUnsavedChanges());
            EXPECT_EQ(EditProject::load(folder), session->project());
            EXPECT_EQ(cutsOnDisk(folder), 2u);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), back), 1);
            // And from then on as before: steps journaled, the close folding them in.
            cutAndSave(*session, *scheduler, 5);
            EXPECT_EQ(fs::exists(folder / "project.json.journal"), journaled);
            EXPECT_EQ(EditProject::load(folder), session->project());
            EXPECT_EQ(session->saveBeforeClosing(), std::nullopt);
            session.reset();
            EXPECT_EQ(cutsOnDisk(folder), 3u);
            EXPECT_FALSE(fs::exists(folder / "project.json.journal"));
            EXPECT_FALSE(fs::exists(EditSession::unsavedCopy(folder)));
        }
    }
    if (tried == 0) std::cout << "[ NOTE     ] no disk could be made and mounted: a disk put back is not tried\n";
}
