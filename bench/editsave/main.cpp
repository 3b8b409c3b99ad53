// Saving while editing goes on: how long a change can stay off the disk.
//
// On a project of 20,000 and of 620,000 words, the real edit session cuts and restores words at
// three steady paces (a change every 0.1-0.3 s, 0.5-1 s, 1-1.5 s) for `--seconds` (60 by
// default) each; at 20,000 words a letter is also typed into the caption text view every
// 0.1-0.3 s. A change counts as saved when a write of project.json that holds it has landed (the
// session reports which change each write holds); a letter when the change that brought it into
// the project is saved. Prints, per run, the longest time a change stayed unsaved, the writes,
// and the longest stall of the window's thread; the goal is 3 s at every pace and size. At
// 620,000 words it also kills (SIGKILL) a program that cuts at each pace at a random moment and
// reads back what the recording's folder holds (`--kills N` per pace, 2 by default): the work
// lost is the time since the oldest change not found there; the goal is 3 s. And it opens another
// recording while a save is handed over: the goal is that the window waits less than 1 s. And it
// opens a 40,000-word project (read on the window's thread) with 20 copies of it in Unsaved
// projects to look at: the goal is that the window stalls no longer than for the same opening
// with none (twice that, plus 50 ms of noise). And a transcription of 620,000 words ends for a
// recording closed meanwhile whose project another opening holds for 3 s: the goal is that the
// window stalls no longer than it does idle over the same time, plus 50 ms of noise.
// `--load N` runs N busy threads on the processors the benchmark is not pinned to, for the loaded
// case (`taskset -c 0,1 bench/run editsave --load 6`); by default none, so that a run on a shared
// machine leaves the other processors alone. Ends with "editsave: cores=... load=... unsaved_20k_s=... unsaved_620k_s=...
// typing_20k_s=... killed_620k_lost_s=... open_during_save_ms=... open_40k_stall_ms=...
// open_40k_20_copies_stall_ms=... closed_620k_words_stall_ms=... closed_620k_words_idle_stall_ms=... goal=...".
// Run it pinned, e.g. `taskset -c 0,1 bench/run editsave`.
#include "../BusyLoad.h"
#include "../EditorBench.h"
#include "../ThreadProfile.h"
#include "editor/core/EditSession.h"
#include "editor/core/ProjectJournal.h"
#include "editor/ui/CaptionTextEditor.h"
#include "platform/Paths.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTextCursor>
#include <QPlainTextEdit>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <functional>
#include <future>
#include <random>
#include <string>

using namespace qev;

