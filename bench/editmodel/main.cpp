// The editor's model on a two-hour recording: 20,000 transcribed words and 2,000 cuts.
//
// Times the operations the editor runs while the user works: the kept ranges, 10,000 time
// mappings each way, caption grouping, aligning an edited caption text, and loading and saving
// project.json. Each figure is the median of several runs. Ends with
// "editmodel: words=... keptranges_ms=... map_10k_ms=... group_ms=... align_ms=... align_removed300_ms=...
// align_removed300_moved=... align_alternate_ms=... align_replaced_ms=... load_ms=... save_ms=... edit_goal=...";
// The align figures are the calling thread's processor time (the window's thread runs them);
// edit_goal says whether every caption text edit (one word, 200 pasted and 100 removed, 300
// removed, every other word rewritten, the whole text replaced, and the large edits pasted back
// over the whole text: paragraphs removed or pasted, scattered removals and corrections) took
// under 100 ms of it. The cores figure is what this process may run on (run it under
// `taskset -c 0` for one core).
#include "editor/core/CaptionGroup.h"
#include "editor/core/EditProject.h"
#include "editor/core/WordEdits.h"
#include "platform/CpuTime.h"
#include "../ThreadProfile.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <random>
#include <thread>

using namespace qev;
using Clock = std::chrono::steady_clock;

