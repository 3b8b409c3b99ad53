// What the editor window's benchmarks share: a long talk as a project, a recordings folder that
// holds it, and the meter of the window's thread's longest stall.
#pragma once

#include "editor/core/EditProject.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace qev::bench {

// A talk of `count` words at speaking pace, a longer silence every 17 words, a cut now and then
// and some keywords.
inline EditProject talk(int count) {
    static const char* vocabulary[] = {"сегодня", "мы",     "поговорим", "о",        "том",        "как",
                                       "устроен", "монтаж", "видео",     "и",        "почему",     "это",
                                       "важно",   "для",    "каждого",   "кто",      "записывает", "лекции",
                                       "дома",    "ну",     "вот",       "например", "камера",     "экран"};
    EditProject project;
    double t = 0.4;
    for (int i = 0; i < count; ++i) {
        const char* text = vocabulary[(i * 7 + i / 13) % std::size(vocabulary)];
        const double length = 0.18 + 0.03 * double(std::strlen(text));
        project.words.emplace_back(text, t, t + length, 0.9);
        t += length + ((i % 17 == 16) ? 1.1 : 0.08);
        if (i % 97 == 50) project.cuts.emplace_back(t - 0.5, t, Cut::Reason::manual);
        if (i % 41 == 3) project.emphasized.insert(project.words.back().id);
    }
    project.duration = t + 2;
    return project;
}

// A fresh recordings folder `root` with one recording: a stand-in "program.mov" and `project`
// stored beside it (its source, "program.mov" by default). Returns the recording's folder; empty
// when the project was not stored.
inline std::filesystem::path storeRecording(const std::filesystem::path& root, const EditProject& project) {
    std::filesystem::remove_all(root);
    const auto folder = root / "2026-12-12_10-00-00";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "program.mov") << "x";
    if (!project.save(folder)) return {};
    return folder;
}

// The longest gap between two turns of the window's thread's event loop (a 2 ms timer's longest
// gap) from start() through stop(): the change itself, the wait for it, and what follows it on
// the event loop (layouts, timers, the autosave).
class StallMeter {
public:
    StallMeter() {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }

    // Starts measuring and makes the change; its own time is the first gap.
    void start(const std::function<void()>& act) {
        worst_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
        act();
        tick();
        atOnce_ = worst_;
        settling_ = false;
    }
    // Turns the event loop until `done` holds.
    void waitFor(const std::function<bool()>& done) {
        while (!done()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Turns the event loop until `ms` have passed since the first settle() after start().
    void settle(int ms) {
        if (!settling_) settle_.start();
        settling_ = true;
        while (settle_.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Stops measuring; the longest stall.
    double stop() {
        timer_.stop();
        return worst_;
    }

    // start(act), waitFor(done), settle(settleMs) and stop().
    double run(const std::function<void()>& act, const std::function<bool()>& done, int settleMs) {
        start(act);
        waitFor(done);
        settle(settleMs);
        return stop();
    }

    // The longest stall so far, and of the change itself.
    double worst() const { return worst_; }
    double atOnce() const { return atOnce_; }

private:
    void tick() {
        const double now = double(clock_.nsecsElapsed()) / 1e6;
        worst_ = std::max(worst_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    QElapsedTimer settle_;
    bool settling_ = false;
    double last_ = 0;
    double worst_ = 0;
    double atOnce_ = 0;
};

}  // namespace qev::bench
