// The editor window's "Субтитры · список" tab on a long transcript: the whole view takes a project
// of many words, then the tab is chosen. The figures are the longest time the window's thread went
// without handling its events from the choice through the second after it (a 2 ms timer's longest
// gap), the slowest scroll by a page through the list, and the process's resident memory once the
// list shows. Runs on Qt's offscreen platform; the word count is the first argument (default
// 20,000).
#include "editor/core/EditSession.h"
#include "editor/ui/CaptionLinesPane.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorView.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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

// The process's resident memory in MB.
double residentMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// The longest gap between two turns of the window's thread's event loop from `act` through the
// next `settleMs`.
class StallMeter {
public:
    StallMeter() {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    double run(const std::function<void()>& act, int settleMs) {
        worst_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
        act();
        tick();
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < settleMs) QApplication::processEvents(QEventLoop::AllEvents, 5);
        timer_.stop();
        return worst_;
    }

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
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    QApplication app(argc, argv);
    const auto root = std::filesystem::temp_directory_path() / "qev-bench-captionlist";
    std::filesystem::remove_all(root);
    const auto folder = root / "2026-12-12_10-00-00";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "program.mov") << "x";
    {
        const qev::EditProject stored = talk(count);
        if (!stored.save(folder)) return 1;
    }

    qev::EditSession session(root, std::make_shared<qev::QtEditScheduler>());
    qev::EditorView view(session);
    view.setToolsPanel(new qev::EditToolsPanel(session));
    view.resize(1200, 780);
    view.show();
    QApplication::processEvents();
    session.open(session.recordings().at(0));
    while (session.isLoadingProject()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    StallMeter meter;
    meter.run([] {}, 1000);
    const double before = residentMb();

    // The tab is chosen the way its button does it.
    QElapsedTimer wall;
    wall.start();
    double shownMs = 0;
    const double openStall = meter.run(
        [&] {
            view.tabs()->setTab(3);
            QApplication::processEvents();
            shownMs = double(wall.nsecsElapsed()) / 1e6;
        },
        1000);
    auto* pane = view.tabs()->findChild<qev::CaptionLinesPane*>();
    if (!pane || !pane->isVisible()) {
        std::fprintf(stderr, "the caption list did not show\n");
        return 1;
    }
    const double after = residentMb();

    // A page down at a time through the list, and back to the top.
    QScrollBar* bar = pane->scrollArea()->verticalScrollBar();
    double scrollWorst = 0;
    for (int i = 0; i <= 40; ++i) {
        const int target = i == 40 ? 0 : int(double(bar->maximum()) * i / 39.0);
        QElapsedTimer one;
        one.start();
        bar->setValue(target);
        QApplication::processEvents();
        scrollWorst = std::max(scrollWorst, double(one.nsecsElapsed()) / 1e6);
    }

    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("project: %zu words, %zu caption screens; %u cores\n", session.project().words.size(),
                pane->screenCount(), cores);
    std::printf("tab chosen to shown: %.1f ms; longest stall of the window's thread in the second after: %.1f ms\n",
                shownMs, openStall);
    std::printf("rows made: %zu; slowest page scroll: %.1f ms\n", pane->madeRows().size(), scrollWorst);
    std::printf("resident memory: %.0f MB before the tab, %.0f MB with it shown\n", before, after);
    std::printf(
        "captionlist: words=%zu open_ms=%.1f shown_ms=%.1f scroll_ms=%.1f rows=%zu rss_mb=%.0f "
        "rss_growth_mb=%.0f cores=%u\n",
        session.project().words.size(), std::max(openStall, shownMs), shownMs, scrollWorst, pane->madeRows().size(),
        after, after - before, cores);
    std::filesystem::remove_all(root);
    return 0;
}
