// The transcript pane on a two-hour transcript: laying out 20,000 words, painting the part in
// view, and changing the selection the way a drag does. Runs on Qt's offscreen platform.
#include "../EditorBench.h"
#include "editor/core/EditSession.h"
#include "editor/ui/TranscriptPane.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const auto root = std::filesystem::temp_directory_path() / "qev-bench-transcriptpane";
    qev::EditSession session(root);
    qev::TranscriptPane pane(session);
    pane.resize(900, 600);
    pane.show();
    QApplication::processEvents();
    qev::TranscriptFlow* flow = pane.flow();
    // 20,000 words: what a two-hour talk looks like.
    const qev::EditProject project = qev::bench::talk(20000);

    // Layout: the whole transcript arriving (every word measured and placed), then the same
    // transcript laid out again for another width (measurements kept, rows broken anew).
    // The window's thread is held for the part in view; the rest follows in slices from the
    // event loop, each timed as one turn of the loop.
    auto start = Clock::now();
    session.setProject(project);
    const double layoutMs = msSince(start);
    const auto sliced = [&] {
        double longest = 0;
        while (!flow->layoutDone()) {
            const auto turn = Clock::now();
            QApplication::processEvents();
            longest = std::max(longest, msSince(turn));
        }
        return longest;
    };
    start = Clock::now();
    const double sliceMs = sliced();
    const double restMs = msSince(start);
    std::vector<double> relayouts, wholeRelayouts;
    for (int i = 0; i < 20; ++i) {
        start = Clock::now();
        flow->setLayoutWidth(i % 2 ? 900 : 880);
        relayouts.push_back(msSince(start));
        sliced();
        wholeRelayouts.push_back(msSince(start));
    }
    flow->setLayoutWidth(900);
    sliced();

    // One paint of the visible part, at several places of the transcript.
    QImage target(900, 600, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> paints;
    for (int i = 0; i < 60; ++i) {
        const int y = int(double(flow->height() - 600) * double(i % 12) / 11.0);
        start = Clock::now();
        QPainter painter(&target);
        flow->render(&painter, QPoint(0, -y), QRegion(0, y, 900, 600));
        painter.end();
        paints.push_back(msSince(start));
    }

    // A drag step: the selection grows by a word, the looks are worked out again and the part in
    // view is painted.
    std::vector<double> selects;
    for (int i = 0; i < 60; ++i) {
        start = Clock::now();
        session.setSelection(qev::WordRange{10000, 10000 + i});
        const int y = int(flow->wordRect(10000)->top()) - 200;
        QPainter painter(&target);
        flow->render(&painter, QPoint(0, -y), QRegion(0, y, 900, 600));
        painter.end();
        selects.push_back(msSince(start));
    }

    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("transcript: %zu words, %zu tokens, %zu cuts, flow %d px high; %u cores\n", project.words.size(),
                flow->tokens().size(), project.cuts.size(), flow->height(), cores);
    std::printf("first layout with measuring: %.2f ms on arrival, the rest %.2f ms in slices of at most %.2f ms\n",
                layoutMs, restMs, sliceMs);
    std::printf("relayout for a new width: median %.2f ms on the change, %.2f ms in all\n", median(relayouts),
                median(wholeRelayouts));
    std::printf("paint of the visible part: median %.2f ms, worst %.2f ms\n", median(paints),
                *std::max_element(paints.begin(), paints.end()));
    std::printf("selection step with paint: median %.2f ms, worst %.2f ms\n", median(selects),
                *std::max_element(selects.begin(), selects.end()));
    std::printf(
        "transcriptpane: words=%zu layout_ms=%.2f slice_ms=%.2f whole_layout_ms=%.2f relayout_ms=%.2f "
        "paint_ms=%.2f select_ms=%.2f cores=%u\n",
        project.words.size(), layoutMs, sliceMs, layoutMs + restMs, median(relayouts), median(paints), median(selects),
        cores);
    return 0;
}
