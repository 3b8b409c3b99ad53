// The editor window's thread while a large project arrives and is edited: the whole view (library,
// player pane, the four tabs, the tools column) takes a project of many words as it comes from
// its file, then the engine and the language are set on it, and a cut is made and undone (each with the
// second after it, the autosave included). The figure is the longest time the
// window's thread went without handling its events (a 2 ms timer's longest gap). Runs on Qt's
// offscreen platform; the word count is the first argument (default 620,000).
#include "editor/core/EditSession.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

// A talk of `count` words at speaking pace, a longer silence every 17 words, a cut now and then
// and some keywords.
qev::EditProject talk(int count) {
    static const char* vocabulary[] = {"сегодня", "мы",     "поговорим", "о",        "том",        "как",
                                       "устроен", "монтаж", "видео",     "и",        "почему",     "это",
                                       "важно",   "для",    "каждого",   "кто",      "записывает", "лекции",
                                       "дома",    "ну",     "вот",       "например", "камера",     "экран"};
    qev::EditProject project;
    project.sourceFile = "program.mov";
    double t = 0.4;
    for (int i = 0; i < count; ++i) {
        const char* text = vocabulary[(i * 7 + i / 13) % std::size(vocabulary)];
        const double length = 0.18 + 0.03 * double(std::strlen(text));
        project.words.emplace_back(text, t, t + length, 0.9);
        t += length + ((i % 17 == 16) ? 1.1 : 0.08);
        if (i % 97 == 50) project.cuts.emplace_back(t - 0.5, t, qev::Cut::Reason::manual);
        if (i % 41 == 3) project.emphasized.insert(project.words.back().id);
    }
    project.duration = t + 2;
    project.captionsEnabled = true;
    return project;
}

// The longest gap between two turns of the window's thread's event loop while `until` is false.
class StallMeter {
public:
    StallMeter() {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    double run(const std::function<void()>& act, const std::function<bool()>& until, int settleMs = 500) {
        worst_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
        act();
        tick();
        atOnce_ = worst_;
        while (!until()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        // What follows the change on the event loop (layouts, timers) counts as well.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < settleMs) QApplication::processEvents(QEventLoop::AllEvents, 5);
        timer_.stop();
        later_ = worst_ > atOnce_ ? worst_ : 0;
        return worst_;
    }
    // Of the last run: the change itself, and the longest stall after it when that was longer.
    double atOnce() const { return atOnce_; }
    double later() const { return later_; }

private:
    void tick() {
        const double now = double(clock_.nsecsElapsed()) / 1e6;
        worst_ = std::max(worst_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double worst_ = 0;
    double atOnce_ = 0;
    double later_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 620000;
    QApplication app(argc, argv);
    const auto root = std::filesystem::temp_directory_path() / "qev-bench-editorload";
    std::filesystem::remove_all(root);
    const auto folder = root / "2026-12-12_10-00-00";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "program.mov") << "x";
    const qev::EditProject stored = talk(count);
    if (!stored.save(folder)) return 1;
    const auto bytes = std::filesystem::file_size(folder / "project.json");

    qev::EditSession session(root, std::make_shared<qev::QtEditScheduler>(),
                             [d = stored.duration](const std::filesystem::path&, auto done) { done(d); });
    qev::EditorView view(session);
    view.setToolsPanel(new qev::EditToolsPanel(session));
    view.resize(1200, 780);
    view.show();
    QApplication::processEvents();

    StallMeter meter;
    QElapsedTimer wall;
    wall.start();
    const double loadStall =
        meter.run([&] { session.open(session.recordings().at(0)); }, [&] { return !session.isLoadingProject(); });
    const double loadMs = double(wall.elapsed());
    const auto change = [&](const std::function<void(qev::EditProject&)>& edit) {
        return meter.run(
            [&] {
                qev::EditProject project = session.project();
                edit(project);
                session.setProject(std::move(project));
            },
            [] { return true; });
    };
    const double engineStall = change([](qev::EditProject& p) { p.engine = qev::EditProject::Engine::apple; });
    const double languageStall = change([](qev::EditProject& p) { p.language = "en-US"; });
    const double cutStall =
        meter.run([&] { session.toggleCut(10, 12, qev::Cut::Reason::manual); }, [] { return true; });
    // A cut and its undo, each with the second after it: the autosave 0.4 s later falls in it.
    const double cutMs =
        meter.run([&] { session.toggleCut(40, 42, qev::Cut::Reason::manual); }, [] { return true; }, 1000);
    const double cutAtOnce = meter.atOnce();
    const double cutLater = meter.later();
    const double undoMs = meter.run([&] { session.undo(); }, [] { return true; }, 1000);
    const double undoAtOnce = meter.atOnce();
    const double undoLater = meter.later();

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
