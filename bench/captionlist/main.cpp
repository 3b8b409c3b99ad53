// The editor window's "Субтитры · список" tab on a long transcript: the whole view takes a project
// of many words, then the tab is chosen. The figures are the longest time the window's thread went
// without handling its events from the choice through the second after it (a 2 ms timer's longest
// gap), the slowest scroll by a page through the list, and the process's resident memory once the
// list shows; then, with the list in view, a cut and its undo (goal under 200 ms each at 620,000
// words). Runs on Qt's offscreen platform; the word count is the first argument (default 20,000).
#include "../EditorBench.h"
#include "../ThreadProfile.h"
#include "editor/core/EditSession.h"
#include "editor/ui/CaptionLinesPane.h"
#include "editor/ui/EditToolsPanel.h"
#include "editor/ui/EditorView.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

// The process's resident memory in MB.
double residentMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    QApplication app(argc, argv);
    const auto root = std::filesystem::temp_directory_path() / "qev-bench-captionlist";
    {
        qev::EditProject stored = qev::bench::talk(count);
        stored.captionsEnabled = true;
        if (qev::bench::storeRecording(root, stored).empty()) return 1;
    }

    qev::EditSession session(root, std::make_shared<qev::QtEditScheduler>());
    qev::EditorView view(session);
    view.setToolsPanel(new qev::EditToolsPanel(session));
    view.resize(1200, 780);
    view.show();
    QApplication::processEvents();
    session.open(session.recordings().at(0));
    while (session.isLoadingProject()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    qev::bench::StallMeter meter;
    const auto now = [] { return true; };
    meter.run([] {}, now, 1000);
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
        now, 1000);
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

    // With the list in view, scrolled to the middle: a cut of words there and its undo, each
    // followed for a second (goal under 200 ms at 620,000 words).
    pane->showRow(pane->screenCount() / 2);
    auto change = [&](const std::function<void()>& act) {
        const std::uint64_t before = session.textVersion();
        return meter.run(
            act, [&] { return session.textVersion() != before; }, 1000);
    };
    const int middle = int(session.project().words.size() / 2);
    const double cutStall = change([&] {
        session.setSelection(qev::WordRange{middle, middle + 5});
        session.deleteSelection();
    });
    const std::size_t cutScreens = session.screensMade();
    const double undoStall = change([&] { session.undo(); });
    const std::size_t undoScreens = session.screensMade();

    const unsigned cores = unsigned(qev::bench::usableProcessors());
    std::printf("project: %zu words, %zu caption screens; %u cores\n", session.project().words.size(),
                pane->screenCount(), cores);
    std::printf("tab chosen to shown: %.1f ms; longest stall of the window's thread in the second after: %.1f ms\n",
                shownMs, openStall);
    std::printf("rows made: %zu; slowest page scroll: %.1f ms\n", pane->madeRows().size(), scrollWorst);
    std::printf("resident memory: %.0f MB before the tab, %.0f MB with it shown\n", before, after);
    std::printf("a cut in view: %.1f ms (%zu screens made), its undo: %.1f ms (%zu screens made)\n", cutStall,
                cutScreens, undoStall, undoScreens);
    std::printf(
        "captionlist: words=%zu open_ms=%.1f shown_ms=%.1f scroll_ms=%.1f rows=%zu rss_mb=%.0f "
        "rss_growth_mb=%.0f cut_ms=%.1f undo_ms=%.1f cores=%u\n",
        session.project().words.size(), std::max(openStall, shownMs), shownMs, scrollWorst, pane->madeRows().size(),
        after, after - before, cutStall, undoStall, cores);
    std::filesystem::remove_all(root);
    return 0;
}