namespace {

struct Pace {
    const char* name;
    double lo, hi;  // seconds between changes
};

struct Result {
    double longestUnsaved = 0;  // seconds
    int changes = 0;
    int writes = 0;
    double stallMs = 0;      // the window's thread's longest stall
    double saverWaitMs = 0;  // the longest it waited for the save thread to change the project
};

// Seconds since the run began.
QElapsedTimer runClock;
double now() { return double(runClock.nsecsElapsed()) / 1e9; }

// Changes are noted with the session's revision once they are in the project; a write reported
// for a revision settles every change up to it.
class UnsavedMeter {
public:
    explicit UnsavedMeter(EditSession& session) : session_(session) {
        QObject::connect(&session, &EditSession::projectSaved, &receiver_, [this] {
            ++writes_;
            settle();
        });
    }
    // A change made at `at` that is in the project from revision `revision` on.
    void note(double at, std::uint64_t revision) { open_.push_back({at, revision}); }
    void settle() {
        const double t = now();
        while (!open_.empty() && open_.front().revision <= session_.savedRevision()) {
            longest_ = std::max(longest_, t - open_.front().at);
            open_.pop_front();
        }
    }
    bool allSaved() const { return open_.empty(); }
    double longest() const { return longest_; }
    int writes() const { return writes_; }

private:
    struct Change {
        double at;
        std::uint64_t revision;
    };
    EditSession& session_;
    QObject receiver_;
    std::deque<Change> open_;
    double longest_ = 0;
    int writes_ = 0;
};

// Runs `change` at random intervals of the pace for `seconds`, then waits until everything is
// on disk. `change` notes its own changes in the meter.
Result drive(
    UnsavedMeter& meter, const Pace& pace, double seconds, const std::function<void()>& change,
    const std::function<bool()>& owedElsewhere = [] { return false; }) {
    std::mt19937 random(65);
    std::uniform_real_distribution<double> gap(pace.lo, pace.hi);
    bench::StallMeter stalls;
    Result result;
    const double end = now() + seconds;
    QTimer next;
    next.setSingleShot(true);
    next.setTimerType(Qt::PreciseTimer);
    QObject::connect(&next, &QTimer::timeout, [&] {
        change();
        ++result.changes;
        if (now() < end) next.start(int(gap(random) * 1000));
    });
    stalls.start([&] { next.start(int(gap(random) * 1000)); });
    stalls.waitFor([&] { return now() >= end && !next.isActive() && !owedElsewhere() && meter.allSaved(); });
    result.stallMs = stalls.stop();
    result.longestUnsaved = meter.longest();
    result.writes = meter.writes();
    return result;
}

// Runs `body` on a real session that has opened a stored talk of `words` words and saved it.
Result onSession(int words, const std::function<Result(EditSession&)>& body) {
    const auto root = std::filesystem::temp_directory_path() / ("qev-bench-editsave-" + std::to_string(words));
    const EditProject stored = bench::talk(words);
    if (bench::storeRecording(root, stored).empty()) std::exit(1);
    Result result;
    {
        EditSession session(root, std::make_shared<QtEditScheduler>(),
                            [d = stored.duration](const std::filesystem::path&, auto done) { done(d); });
        session.open(session.recordings().at(0));
        while (session.isLoadingProject() || session.hasPendingSave() || session.isSaving())
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        result = body(session);
    }
    std::filesystem::remove_all(root);
    return result;
}

Result cuts(int words, const Pace& pace, double seconds) {
    return onSession(words, [&](EditSession& session) {
        UnsavedMeter meter(session);
        std::mt19937 random(2026);
        Result result = drive(meter, pace, seconds, [&] {
            const double at = now();
            const Word& word = session.project().words[random() % session.project().words.size()];
            session.toggleCut(word.start, word.end, Cut::Reason::manual);
            meter.note(at, session.revision());
        });
        result.saverWaitMs = std::chrono::duration<double, std::milli>(session.longestSaverWait()).count();
        return result;
    });
}

// A letter every so often at the end of a word in the middle of the caption text.
Result typing(int words, const Pace& pace, double seconds) {
    return onSession(words, [&](EditSession& session) {
        CaptionTextEditor editor(session);
        editor.resize(900, 700);
        editor.show();
        QApplication::processEvents();
        QPlainTextEdit* area = editor.textArea();
        QTextCursor cursor(area->document());
        cursor.setPosition(area->document()->characterCount() / 2);
        cursor.movePosition(QTextCursor::EndOfWord);
        area->setTextCursor(cursor);
        UnsavedMeter meter(session);
        // Letters typed and not yet in the project: they are in it from the next change on.
        std::vector<double> typed;
        QObject receiver;
        QObject::connect(&session, &EditSession::projectChanged, &receiver, [&] {
            for (double at : typed) meter.note(at, session.revision());
            typed.clear();
        });
        return drive(
            meter, pace, seconds,
            [&] {
                typed.push_back(now());
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("ы"));
                QApplication::sendEvent(area, &press);
                QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QStringLiteral("ы"));
                QApplication::sendEvent(area, &release);
            },
            [&] { return !typed.empty(); });
    });
}

// The words a cutting child cuts, in order: one every 50 from the 1,000th on, each not cut yet.
std::vector<std::size_t> wordsToCut(const EditProject& project, std::size_t count) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 1000; i < project.words.size() && chosen.size() < count; i += 50)
        if (!project.isCut(project.words[i].midpoint())) chosen.push_back(i);
    return chosen;
}

// The child: opens the recording under `root` and cuts the next word of wordsToCut() at the
// pace's random intervals, printing each change's number once it is in the project.
int cuttingChild(const std::filesystem::path& root, double lo, double hi) {
    EditSession session(root, std::make_shared<QtEditScheduler>());
    session.open(session.recordings().at(0));
    while (session.isLoadingProject() || session.hasPendingSave() || session.isSaving())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const auto words = wordsToCut(session.project(), 100000);
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> gap(lo, hi);
    std::printf("ready\n");
    std::fflush(stdout);
    std::size_t next = 0;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const Word& word = session.project().words[words[next]];
        session.toggleCut(word.start, word.end, Cut::Reason::manual);
        std::printf("%zu\n", ++next);
        std::fflush(stdout);
        timer.start(int(gap(random) * 1000));
    });
    timer.start(int(gap(random) * 1000));
    return QCoreApplication::exec();
}

