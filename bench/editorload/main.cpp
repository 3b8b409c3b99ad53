// The editor window's thread while a large project arrives and is edited: the whole view (library,
// player pane, the four tabs, the tools column) takes a project of many words as it comes from
// its file, then the engine and the language are set on it, and a cut is made and undone (each with the
// second after it, the autosave included). The figure is the longest time the
// window's thread went without handling its events (a 2 ms timer's longest gap). Runs on Qt's
// offscreen platform; the word count is the first argument (default 620,000).
#include "../EditorBench.h"
#include "editor/core/EditSession.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorView.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 620000;
    QApplication app(argc, argv);
    const auto root = std::filesystem::temp_directory_path() / "qev-bench-editorload";
    qev::EditProject stored = qev::bench::talk(count);
    stored.captionsEnabled = true;
    const auto folder = qev::bench::storeRecording(root, stored);
    if (folder.empty()) return 1;
    const auto bytes = std::filesystem::file_size(folder / "project.json");

    qev::EditSession session(root, std::make_shared<qev::QtEditScheduler>(),
                             [d = stored.duration](const std::filesystem::path&, auto done) { done(d); });
    qev::EditorView view(session);
    view.setToolsPanel(new qev::EditToolsPanel(session));
    view.resize(1200, 780);
    view.show();
    QApplication::processEvents();

    // Each change with the half second after it: what follows it on the event loop counts as well.
    qev::bench::StallMeter meter;
    const auto now = [] { return true; };
    QElapsedTimer wall;
    wall.start();
    const double loadStall =
        meter.run([&] { session.open(session.recordings().at(0)); }, [&] { return !session.isLoadingProject(); }, 500);
    const double loadMs = double(wall.elapsed());
    const auto change = [&](const std::function<void(qev::EditProject&)>& edit) {
        return meter.run(
            [&] {
                qev::EditProject project = session.project();
                edit(project);
                session.setProject(std::move(project));
            },
            now, 500);
    };
    const double engineStall = change([](qev::EditProject& p) { p.engine = qev::EditProject::Engine::apple; });
    const double languageStall = change([](qev::EditProject& p) { p.language = "en-US"; });
    const double cutStall = meter.run([&] { session.toggleCut(10, 12, qev::Cut::Reason::manual); }, now, 500);
    // A cut and its undo, each with the second after it: the autosave 0.4 s later falls in it.
    // Of each: the change itself, and the longest stall after it when that was longer.
    const double cutMs = meter.run([&] { session.toggleCut(40, 42, qev::Cut::Reason::manual); }, now, 1000);
    const double cutAtOnce = meter.atOnce();
    const double cutLater = cutMs > cutAtOnce ? cutMs : 0;
    const double undoMs = meter.run([&] { session.undo(); }, now, 1000);
    const double undoAtOnce = meter.atOnce();
    const double undoLater = undoMs > undoAtOnce ? undoMs : 0;

    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("project: %zu words, %.1f MB; %u cores\n", session.project().words.size(), double(bytes) / 1e6, cores);
    std::printf("open to loaded (with 0.5 s settling): %.0f ms; longest stall of the window's thread %.1f ms\n", loadMs,
                loadStall);
    std::printf("longest stall: engine set %.1f ms, language set %.1f ms, a cut %.1f ms (goal: under 200 ms)\n",
                engineStall, languageStall, cutStall);
    std::printf(
        "longest stall in the second after (autosave included): a cut %.1f ms, its undo %.1f ms (goal: under "
        "200 ms)\n",
        cutMs, undoMs);
    std::printf(
        "  of which the change itself: cut %.1f ms, undo %.1f ms; a longer stall after it: cut %.1f ms, undo "
        "%.1f ms\n",
        cutAtOnce, undoAtOnce, cutLater, undoLater);
    std::printf(
        "editorload: words=%zu load_stall_ms=%.1f engine_stall_ms=%.1f language_stall_ms=%.1f cut_stall_ms=%.1f "
        "cut_ms=%.1f undo_ms=%.1f cores=%u\n",
        session.project().words.size(), loadStall, engineStall, languageStall, cutStall, cutMs, undoMs, cores);
    std::filesystem::remove_all(root);
    return 0;
}