namespace {

double medianMs(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The same in processor time of the calling thread: what an edit costs the window's thread,
// whatever else the machine runs.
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

EditProject twoHourProject() {
    std::mt19937 random(2026);
    const char* vocabulary[] = {"и",        "в",       "не",        "на",        "я",        "что",     "это",
                                "мы",       "как",     "ну",        "вот",       "значит",   "давайте", "посмотрим",
                                "сегодня",  "проект",  "запись",    "камера",    "микрофон", "экран",   "монтаж",
                                "субтитры", "версию",  "выпустили", "наконец",   "ВАЖНО",    "2",       "тысячи",
                                "людей",    "смотрят", "говорим",   "интересно", "функция",  "кнопка",  "окно"};
    const char* endings[] = {"", "", "", "", "", "", ",", ".", "?", "!"};
    EditProject p;
    p.sourceFile = "program.mov";
    p.duration = 7200;
    p.captionsEnabled = true;
    double t = 0.5;
    std::uniform_real_distribution<double> length(0.15, 0.45), gap(0.0, 0.08), confidence(0.4, 1.0);
    for (int i = 0; i < 20000; ++i) {
        double start = t + gap(random);
        // Every 40th word follows a longer silence.
        if (i % 40 == 39) start += 0.9;
        double end = start + length(random);
        std::string text = std::string(vocabulary[random() % std::size(vocabulary)]) + endings[random() % 10];
        p.words.push_back(Word(text, start, end, confidence(random)));
        t = end;
    }
    p.duration = t + 2;
    // 2,000 cuts of the three kinds, unordered, some overlapping or touching.
    std::uniform_int_distribution<int> wordIndex(1, 19998);
    for (int c = 0; c < 2000; ++c) {
        int i = wordIndex(random);
        auto reason = Cut::Reason(c % 3);
        double start = p.words[i - 1].end, end = p.words[i + (c % 5 == 0 ? 1 : 0)].end;
        p.cuts.push_back(Cut(start, end, reason));
    }
    for (int i = 0; i < 20000; i += 97) p.emphasized.insert(p.words[i].id);
    for (int i = 0; i < 20000; i += 131) p.captionBreaks.insert(p.words[i].id);
    for (int i = 0; i < 20000; i += 173) p.captionJoins.insert(p.words[i].id);
    for (int i = 0; i < 20000; i += 211) p.captionLineBreaks.insert(p.words[i].id);
    for (int k = 0; k < 20; ++k)
        p.titles.push_back(TitleClip("Глава " + std::to_string(k + 1), k * 300.0, k * 300.0 + 4));
    p.transcribedAt = std::chrono::system_clock::now();
    return p;
}

}  // namespace

int main() {
    const unsigned cores = unsigned(bench::usableProcessors());
    EditProject project = twoHourProject();
    const auto kept = project.keptRanges();
    double editedLength = 0;
    for (const auto& r : kept) editedLength += r.length();
    std::printf("transcript: %zu words, %zu cuts, %.0f s source, %zu kept ranges, %.0f s edited; %u cores\n",
                project.words.size(), project.cuts.size(), project.duration, kept.size(), editedLength, cores);

    double sink = 0;
    const double keptMs = medianMs(21, [&] { sink += double(project.keptRanges().size()); });

    // 10,000 mappings each way over the timeline taken once, as a caller mapping many times (the
    // renderer, the timeline strip) does; and the project's own form, which takes the kept
    // ranges afresh on every call.
    const double map10kMs = medianMs(7, [&] {
        const EditTimeline timeline(project);
        for (int i = 0; i < 10000; ++i) {
            double edited = editedLength * i / 10000.0;
            double source = timeline.sourceTime(edited);
            sink += timeline.editedTime(source).value_or(-1);
        }
    });
    const double mapMemberMs = medianMs(3, [&] {
        for (int i = 0; i < 10000; ++i) sink += project.sourceTime(editedLength * i / 10000.0);
    });

    std::size_t screens = 0;
    const double groupMs = medianMs(11, [&] {
        auto groups = CaptionGroup::build(project.words, project.cuts, project.captions.grouping, project.emphasized,
                                          project.captionBreaks, project.captionJoins);
        screens = groups.size();
    });
    auto groups = CaptionGroup::build(project.words, project.cuts, project.captions.grouping, project.emphasized,
                                      project.captionBreaks, project.captionJoins);
    const double keywordMs = medianMs(5, [&] {
        for (const auto& g : groups) sink += double(g.keywordIndex().value_or(0));
    });

    // The caption text as the text editor hands it back: one word corrected in the middle.
    std::vector<Word> shown;
    for (const auto& g : groups) shown.insert(shown.end(), g.words.begin(), g.words.end());
    std::vector<std::string> tokens;
    for (const auto& w : shown) tokens.push_back(w.text);
    tokens[tokens.size() / 2] = "исправлено";
    const double alignMs = medianCpuMs(7, [&] { sink += double(WordEdits::align(shown, tokens).size()); });
    // A larger edit: 200 words pasted in the middle and 100 removed near the end.
    std::vector<std::string> pasted = tokens;
    pasted.insert(pasted.begin() + long(pasted.size() / 2), 200, "вставка");
    pasted.erase(pasted.end() - 2000, pasted.end() - 1900);
    const double alignLargeMs = medianCpuMs(5, [&] { sink += double(WordEdits::align(shown, pasted).size()); });
    // Pasting back an edited text of all 20,000 words: a word corrected near each end and 300
    // words removed from the middle. Every other word should keep its identifier and times; `moved` counts those that
    // do not (the walk pairs a text with the first equal word it reaches, so a removed word equal
    // to the one after the removed stretch can take that one's place).
    const std::vector<Word>& all = project.words;
    std::vector<std::string> trimmed;
    for (const auto& w : all) trimmed.push_back(w.text);
    trimmed[3] = "исправлено";
    trimmed[trimmed.size() - 4] = "поправка";
    const std::size_t removedAt = trimmed.size() / 2;
    trimmed.erase(trimmed.begin() + long(removedAt), trimmed.begin() + long(removedAt + 300));
    const double alignRemovedMs = medianCpuMs(7, [&] { sink += double(WordEdits::align(all, trimmed).size()); });
    std::size_t moved = 0;
    {
        const auto aligned = WordEdits::align(all, trimmed);
        for (std::size_t j = 0; j < aligned.size(); ++j) {
            const std::size_t i = j < removedAt ? j : j + 300;
            if (i == 3 || i == all.size() - 4) continue;
            const bool same =
                aligned[j].id == all[i].id && aligned[j].start == all[i].start && aligned[j].end == all[i].end;
            moved += same ? 0 : 1;
        }
    }

    // Edits that rewrite most of the text: every other word, and the whole text replaced.
    std::vector<std::string> alternate, replaced;
    for (std::size_t i = 0; i < all.size(); ++i) {
        alternate.push_back(i % 2 == 0 ? "другое" + std::to_string(i) : all[i].text);
        replaced.push_back("замена" + std::to_string(i));
    }
    const double alignAlternateMs = medianCpuMs(3, [&] { sink += double(WordEdits::align(all, alternate).size()); });
    const double alignReplacedMs = medianCpuMs(3, [&] { sink += double(WordEdits::align(all, replaced).size()); });

    // The edits a user pastes back over the whole text, each past the bound of one exact walk:
    // every word whose text stays in place should keep its identifier and times (`lost` counts
    // those that do not; next to an equal word, which one was removed is in doubt and either
    // counts as kept).
    struct Edited {
        std::vector<std::string> texts;
        std::vector<std::optional<std::size_t>> from;
        void retype(std::size_t at, std::string text) {
            texts[at] = std::move(text);
            from[at].reset();
        }
        void erase(std::size_t at, std::size_t count) {
            texts.erase(texts.begin() + long(at), texts.begin() + long(at + count));
            from.erase(from.begin() + long(at), from.begin() + long(at + count));
        }
        void insert(std::size_t at, const std::vector<std::string>& pasted) {
            texts.insert(texts.begin() + long(at), pasted.begin(), pasted.end());
            from.insert(from.begin() + long(at), pasted.size(), std::nullopt);
        }
    };
    const struct {
        const char* key;
        const char* name;
        std::function<void(Edited&)> edit;
    } edits[] = {
        {"paragraphs3", "typos at both ends and three 200-word paragraphs removed",
         [](Edited& e) {
             e.retype(3, "опечатка");
             e.retype(19996, "очепятка");
             e.erase(15000, 200);
             e.erase(9000, 200);
             e.erase(4000, 200);
         }},
        {"paragraph500", "one 500-word paragraph removed", [](Edited& e) { e.erase(1000, 500); }},
        {"pasted450", "450 words pasted",
         [](Edited& e) {
             std::vector<std::string> copied(e.texts.begin() + 12000, e.texts.begin() + 12450);
             e.insert(1000, copied);
         }},
        {"scattered500", "500 scattered single words deleted",
         [](Edited& e) {
             for (std::size_t k = 500; k-- > 0;) e.erase(17 + 40 * k, 1);
         }},
        {"corrections210", "210 corrections and one word split",
         [](Edited& e) {
             for (std::size_t k = 0; k < 210; ++k) e.retype(50 + 95 * k, "исправлено" + std::to_string(k));
             e.retype(10001, "полу");
             e.insert(10002, {"слово"});
         }},
        {"typos200", "a typo every 100 words and 100 words deleted",
         [](Edited& e) {
             e.erase(7000, 100);
             for (std::size_t at = 40; at < e.texts.size(); at += 100) e.retype(at, "опечатка");
         }},
    };
    std::string editFigures;
    double slowestLarge = 0;
    for (const auto& e : edits) {
        Edited edited;
        for (std::size_t i = 0; i < all.size(); ++i) {
            edited.texts.push_back(all[i].text);
            edited.from.push_back(i);
        }
        e.edit(edited);
        const double ms = medianCpuMs(5, [&] { sink += double(WordEdits::align(all, edited.texts).size()); });
        const auto aligned = WordEdits::align(all, edited.texts);
        std::size_t lost = 0;
        for (std::size_t j = 0; j < aligned.size(); ++j) {
            if (!edited.from[j]) continue;
            const Word& before = all[*edited.from[j]];
            const bool same = aligned[j].id == before.id && aligned[j].start == before.start;
            // Another word of the same text next to it: which of the two stayed is in doubt.
            const bool doubt = aligned[j].text == before.text &&
                               ((*edited.from[j] > 0 && all[*edited.from[j] - 1].id == aligned[j].id) ||
                                (*edited.from[j] + 1 < all.size() && all[*edited.from[j] + 1].id == aligned[j].id));
            lost += same || doubt ? 0 : 1;
        }
        std::printf("align: %.3f ms, %zu steps, %zu unchanged words lost: %s\n", ms, WordEdits::lastAlignSteps(), lost,
                    e.name);
        char figure[160];
        std::snprintf(figure, sizeof figure, " align_%s_ms=%.3f align_%s_lost=%zu", e.key, ms, e.key, lost);
        editFigures += figure;
        slowestLarge = std::max(slowestLarge, ms);
    }

    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    const double saveMs = medianMs(11, [&] { sink += project.save(folder) ? 1 : 0; });
    const double encodeMs = medianMs(11, [&] { sink += double(project.encodedText()->size()); });
    const auto bytes = std::filesystem::file_size(folder / "project.json");
    const double loadMs = medianMs(11, [&] {
        auto loaded = EditProject::load(folder);
        sink += loaded ? double(loaded->words.size()) : 0;
    });
    std::optional<EditProject> check = EditProject::load(folder);
    if (!check || check->words != project.words || check->cuts != project.cuts) {
        std::fprintf(stderr, "editmodel: the saved project did not load back equal\n");
        return 1;
    }

    std::printf("kept ranges: %.3f ms\n", keptMs);
    std::printf(
        "10k mappings each way: %.3f ms over the timeline taken once, %.1f ms through the member (ranges each call)\n",
        map10kMs, mapMemberMs);
    std::printf("caption grouping: %.3f ms for %zu screens; keywords of all screens %.3f ms\n", groupMs, screens,
                keywordMs);
    std::printf("align: %.3f ms one word corrected; %.3f ms with 200 words pasted and 100 removed\n", alignMs,
                alignLargeMs);
    std::printf(
        "align: %.3f ms with words corrected near both ends and 300 removed between; %zu of %zu unchanged "
        "words lost their identifier or times\n",
        alignRemovedMs, moved, trimmed.size() - 2);
    std::printf("align: %.3f ms with every other word rewritten; %.3f ms with the whole text replaced\n",
                alignAlternateMs, alignReplacedMs);
    std::printf(
        "project.json: %.1f KB, save %.3f ms (of which the text %.3f ms; the rest is writing and the flush "
        "to disk), load %.3f ms\n",
        double(bytes) / 1024.0, saveMs, encodeMs, loadMs);
    std::printf("(checksum %.1f)\n", sink);
    // Every caption text edit runs on the window's thread: each must stay under 100 ms.
    const double slowestEdit =
        std::max({alignMs, alignLargeMs, alignRemovedMs, alignAlternateMs, alignReplacedMs, slowestLarge});
    std::printf(
        "editmodel: words=%zu cores=%u keptranges_ms=%.3f map_10k_ms=%.3f group_ms=%.3f align_ms=%.3f "
        "align_removed300_ms=%.3f align_removed300_moved=%zu align_alternate_ms=%.3f align_replaced_ms=%.3f%s "
        "load_ms=%.3f save_ms=%.3f edit_goal=%s\n",
        project.words.size(), cores, keptMs, map10kMs, groupMs, alignMs, alignRemovedMs, moved, alignAlternateMs,
        alignReplacedMs, editFigures.c_str(), loadMs, saveMs, slowestEdit < 100 ? "met" : "missed");
    return 0;
}
