// Saving while editing goes on: how long a change can stay off the disk.
//
// On a project of 20,000 and of 620,000 words, the real edit session cuts and restores words at
// three steady paces (a change every 0.1-0.3 s, 0.5-1 s, 1-1.5 s) for `--seconds` (60 by
// default) each; at 20,000 words a letter is also typed into the caption text view every
// 0.1-0.3 s. A change counts as saved when a write of project.json that holds it has landed (the
// session reports which change each write holds); a letter when the change that brought it into
// the project is saved. Prints, per run, the longest time a change stayed unsaved, the writes,
// and the longest stall of the window's thread; the goal is 3 s at every pace and size. Ends with
// "editsave: cores=... load=... unsaved_20k_s=... unsaved_620k_s=... typing_20k_s=... goal=...".
// Run it pinned, e.g. `taskset -c 0,1 bench/run editsave`.
#include "../BusyLoad.h"
#include "../EditorBench.h"
#include "../ThreadProfile.h"
#include "editor/core/EditSession.h"
#include "editor/ui/CaptionTextEditor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTextCursor>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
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
    double stallMs = 0;  // the window's thread's longest stall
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
        return drive(meter, pace, seconds, [&] {
            const double at = now();
            const Word& word = session.project().words[random() % session.project().words.size()];
            session.toggleCut(word.start, word.end, Cut::Reason::manual);
            meter.note(at, session.revision());
        });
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

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::vector<int> sizes{20000, 620000};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
        if (std::strcmp(argv[i], "--words") == 0 && i + 1 < argc) sizes = {std::atoi(argv[++i])};
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    runClock.start();
    const int cores = bench::usableProcessors();
    const std::string loadBefore = bench::BusyLoad::loadAverage();
    const Pace paces[] = {{"0.1-0.3 s", 0.1, 0.3}, {"0.5-1 s", 0.5, 1.0}, {"1-1.5 s", 1.0, 1.5}};
    double worst20k = 0, worst620k = 0, worstTyping = 0;
    for (int words : sizes) {
        // What one write costs: the bound on how long a change waits for the write under way.
        {
            const auto folder = std::filesystem::temp_directory_path() / "qev-bench-editsave-write";
            std::filesystem::create_directories(folder);
            const EditProject project = bench::talk(words);
            std::vector<double> times;
            for (int run = 0; run < 3; ++run) {
                const double t0 = now();
                if (!project.save(folder)) std::exit(1);
                times.push_back(now() - t0);
            }
            std::sort(times.begin(), times.end());
            std::printf("%d words: a write of project.json takes %.0f ms (median of 3)\n", words, times[1] * 1000);
            std::filesystem::remove_all(folder);
        }
        for (const Pace& pace : paces) {
            const Result r = cuts(words, pace, seconds);
            std::printf(
                "%d words, a cut every %s for %.0f s: longest unsaved %.2f s (%d changes, %d writes), "
                "window's longest stall %.0f ms\n",
                words, pace.name, seconds, r.longestUnsaved, r.changes, r.writes, r.stallMs);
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
    const std::string loadAfter = bench::BusyLoad::loadAverage();
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), loadAfter.c_str());
    const bool met = worst20k <= 3 && worst620k <= 3 && worstTyping <= 3;
    std::printf(
        "editsave: cores=%d load=%s seconds=%.0f unsaved_20k_s=%.2f unsaved_620k_s=%.2f typing_20k_s=%.2f "
        "goal=%s\n",
        cores, loadAfter.substr(0, loadAfter.find(' ')).c_str(), seconds, worst20k, worst620k, worstTyping,
        met ? "met" : "missed");
    return 0;
}