// Kills a cutting child at a random moment 6-14 s after its first change; the work lost.
double killOnce(const char* self, const std::filesystem::path& root, const EditProject& stored, const Pace& pace,
                std::mt19937& random) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::exit(1);
    const std::string lo = std::to_string(pace.lo), hi = std::to_string(pace.hi);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::execl(self, self, "--cutting-child", root.c_str(), lo.c_str(), hi.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::vector<double> madeAt;  // change n + 1 made at madeAt[n]
    std::string pending;
    bool ready = false;
    double killAt = 1e300;
    std::uniform_real_distribution<double> when(6, 14);
    for (;;) {
        const double t = now();
        if (t >= killAt) break;
        pollfd fd{pipeFds[0], POLLIN, 0};
        const int timeout = ready && !madeAt.empty() ? std::max(1, int((killAt - t) * 1000)) : 1000;
        if (::poll(&fd, 1, std::min(timeout, 1000)) > 0) {
            char buffer[256];
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, std::size_t(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string line = pending.substr(0, end);
                if (line == "ready") {
                    ready = true;
                } else {
                    madeAt.push_back(now());
                    if (madeAt.size() == 1) killAt = madeAt[0] + when(random);
                }
            }
        }
    }
    const double killedAt = now();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(pipeFds[0]);
    const auto loaded = EditProject::load(root / "2026-12-12_10-00-00");
    if (!loaded) {
        std::printf("kill: the project no longer loads\n");
        return 1e9;
    }
    const auto words = wordsToCut(stored, madeAt.size());
    std::size_t landed = 0;
    while (landed < words.size() && loaded->isCut(loaded->words[words[landed]].midpoint())) ++landed;
    return landed < madeAt.size() ? killedAt - madeAt[landed] : 0.0;
}

// Opens another recording while a save of a long project is handed over: how long open() holds
// the window's thread.
double openDuringSave(int words) {
    const auto root = std::filesystem::temp_directory_path() / "qev-bench-editsave-open";
    const EditProject stored = bench::talk(words);
    const auto first = bench::storeRecording(root, stored);
    if (first.empty()) std::exit(1);
    const auto second = root / "2026-12-12_11-00-00";
    std::filesystem::create_directories(second);
    std::ofstream(second / "program.mov") << "x";
    double worst = 0;
    {
        EditSession session(root, std::make_shared<QtEditScheduler>());
        RecordingItem firstItem, secondItem;
        for (const auto& item : session.recordings()) (item.folder == first ? firstItem : secondItem) = item;
        for (int run = 0; run < 3; ++run) {
            session.open(firstItem);
            while (session.isLoadingProject() || session.hasPendingSave() || session.isSaving())
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            const Word& word = session.project().words[5000 + std::size_t(run) * 50];
            session.toggleCut(word.start, word.end, Cut::Reason::manual);
            while (!session.isSaving()) QApplication::processEvents(QEventLoop::AllEvents, 5);
            const double t0 = now();
            session.open(secondItem);
            worst = std::max(worst, now() - t0);
            session.waitForSaves();
        }
    }
    std::filesystem::remove_all(root);
    return worst * 1000;
}

// A recordings folder of the benchmark's own (`name` under the temporary folder) holding one
// recording of `stored`, with the application-support folder beside it: both are removed, and the
// support folder the run had given back, at its end.
struct OwnRecording {
    std::filesystem::path root;
    std::filesystem::path folder;
    std::optional<std::filesystem::path> before = Paths::applicationSupportRedirection();
    OwnRecording(const char* name, const EditProject& stored) : root(std::filesystem::temp_directory_path() / name) {
        std::filesystem::remove_all(root);
        Paths::setApplicationSupport(root / "support");
        folder = bench::storeRecording(root / "recordings", stored);
        if (folder.empty()) std::exit(1);
    }
    ~OwnRecording() {
        Paths::setApplicationSupport(before);
        std::filesystem::remove_all(root);
    }
    OwnRecording(const OwnRecording&) = delete;
    OwnRecording& operator=(const OwnRecording&) = delete;
};

