// Typing in "Субтитры · как текст" of the editor window, on Qt's offscreen platform: a letter typed
// into a word in the middle of the caption text, and a paragraph pasted there, of a recording
// whose transcript has 20,000 words (two hours) and 620,000 words. Each figure is the longest time
// the window's thread went without handling its events (a 2 ms timer's longest gap) from the
// keystroke until a second after the text was written back into the project: the write, every
// pane following it, and the autosave. Goals: under 50 ms at 20,000 words, under 200 ms at
// 620,000. At 620,000 words also, with the caption text in view: the tab opened (goal under 1 s),
// a cut and its undo, and Ctrl+Z in the text (goal under 200 ms each), and the whole text selected
// and a new one pasted over it, then taken back with Ctrl+Z (goal under 3 s each, with the
// processor time the process spent). Measure the 2-core budget pinned:
// `taskset -c 0,1 bench/run captionedit`. Ends with "captionedit: cores=... type_20k_ms=...
// paste_20k_ms=... type_620k_ms=... open_620k_ms=... cut_620k_ms=... undo_620k_ms=...
// key_undo_620k_ms=... replace_620k_ms=... goal=met|missed".
#include "../EditorBench.h"
#include "../ThreadProfile.h"
#include "editor/core/EditSession.h"
#include "editor/ui/CaptionTextEditor.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTextCursor>
#include <QPlainTextEdit>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

using namespace qev;

