// A caption text edit of a two-hour transcript (20,000 words) through the editor window: the
// edited text handed to the session, the words aligned, and every pane brought up to date, on
// Qt's offscreen platform. Times the window's thread from the edit until its event queue is
// empty, in that thread's processor time and in wall time (median of a few runs, each undone
// after). Ends with "captionedit: cores=... <edit>_ms=... worst_ms=... goal=met|missed", the goal
// being every edit under 100 ms of the window's thread.
#include "../ThreadProfile.h"
#include "editor/core/EditSession.h"
#include "editor/ui/EditorView.h"
#include "platform/CpuTime.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace qev;

namespace {

EditProject twoHourProject() {
    std::mt19937 random(56);
    std::vector<double> weights;
    for (int rank = 1; rank <= 3000; ++rank) weights.push_back(1.0 / rank);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    EditProject project;
    double t = 0.4;
    for (int i = 0; i < 20000; ++i) {
        project.words.emplace_back("слово" + std::to_string(pick(random)), t, t + 0.3, 0.9);
        t += 0.36 + (i % 17 == 16 ? 0.9 : 0);
    }
    project.duration = t + 2;
    project.captionsEnabled = true;
    return project;
}

// The caption text as words and line ends, and back.
std::vector<std::string> tokensOf(const std::string& text) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
            if (c == '\n') tokens.push_back("\n");
        } else {
            token += c;
        }
    }
    if (!token.empty()) tokens.push_back(token);
    return tokens;
}

std::string textOf(const std::vector<std::string>& tokens) {
    std::string text;
    for (const auto& t : tokens) {
        if (t == "\n") {
            text += '\n';
        } else {
            if (!text.empty() && text.back() != '\n') text += ' ';
            text += t;
        }
    }
    return text;
}

// The index of the n-th word among the tokens.
std::size_t wordAt(const std::vector<std::string>& tokens, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == "\n") continue;
        if (seen++ == n) return i;
    }
    return tokens.size();
}

void eraseWords(std::vector<std::string>& tokens, std::size_t first, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = wordAt(tokens, first);
        if (at < tokens.size()) tokens.erase(tokens.begin() + long(at));
    }
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::sendPostedEvents();
        QApplication::processEvents(QEventLoop::AllEvents);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    EditorWindow window;
    window.resize(1200, 780);
    window.show();
    EditSession& session = window.session();
    session.setProject(twoHourProject());
    settle();
    const std::vector<std::string> shown = tokensOf(session.captionText());

    const struct {
        const char* key;
        std::function<void(std::vector<std::string>&)> edit;
    } edits[] = {
        {"oneword", [](std::vector<std::string>& t) { t[wordAt(t, 10000)] = "исправлено"; }},
        {"paragraphs3",
         [](std::vector<std::string>& t) {
             t[wordAt(t, 3)] = "опечатка";
             t[wordAt(t, 19996)] = "очепятка";
             eraseWords(t, 15000, 200);
             eraseWords(t, 9000, 200);
             eraseWords(t, 4000, 200);
         }},
        {"paragraph500", [](std::vector<std::string>& t) { eraseWords(t, 1000, 500); }},
        {"scattered500",
         [](std::vector<std::string>& t) {
             for (std::size_t k = 500; k-- > 0;) eraseWords(t, 17 + 40 * k, 1);
         }},
        {"typos200",
         [](std::vector<std::string>& t) {
             eraseWords(t, 7000, 100);
             for (std::size_t n = 40; n < 19800; n += 100) t[wordAt(t, n)] = "опечатка";
         }},
    };
    std::string figures;
    double worst = 0;
    for (const auto& e : edits) {
        std::vector<std::string> tokens = shown;
        e.edit(tokens);
        const std::string text = textOf(tokens);
        std::vector<double> cpu, wall;
        for (int run = 0; run < 3; ++run) {
            const double c0 = threadCpuSeconds();
            const auto w0 = std::chrono::steady_clock::now();
            session.applyCaptionText(text);
            settle();
            cpu.push_back((threadCpuSeconds() - c0) * 1000);
            wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
            session.undo();
            settle();
        }
        std::sort(cpu.begin(), cpu.end());
        std::sort(wall.begin(), wall.end());
        std::printf("%s: window thread %.1f ms, wall %.1f ms\n", e.key, cpu[1], wall[1]);
        char figure[64];
        std::snprintf(figure, sizeof figure, " %s_ms=%.1f", e.key, cpu[1]);
        figures += figure;
        worst = std::max(worst, cpu[1]);
    }
    std::printf("captionedit: cores=%d%s worst_ms=%.1f goal=%s\n", bench::usableProcessors(), figures.c_str(), worst,
                worst < 100 ? "met" : "missed");
    return 0;
}