// Opens a project of `words` words (under 8 MB: read on the window's thread) whose recording has
// `copies` copies in Unsaved projects not looked at yet, each holding another cut: how long open()
// holds the window's thread, the window's longest stall until the copies were looked at, and how
// long that look took.
struct CopiesOpen {
    double openMs = 0, stallMs = 0, lookMs = 0;
};
CopiesOpen openWithCopies(int words, int copies) {
    const EditProject stored = bench::talk(words);
    const OwnRecording own("qev-bench-editsave-copies", stored);
    const auto& root = own.root;
    const auto& folder = own.folder;
    for (int n = 1; n <= copies; ++n) {
        int error = 0;
        const auto copy = EditSession::claimUnsavedCopy(folder, error);
        EditProject kept = stored;
        const Word& word = kept.words[std::size_t(n) * 10];
        kept.cuts.push_back(Cut{word.start, word.end, Cut::Reason::manual});
        if (!copy || !kept.save(copy->parent_path())) std::exit(1);
    }
    CopiesOpen result;
    {
        EditSession session(root / "recordings", std::make_shared<QtEditScheduler>());
        RecordingItem item;
        for (const auto& i : session.recordings())
            if (i.folder == folder) item = i;
        bench::StallMeter meter;
        const double t0 = now();
        meter.start([&] { session.open(item); });
        result.openMs = (now() - t0) * 1000;
        meter.waitFor([&] { return !session.isLoadingProject() && !session.isLookingAtCopies(); });
        result.lookMs = (now() - t0) * 1000;
        result.stallMs = meter.stop();
        if (copies > 0 && !session.errorMessage()) std::exit(1);
    }
    return result;
}

// Hands the words over once the benchmark says so.
class GatedEngines final : public TranscriptionEngines {
public:
    GatedEngines(std::shared_future<void> gate, std::vector<Word> words)
        : gate_(std::move(gate)), words_(std::move(words)) {}
    TranscriptionOutcome transcribe(EditProject::Engine, const std::filesystem::path&, const std::string&,
                                    const Progress&, std::stop_token) override {
        gate_.wait();
        TranscriptionOutcome outcome;
        outcome.words = words_;
        return outcome;
    }

private:
    std::shared_future<void> gate_;
    std::vector<Word> words_;
};

