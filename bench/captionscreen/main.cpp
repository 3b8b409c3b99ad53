// One caption screen at the drawing limits, drawn at 1920x1080: the most words a screen may
// hold, and as many words of the most characters, under every preset and under a style with
// each value at the end of its range that costs most (outline, shadow, letter and line
// spacing). Each figure is the median of a few draws in the calling thread's processor time (the
// preview draws on one thread); karaoke draws the screen once per highlighted word, so the
// worst screen must draw within one frame period (33 ms at 30 fps). Ends with
// "captionscreen: cores=... words_ms=... longwords_ms=... worst_ms=... worst=... goal=met|missed".
#include "../ThreadProfile.h"
#include "editor/media/TextDrawing.h"
#include "platform/CpuTime.h"

#include <QGuiApplication>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace qev;

namespace {

CaptionGroup screenOf(std::size_t count, std::size_t letters) {
    std::vector<Word> words;
    double t = 1;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        const std::string alphabet = "слововеликоешш";
        while (text.size() < 2 * letters) text += alphabet;
        text.resize(2 * letters);  // two bytes a Cyrillic letter
        if (letters < 12) text = "слово" + std::to_string(i);
        words.emplace_back(text, t, t + 0.4, 1.0);
        t += 0.5;
    }
    return CaptionGroup(std::move(words), std::make_shared<const WordIDSet>());
}

double medianCpuMs(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double t0 = threadCpuSeconds();
        work();
        times.push_back((threadCpuSeconds() - t0) * 1000);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int cores = bench::usableProcessors();
    const QSizeF frame(1920, 1080);

    std::vector<std::pair<std::string, CaptionStyle>> styles;
    for (const auto& preset : CaptionStyle::presets()) styles.emplace_back(preset.id, preset.style);
    CaptionStyle heavy = *CaptionStyle::preset("classic");
    heavy.strokeWidth = TextImages::kMaxStroke;
    heavy.shadow = TextImages::kMaxShadow;
    heavy.letterSpacing = TextImages::kMaxLetterSpacing;
    heavy.lineSpacing = TextImages::kMaxLineSpacing;
    heavy.boxOpacity = 1;
    heavy.keywordScale = TextImages::kMaxKeywordScale;
    heavy.fontSize = 140;  // the largest the style's control offers
    heavy.emphasis = CaptionStyle::Emphasis::karaoke;
    styles.emplace_back("heaviest", heavy);

    struct Screen {
        const char* key;
        const char* name;
        CaptionGroup group;
    };
    const Screen screens[] = {
        {"words", "the most words", screenOf(TextImages::kMaxCaptionWords, 6)},
        {"longwords", "the most words of the most characters",
         screenOf(TextImages::kMaxCaptionWords, std::size_t(TextImages::kMaxWordCharacters))},
    };
    double worst = 0;
    std::string worstName;
    std::string figures;
    for (const auto& screen : screens) {
        double screenWorst = 0;
        for (const auto& [id, style] : styles) {
            TextImages images(frame);
            std::size_t highlight = 0;
            const double ms = medianCpuMs(3, [&] {
                // Each draw with another word highlighted, as karaoke draws it.
                const QImage image =
                    images.rasterizeCaption(screen.group, style, highlight++ % screen.group.words.size(), false, {});
                if (image.isNull()) std::printf("  (%s under %s draws nothing)\n", screen.key, id.c_str());
            });
            std::printf("%s (%zu words), %s: %.1f ms\n", screen.name, screen.group.words.size(), id.c_str(), ms);
            screenWorst = std::max(screenWorst, ms);
            if (ms > worst) {
                worst = ms;
                worstName = std::string(screen.key) + "/" + id;
            }
        }
        char figure[96];
        std::snprintf(figure, sizeof figure, " %s_ms=%.1f", screen.key, screenWorst);
        figures += figure;
    }
    std::printf("captionscreen: cores=%d%s worst_ms=%.1f worst=%s goal=%s\n", cores, figures.c_str(), worst,
                worstName.c_str(), worst < 33 ? "met" : "missed");
    return 0;
}