namespace {

// Speech of `count` words: a few short words very often, most rarely; a longer silence every
// 17 words, a cut now and then and some keywords.
EditProject talk(int count) {
    static const char* common[] = {"и",   "в",  "не", "на", "я",   "что", "он", "с",  "это", "а",
                                   "как", "то", "по", "но", "так", "вот", "ну", "да", "мы",  "к"};
    std::mt19937 random(56);
    std::vector<double> weights;
    for (int rank = 1; rank <= 3000; ++rank) weights.push_back(1.0 / rank);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    EditProject project;
    project.sourceFile = "program.mov";
    double t = 0.4;
    for (int i = 0; i < count; ++i) {
        const int rank = pick(random);
        project.words.emplace_back(rank < 20 ? std::string(common[rank]) : "слово" + std::to_string(rank), t, t + 0.3,
                                   0.9);
        t += 0.36 + (i % 17 == 16 ? 0.9 : 0);
        if (i % 97 == 50) project.cuts.emplace_back(t - 0.5, t - 0.1, Cut::Reason::manual);
        if (i % 41 == 3) project.emphasized.insert(project.words.back().id);
    }
    project.duration = t + 2;
    project.captionsEnabled = true;
    return project;
}

void settle() {
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 1500) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Figures {
    double type = 0;
    double paste = 0;
    double typeBeforeSave = 0;
    double pasteBeforeSave = 0;
    double showMs = 0;
    // With the caption text in view (620,000 words): the longest stall of opening the tab, of a
    // cut, of its undo, of Ctrl+Z in the text after another cut; of the whole text replaced and of
    // Ctrl+Z after it, and the processor seconds each of those two took.
    double open = 0;
    double cut = 0;
    double undo = 0;
    double keyUndo = 0;
    double replace = 0;
    double replaceCpu = 0;
    double replaceUndo = 0;
    double replaceUndoCpu = 0;
};

// Opens a recording of `count` words in a fresh window, shows its caption text and edits it.
Figures measure(int count, bool paste, bool project = false) {
    const auto root = std::filesystem::temp_directory_path() / "qev-bench-captionedit";
    const EditProject stored = talk(count);
    if (bench::storeRecording(root, stored).empty()) std::exit(1);

    Figures figures;
    {
        EditSession session(root, std::make_shared<QtEditScheduler>(),
                            [d = stored.duration](const std::filesystem::path&, auto done) { done(d); });
        EditorView view(session);
        view.setToolsPanel(new EditToolsPanel(session));
        view.resize(1200, 780);
        view.show();
        session.open(session.recordings().at(0));
        while (session.isLoadingProject()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        settle();
        QElapsedTimer shown;
        shown.start();
        bench::StallMeter meter;
        meter.start([&] { view.tabs()->setTab(1); });
        auto* editor = qobject_cast<CaptionTextEditor*>(view.tabs()->shownPane());
        if (!editor) std::exit(1);
        QPlainTextEdit* area = editor->textArea();
        QApplication::processEvents();
        figures.showMs = double(shown.elapsed());
        meter.settle(1000);
        figures.open = meter.stop();
        settle();
        area->setFocus();

        // Into the middle of a word in the middle of the text.
        auto placeCursor = [&] {
            QTextCursor cursor(area->document());
            cursor.setPosition(area->document()->characterCount() / 2);
            cursor.movePosition(QTextCursor::EndOfWord);
            area->setTextCursor(cursor);
        };
        // From the keystroke until a second after the text was written back: what follows the
        // write on the event loop (panes, the autosave 0.4 s on) counts as well. `beforeSave`: the
        // longest stall until 0.35 s after the write, before the autosave.
        auto edit = [&](const std::function<void()>& act, double& beforeSave) {
            const std::uint64_t before = session.textVersion();
            meter.start(act);
            meter.waitFor([&] { return session.textVersion() != before; });
            meter.settle(350);
            beforeSave = meter.worst();
            meter.settle(1000);
            return meter.stop();
        };

        placeCursor();
        figures.type = edit(
            [&] {
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("ы"));
                QApplication::sendEvent(area, &press);
                QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QStringLiteral("ы"));
                QApplication::sendEvent(area, &release);
            },
            figures.typeBeforeSave);
        if (project) {
            // Changes of the project with the text in view, each followed for a second.
            auto change = [&](const std::function<void()>& act) {
                const std::uint64_t before = session.textVersion();
                return meter.run(
                    act, [&] { return session.textVersion() != before; }, 1000);
            };
            const int middle = count / 2;
            auto cutMiddle = [&] {
                session.setSelection(WordRange{middle, middle + 5});
                session.deleteSelection();
            };
            auto keyUndo = [&] {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
                QApplication::sendEvent(area, &press);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Z, Qt::ControlModifier);
                QApplication::sendEvent(area, &release);
            };
            figures.cut = change(cutMiddle);
            figures.undo = change([&] { session.undo(); });
            change(cutMiddle);
            figures.keyUndo = change(keyUndo);
            // The whole text selected and another pasted over it: written half a second on.
            QString other = editor->text();
            for (QChar& c : other)
                if (c == u'о') c = u'а';
            auto processor = [&](const std::function<void()>& act, double& seconds) {
                const double before = bench::statSeconds("/proc/self");
                const double stall = change(act);
                seconds = bench::statSeconds("/proc/self") - before;
                return stall;
            };
            figures.replace = processor(
                [&] {
                    area->selectAll();
                    area->insertPlainText(other);
                },
                figures.replaceCpu);
            figures.replaceUndo = processor(keyUndo, figures.replaceUndoCpu);
        }
        if (paste) {
            QString paragraph;
            for (int k = 0; k < 200; ++k) paragraph += QStringLiteral(" вставка%1").arg(k % 37);
            placeCursor();
            figures.paste = edit([&] { area->insertPlainText(paragraph); }, figures.pasteBeforeSave);
        }
    }
    std::filesystem::remove_all(root);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int cores = bench::usableProcessors();
    if (argc > 1) {
        // One size alone, for a profiler.
        const Figures one = measure(std::max(1, std::atoi(argv[1])), true, true);
        std::printf(
            "opened %.1f ms, typed %.1f ms (%.1f before the autosave), pasted %.1f ms (%.1f); cut %.1f ms, undo %.1f "
            "ms, Ctrl+Z %.1f ms; replaced %.0f ms (%.1f s), Ctrl+Z %.0f ms (%.1f s)\n",
            one.open, one.type, one.typeBeforeSave, one.paste, one.pasteBeforeSave, one.cut, one.undo, one.keyUndo,
            one.replace, one.replaceCpu, one.replaceUndo, one.replaceUndoCpu);
        return 0;
    }
    const Figures small = measure(20000, true);
    std::printf(
        "20,000 words: caption text shown in %.0f ms; a letter typed %.1f ms (%.1f before the autosave), a "
        "paragraph pasted %.1f ms (%.1f) (goal: under 50 ms)\n",
        small.showMs, small.type, small.typeBeforeSave, small.paste, small.pasteBeforeSave);
    std::fflush(stdout);
    const Figures large = measure(620000, false, true);
    std::printf(
        "620,000 words: caption text shown in %.0f ms (longest stall %.0f ms, goal: under 1 s); a letter typed "
        "%.1f ms (%.1f before the autosave) (goal: under 200 ms)\n",
        large.showMs, large.open, large.type, large.typeBeforeSave);
    std::printf(
        "620,000 words, caption text in view: a cut %.1f ms, its undo %.1f ms, Ctrl+Z in the text %.1f ms (goal: "
        "under 200 ms); the whole text replaced %.0f ms (%.1f s of processor), Ctrl+Z after it %.0f ms (%.1f s) "
        "(goal: under 3 s)\n",
        large.cut, large.undo, large.keyUndo, large.replace, large.replaceCpu, large.replaceUndo, large.replaceUndoCpu);
    const bool met = small.type < 50 && small.paste < 50 && large.type < 200 && large.open < 1000 && large.cut < 200 &&
                     large.undo < 200 && large.keyUndo < 200 && large.replace < 3000 && large.replaceUndo < 3000;
    std::printf(
        "captionedit: cores=%d type_20k_ms=%.1f paste_20k_ms=%.1f type_620k_ms=%.1f type_620k_before_save_ms=%.1f "
        "open_620k_ms=%.1f cut_620k_ms=%.1f undo_620k_ms=%.1f key_undo_620k_ms=%.1f replace_620k_ms=%.1f "
        "replace_620k_cpu_s=%.1f replace_undo_620k_ms=%.1f replace_undo_620k_cpu_s=%.1f goal=%s\n",
        cores, small.type, small.paste, large.type, large.typeBeforeSave, large.open, large.cut, large.undo,
        large.keyUndo, large.replace, large.replaceCpu, large.replaceUndo, large.replaceUndoCpu,
        met ? "met" : "missed");
    return 0;
}