// A transcription of a `words`-word recording ends after another recording was opened, while
// another opening holds the first one's project for `holdSeconds`: the window's longest stall
// from the transcription's end until its words are written into the closed project, how long
// that took, and the window's longest stall over the same time with nothing to do.
struct ClosedWords {
    double stallMs = 0, writtenMs = 0, idleStallMs = 0;
};
ClosedWords closedWordsWhileHeld(int words, double holdSeconds) {
    const OwnRecording own("qev-bench-editsave-closed", bench::talk(words));
    const auto& root = own.root;
    const auto& folder = own.folder;
    const auto other = root / "recordings" / "2026-12-12_11-00-00";
    std::filesystem::create_directories(other);
    std::ofstream(other / "program.mov") << "x";
    std::vector<Word> heard = bench::talk(words).words;
    for (Word& word : heard) word.text += "ь";
    ClosedWords result;
    {
        std::promise<void> ended;
        EditSession session(root / "recordings", std::make_shared<QtEditScheduler>());
        session.setTranscriptionEngines(std::make_shared<GatedEngines>(ended.get_future().share(), heard));
        RecordingItem first, second;
        for (const auto& item : session.recordings()) (item.folder == folder ? first : second) = item;
        session.open(first);
        while (session.isLoadingProject()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        session.transcribe();
        session.open(second);
        while (session.isLoadingProject()) QApplication::processEvents(QEventLoop::AllEvents, 5);

        // Another opening of the first recording holds its project meanwhile.
        std::promise<void> held;
        std::thread holder([&] {
            int error = 0;
            const auto in = project_journal::Folder::open(folder, error);
            if (!in) std::exit(1);
            const project_journal::ProjectLock lock(*in, "project.json");
            held.set_value();
            std::this_thread::sleep_for(std::chrono::duration<double>(holdSeconds));
        });
        held.get_future().wait();
        bench::StallMeter meter;
        const double t0 = now();
        meter.start([&] { ended.set_value(); });
        meter.waitFor([&] { return !session.isTranscribing() && !session.isWritingWords(); });
        result.writtenMs = (now() - t0) * 1000;
        result.stallMs = meter.stop();
        holder.join();
        if (session.errorMessage()) {
            std::fprintf(stderr, "closed project's words: %s\n", session.errorMessage()->c_str());
            std::exit(1);
        }
        bench::StallMeter idle;
        idle.start([] {});
        idle.settle(int(result.writtenMs));
        result.idleStallMs = idle.stop();
    }
    const auto saved = EditProject::load(folder);
    if (!saved || saved->words.size() != heard.size() || saved->words.front().text != heard.front().text) std::exit(1);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--cutting-child") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QCoreApplication app(argc, argv);
        return cuttingChild(argv[2], std::atof(argv[3]), std::atof(argv[4]));
    }
    int kills = 2;
    int loadThreads = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kills") == 0 && i + 1 < argc) kills = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) loadThreads = std::max(0, std::atoi(argv[++i]));
    }
    bench::BusyLoad load(loadThreads, 3600);
    double seconds = 60;
    std::vector<int> sizes{20000, 620000};
    bool writeOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
        if (std::strcmp(argv[i], "--words") == 0 && i + 1 < argc) sizes = {std::atoi(argv[++i])};
        // Only where a write's time goes.
        if (std::strcmp(argv[i], "--write-only") == 0) writeOnly = true;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    runClock.start();
    const int cores = bench::usableProcessors();
    const std::string loadBefore = bench::BusyLoad::loadAverage();
    const Pace paces[] = {{"0.1-0.3 s", 0.1, 0.3}, {"0.5-1 s", 0.5, 1.0}, {"1-1.5 s", 1.0, 1.5}};
    double worst20k = 0, worst620k = 0, worstTyping = 0, worstSaverWait = 0;
    for (int words : sizes) {
        // Where one write's time goes: the copy the writer takes, the encoding, the write into
        // the file, its fsync and the rename (medians of 3).
        {
            const auto folder = std::filesystem::temp_directory_path() / "qev-bench-editsave-write";
            std::filesystem::create_directories(folder);
            const EditProject project = bench::talk(words);
            std::vector<double> first, copy, encode, write, sync, rename;
            std::size_t bytes = 0;
            for (int run = 0; run < 3; ++run) {
                EditProject into;
                double t0 = now();
                into = project;
                first.push_back(now() - t0);
                t0 = now();
                into = project;
                copy.push_back(now() - t0);
                t0 = now();
                const auto text = into.encodedText();
                encode.push_back(now() - t0);
                if (!text) std::exit(1);
                bytes = text->size();
                const std::string temporary = (folder / "project.json.tmp").native();
                t0 = now();
                const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                std::size_t at = 0;
                while (fd >= 0 && at < text->size()) {
                    const ssize_t n = ::write(fd, text->data() + at, text->size() - at);
                    if (n <= 0) std::exit(1);
                    at += std::size_t(n);
                }
                write.push_back(now() - t0);
                t0 = now();
                if (fd < 0 || ::fsync(fd) != 0) std::exit(1);
                ::close(fd);
                sync.push_back(now() - t0);
                t0 = now();
                if (::rename(temporary.c_str(), (folder / "project.json").c_str()) != 0) std::exit(1);
                rename.push_back(now() - t0);
            }
            const auto median = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v[1] * 1000;
            };
            std::printf(
                "%d words, %.1f MB: a write of project.json: first copy %.0f ms, copy again %.0f ms, encode %.0f ms, "
                "write %.0f ms, fsync %.0f ms, rename %.1f ms\n",
                words, double(bytes) / 1e6, median(first), median(copy), median(encode), median(write), median(sync),
                median(rename));
            std::filesystem::remove_all(folder);
        }
        if (writeOnly) continue;
        for (const Pace& pace : paces) {
            const Result r = cuts(words, pace, seconds);
            std::printf(
                "%d words, a cut every %s for %.0f s: longest unsaved %.2f s (%d changes, %d writes), "
                "window's longest stall %.0f ms, of it waiting for the save thread %.1f ms\n",
                words, pace.name, seconds, r.longestUnsaved, r.changes, r.writes, r.stallMs, r.saverWaitMs);
            worstSaverWait = std::max(worstSaverWait, r.saverWaitMs);
            std::fflush(stdout);
            (words > 20000 ? worst620k : worst20k) = std::max(words > 20000 ? worst620k : worst20k, r.longestUnsaved);
        }
        if (words <= 20000) {
            const Result r = typing(words, paces[0], seconds);
            std::printf(
                "%d words, a letter typed in the caption text every %s for %.0f s: longest unsaved %.2f s "
                "(%d letters, %d writes), window's longest stall %.0f ms\n",
                words, paces[0].name, seconds, r.longestUnsaved, r.changes, r.writes, r.stallMs);
            std::fflush(stdout);
            worstTyping = std::max(worstTyping, r.longestUnsaved);
        }
    }
    // A project read on the window's thread, with no copy and with 20 to look at.
    CopiesOpen plain, withCopies;
    if (!writeOnly) {
        plain = openWithCopies(40000, 0);
        withCopies = openWithCopies(40000, 20);
    }
    std::printf(
        "40000 words, opened: %.0f ms, window's longest stall %.0f ms; with 20 copies to look at: opened %.0f ms, "
        "window's longest stall %.0f ms, copies looked at after %.0f ms\n",
        plain.openMs, plain.stallMs, withCopies.openMs, withCopies.stallMs, withCopies.lookMs);
    std::fflush(stdout);
    double worstKill = 0, openMs = 0;
    ClosedWords closed;
    if (!writeOnly && std::find(sizes.begin(), sizes.end(), 620000) != sizes.end()) {
        const auto root = std::filesystem::temp_directory_path() / "qev-bench-editsave-kill";
        const EditProject stored = bench::talk(620000);
        std::mt19937 random(7);
        for (const Pace& pace : paces) {
            for (int k = 0; k < kills; ++k) {
                if (bench::storeRecording(root, stored).empty()) std::exit(1);
                const double lost = killOnce(argv[0], root, stored, pace, random);
                std::printf("620000 words, a cut every %s, killed: %.2f s of work lost\n", pace.name, lost);
                std::fflush(stdout);
                worstKill = std::max(worstKill, lost);
            }
        }
        std::filesystem::remove_all(root);
        openMs = openDuringSave(620000);
        std::printf("620000 words: opening another recording during a save held the window %.0f ms\n", openMs);
        closed = closedWordsWhileHeld(620000, 3);
        std::printf(
            "620000 words transcribed for a closed project another opening held for 3 s: written after %.0f ms, "
            "window's longest stall %.0f ms (idle: %.0f ms)\n",
            closed.writtenMs, closed.stallMs, closed.idleStallMs);
    }
    const std::string loadAfter = bench::BusyLoad::loadAverage();
    std::printf("%s; load average before: %s, after: %s\n", load.describe().c_str(), loadBefore.c_str(),
                loadAfter.c_str());
    const bool met = worst20k <= 3 && worst620k <= 3 && worstTyping <= 3 && worstKill <= 3 && openMs < 1000 &&
                     worstSaverWait <= 50 && withCopies.stallMs < 2 * plain.stallMs + 50 &&
                     closed.stallMs <= closed.idleStallMs + 50;
    std::printf(
        "editsave: cores=%d load=%s busy_threads=%d seconds=%.0f unsaved_20k_s=%.2f unsaved_620k_s=%.2f "
        "typing_20k_s=%.2f killed_620k_lost_s=%.2f open_during_save_ms=%.0f saver_wait_ms=%.1f "
        "open_40k_stall_ms=%.0f open_40k_20_copies_stall_ms=%.0f closed_620k_words_stall_ms=%.0f "
        "closed_620k_words_idle_stall_ms=%.0f goal=%s\n",
        cores, loadAfter.substr(0, loadAfter.find(' ')).c_str(), load.threads(), seconds, worst20k, worst620k,
        worstTyping, worstKill, openMs, worstSaverWait, plain.stallMs, withCopies.stallMs, closed.stallMs,
        closed.idleStallMs, met ? "met" : "missed");
    return 0;
}
