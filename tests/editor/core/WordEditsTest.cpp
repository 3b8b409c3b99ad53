// Carrying timing and identity from old words to edited text, rewriting and joining caption
// screens, and fusing cuts.
#include "editor/core/WordEdits.h"
#include "editor/core/WordText.h"
#include "EditTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <random>
#include <variant>

using namespace qev;
using qev::test::makeWords;
using qev::test::spokenTexts;
using qev::test::spokenTranscript;
using qev::test::W;

namespace {

// What a token should become: the old word at an index, or a new word with these times.
struct Old {
    std::size_t index;
};
struct New {
    double start, end;
};
using Expect = std::variant<Old, New>;

// The best alignment over the full table, as a reference for inputs small enough to afford it:
// the longest common subsequence of the keys, and the fewest runs of dropped old words and new
// texts any alignment of that length leaves.
struct Best {
    std::size_t kept = 0;
    std::size_t runs = 0;
};
Best referenceBest(const std::vector<Word>& old, const std::vector<std::string>& texts) {
    const std::size_t n = old.size(), m = texts.size();
    std::vector<QString> a, b;
    for (const auto& w : old) a.push_back(word_text::matchKey(w.text));
    for (const auto& t : texts) b.push_back(word_text::matchKey(t));
    // (kept, -runs) from (i, j) on, after a pair or at the start [0], or inside a run [1]; two
    // rows at a time.
    using Value = std::pair<long, long>;
    std::vector<std::array<Value, 2>> below(m + 1), row(m + 1);
    for (std::size_t i = n + 1; i-- > 0;) {
        for (std::size_t j = m + 1; j-- > 0;) {
            for (int inRun = 0; inRun < 2; ++inRun) {
                if (i == n && j == m) {
                    row[j][inRun] = {0, 0};
                    continue;
                }
                const long opening = inRun ? 0 : 1;
                Value v{-1, 0};
                if (i < n) v = std::max(v, Value{below[j][1].first, below[j][1].second - opening});
                if (j < m) v = std::max(v, Value{row[j + 1][1].first, row[j + 1][1].second - opening});
                if (i < n && j < m && a[i] == b[j])
                    v = std::max(v, Value{below[j + 1][0].first + 1, below[j + 1][0].second});
                row[j][inRun] = v;
            }
        }
        std::swap(row, below);
    }
    const auto& best = below;
    return {std::size_t(best[0][0].first), std::size_t(-best[0][0].second)};
}

std::optional<std::size_t> partnerOf(const Word& word, const std::vector<Word>& old) {
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i].id == word.id) return i;
    }
    return std::nullopt;
}

// The pairs an alignment kept, after checking that they pair equal keys in order, and the runs
// of dropped old words and new texts between them.
Best keptAndRuns(const std::vector<Word>& result, const std::vector<Word>& old,
                 const std::vector<std::string>& edited) {
    Best got;
    long oldAt = -1, newAt = -1;
    auto close = [&](long i, long j) {
        if (i - oldAt > 1 || j - newAt > 1) ++got.runs;
    };
    for (std::size_t j = 0; j < result.size(); ++j) {
        const auto partner = partnerOf(result[j], old);
        if (!partner) continue;
        EXPECT_EQ(word_text::matchKey(old[*partner].text), word_text::matchKey(edited[j])) << j;
        EXPECT_GT(long(*partner), oldAt) << j;
        close(long(*partner), long(j));
        oldAt = long(*partner);
        newAt = long(j);
        ++got.kept;
    }
    close(long(old.size()), long(result.size()));
    return got;
}

std::vector<std::string> texts(const std::vector<Word>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

}  // namespace

TEST(WordEdits, AlignCarriesTimingAndIdentity) {
    struct Case {
        const char* name;
        std::vector<W> old;
        std::vector<std::string> edited;
        std::vector<Expect> expected;
    };
    const Case cases[] = {
        {"unchanged text", {{"Привет,", 0, 0.5}, {"мир", 0.6, 1}}, {"Привет,", "мир"}, {Old{0}, Old{1}}},
        {"case and surrounding punctuation",
         {{"привет", 0, 0.5}, {"мир", 0.6, 1}},
         {"Привет!", "«мир»"},
         {Old{0}, Old{1}}},
        {"Cyrillic ё in another case", {{"Ёлка", 0, 1}}, {"ёлка,"}, {Old{0}}},
        {"canonically equal spellings", {{"йод", 0, 1}}, {"\u0438\u0306од"}, {Old{0}}},
        {"a word inserted into a wide gap", {{"a", 0, 1}, {"b", 2, 3}}, {"a", "x", "b"}, {Old{0}, New{1, 2}, Old{1}}},
        {"two words inserted into a narrow gap",
         {{"a", 0, 1}, {"b", 1.1, 2}},
         {"a", "x", "y", "b"},
         {Old{0}, New{1, 1.05}, New{1.05, 1.1}, Old{1}}},
        {"words inserted where the word before runs past the next one's start",
         {{"a", 0, 1.5}, {"b", 1, 2}},
         {"a", "x", "y", "b"},
         {Old{0}, New{1, 1}, New{1, 1}, Old{1}}},
        {"a corrected misspelling takes the gap",
         {{"a", 0, 1}, {"тест", 1.2, 1.8}, {"b", 2, 3}},
         {"a", "текст", "b"},
         {Old{0}, New{1, 2}, Old{2}}},
        {"swapped words: the tie drops the old one", {{"x", 0, 1}, {"a", 1, 2}}, {"a", "x"}, {Old{1}, New{2, 2.3}}},
        {"a repeated word keeps the first", {{"a", 0, 1}, {"a", 1, 2}}, {"a"}, {Old{0}}},
        {"words removed", {{"a", 0, 1}, {"b", 1, 2}, {"c", 2, 3}}, {"a", "c"}, {Old{0}, Old{2}}},
        {"words added after the last, no time left",
         {{"a", 0, 1}, {"b", 1, 2}},
         {"a", "b", "c", "d"},
         {Old{0}, Old{1}, New{2, 2.3}, New{2.3, 2.6}}},
        {"a word added in place of a removed last word",
         {{"a", 0, 1}, {"b", 1, 2}, {"z", 2.5, 4}},
         {"a", "b", "c"},
         {Old{0}, Old{1}, New{2, 4}}},
        {"a word added before the first", {{"a", 1, 2}}, {"x", "a"}, {New{1, 1}, Old{0}}},
        {"a hyphenated word against two words", {{"как-то", 0, 1}}, {"как", "то"}, {New{0, 0.5}, New{0.5, 1}}},
        {"punctuation-only texts match each other",
         {{"a", 0, 1}, {"—", 1, 1.2}, {"b", 1.2, 2}},
         {"a", "–", "b"},
         {Old{0}, Old{1}, Old{2}}},
        {"no old words", {}, {"x", "y"}, {New{0, 0.5}, New{0.5, 1}}},
        {"everything replaced",
         {{"a", 0, 1}, {"b", 1, 2}},
         {"x", "y", "z", "w"},
         {New{0, 0.5}, New{0.5, 1}, New{1, 1.5}, New{1.5, 2}}},
        {"empty text", {{"a", 0, 1}}, {}, {}},
        // The retyped word is the edit: it takes the place of the old one, and the equal word
        // after it keeps its identity.
        {"a word retyped before an equal one", {{"b", 0, 1}, {"a", 1, 2}}, {"a", "a"}, {New{0, 1}, Old{1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto old = makeWords(c.old);
        auto result = WordEdits::align(old, c.edited);
        ASSERT_EQ(result.size(), c.expected.size());
        for (std::size_t j = 0; j < result.size(); ++j) {
            const Word& w = result[j];
            EXPECT_EQ(w.text, c.edited[j]) << j;
            if (auto* o = std::get_if<Old>(&c.expected[j])) {
                const Word& source = old.at(o->index);
                EXPECT_EQ(w.id, source.id) << j;
                EXPECT_EQ(w.start, source.start) << j;
                EXPECT_EQ(w.end, source.end) << j;
                EXPECT_EQ(w.confidence, source.confidence) << j;
            } else {
                const New& n = std::get<New>(c.expected[j]);
                EXPECT_FALSE(partnerOf(w, old)) << j;
                EXPECT_NEAR(w.start, n.start, 1e-9) << j;
                EXPECT_NEAR(w.end, n.end, 1e-9) << j;
                EXPECT_EQ(w.confidence, 0.5) << j;
            }
        }
        // New identifiers are all distinct.
        std::vector<QUuid> ids;
        for (const auto& w : result) ids.push_back(w.id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    }
}

TEST(WordEdits, RepeatedWordsKeepTheOccurrencesThatLeaveTheEditInOnePlace) {
    struct Case {
        const char* name;
        std::vector<W> old;
        std::vector<std::string> edited;
        std::vector<Expect> expected;
    };
    const Case cases[] = {
        {"и это это → это", {{"и", 0, 1}, {"это", 1, 2}, {"это", 2, 3}}, {"это"}, {Old{2}}},
        {"это это → это", {{"это", 0, 1}, {"это", 1, 2}}, {"Это!"}, {Old{0}}},
        {"а это б это → это б",
         {{"а", 0, 1}, {"это", 1, 2}, {"б", 2, 3}, {"это", 3, 4}},
         {"это", "б"},
         {Old{1}, Old{2}}},
        {"это и это → это", {{"это", 0, 1}, {"и", 1, 2}, {"это", 2, 3}}, {"это"}, {Old{0}}},
        {"и это это → это это", {{"и", 0, 1}, {"это", 1, 2}, {"это", 2, 3}}, {"это", "это"}, {Old{1}, Old{2}}},
        {"ну да да да → да да",
         {{"ну", 0, 1}, {"да", 1, 2}, {"да", 2, 3}, {"да", 3, 4}},
         {"да", "да"},
         {Old{2}, Old{3}}},
        {"да нет да → да да", {{"да", 0, 1}, {"нет", 1, 2}, {"да", 2, 3}}, {"да", "да"}, {Old{0}, Old{2}}},
        {"это → это это", {{"это", 0, 1}}, {"это", "это"}, {Old{0}, New{1, 1.3}}},
        // A passage removed before an equal word leaves that word its own times.
        {"we start so the plan is simple the end → we start the end",
         {{"we", 0, 10},
          {"start", 10, 20},
          {"so", 20, 30},
          {"the", 30, 40},
          {"plan", 40, 50},
          {"is", 50, 60},
          {"simple", 60, 70},
          {"the", 70, 80},
          {"end", 80, 90}},
         {"we", "start", "the", "end"},
         {Old{0}, Old{1}, Old{7}, Old{8}}},
        {"the same within a changed text",
         {{"hello", 0, 10},
          {"we", 10, 20},
          {"start", 20, 30},
          {"so", 30, 40},
          {"the", 40, 50},
          {"plan", 50, 60},
          {"is", 60, 70},
          {"simple", 70, 80},
          {"the", 80, 90},
          {"end", 90, 100},
          {"bye", 100, 110}},
         {"hi", "we", "start", "the", "end", "ciao"},
         {New{0, 10}, Old{1}, Old{2}, Old{8}, Old{9}, New{100, 110}}},
        {"a passage pasted after an equal word",
         {{"a", 0, 1}, {"the", 1, 2}, {"end", 2, 3}},
         {"a", "the", "x", "the", "y", "the", "end"},
         {Old{0}, Old{1}, New{2, 2}, New{2, 2}, New{2, 2}, New{2, 2}, Old{2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto old = makeWords(c.old);
        // The kept word's identifier carries its marks (a keyword among them).
        auto result = WordEdits::align(old, c.edited);
        ASSERT_EQ(result.size(), c.expected.size());
        for (std::size_t j = 0; j < result.size(); ++j) {
            if (auto* o = std::get_if<Old>(&c.expected[j])) {
                EXPECT_EQ(partnerOf(result[j], old), o->index) << j;
                EXPECT_EQ(result[j].start, old[o->index].start) << j;
            } else {
                const New& n = std::get<New>(c.expected[j]);
                EXPECT_FALSE(partnerOf(result[j], old)) << j;
                EXPECT_NEAR(result[j].start, n.start, 1e-9) << j;
                EXPECT_NEAR(result[j].end, n.end, 1e-9) << j;
            }
        }
    }
}

TEST(WordEdits, AlignKeepsTheLongestMatchInTheFewestRuns) {
    // Random small transcripts over a small vocabulary, so that repeats and ties abound: every
    // alignment keeps as many pairs as the longest common subsequence, in as few runs of
    // dropped and new words as any alignment that long.
    std::mt19937 random(31);
    const char* vocabulary[] = {"а", "б", "В", "г,", "да"};
    for (int round = 0; round < 3000; ++round) {
        std::vector<W> timings;
        std::vector<std::string> edited;
        int n = int(random() % 11), m = int(random() % 11);
        for (int i = 0; i < n; ++i) timings.push_back({vocabulary[random() % 5], double(i), double(i) + 0.5});
        for (int j = 0; j < m; ++j) edited.push_back(vocabulary[random() % 5]);
        auto old = makeWords(timings);
        auto result = WordEdits::align(old, edited);
        ASSERT_EQ(result.size(), edited.size());
        const Best got = keptAndRuns(result, old, edited), reference = referenceBest(old, edited);
        ASSERT_EQ(got.kept, reference.kept) << round;
        ASSERT_EQ(got.runs, reference.runs) << round;
    }
}

TEST(WordEdits, AlignKeepsTheLongestMatchInTheFewestRunsOnLargeEdits) {
    // Edits of every size between two versions of a few thousand words. Texts with little in
    // common are paired in one pass instead: what they keep is still in order and equal.
    std::mt19937 random(7);
    struct Case {
        const char* name;
        int words;
        int vocabulary;
        double changed;  // share of positions removed, replaced or inserted
        bool exact;      // keeps the longest match in the fewest runs
    };
    const Case cases[] = {
        {"a few words changed", 3000, 40, 0.002, true},
        {"a tenth changed", 3000, 40, 0.1, true},
        {"half changed, many repeats", 2500, 6, 0.5, true},
        {"two unrelated texts", 3000, 20, 2.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Word> old;
        for (int i = 0; i < c.words; ++i)
            old.push_back(Word("w" + std::to_string(random() % unsigned(c.vocabulary)), i * 0.4, i * 0.4 + 0.3, 0.9));
        std::vector<std::string> edited;
        if (c.changed >= 1) {
            for (int i = 0; i < c.words; ++i) edited.push_back("w" + std::to_string(random() % unsigned(c.vocabulary)));
        } else {
            std::uniform_real_distribution<double> share(0, 1);
            for (const auto& w : old) {
                const double r = share(random);
                if (r < c.changed / 3) continue;  // removed
                if (r < 2 * c.changed / 3) {
                    edited.push_back("w" + std::to_string(random() % unsigned(c.vocabulary)));  // replaced
                    continue;
                }
                if (r < c.changed) edited.push_back("x" + std::to_string(random() % 5));  // inserted
                edited.push_back(w.text);
            }
        }
        auto result = WordEdits::align(old, edited);
        ASSERT_EQ(result.size(), edited.size());
        if (!c.exact) {
            std::optional<std::size_t> previous;
            for (std::size_t j = 0; j < result.size(); ++j) {
                const auto partner = partnerOf(result[j], old);
                if (!partner) continue;
                EXPECT_EQ(old[*partner].text, edited[j]) << j;
                if (previous) {
                    EXPECT_GT(*partner, *previous) << j;
                }
                previous = partner;
            }
            continue;
        }
        const Best got = keptAndRuns(result, old, edited), reference = referenceBest(old, edited);
        EXPECT_EQ(got.kept, reference.kept);
        EXPECT_EQ(got.runs, reference.runs);
    }
}

TEST(WordEdits, RewritingMostOfATwoHourTranscriptKeepsWhatStaysInPlace) {
    // A text that changed most of its words is paired in one pass: the words left where they
    // were keep their identifiers and times, and every other text is a new word in order.
    struct Case {
        const char* name;
        int every;  // every n-th word rewritten; 1: all of them
        bool lastKept;
    };
    const Case cases[] = {{"every other word", 2, false}, {"the whole text but its last word", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Word> old;
        std::vector<std::string> edited;
        for (int i = 0; i < 20000; ++i) {
            old.push_back(Word("слово" + std::to_string(i), i * 0.36, i * 0.36 + 0.3, 0.9));
            const bool rewritten = i % c.every == 0 && !(c.lastKept && i == 19999);
            edited.push_back(rewritten ? "новое" + std::to_string(i) : old.back().text);
        }
        const auto result = WordEdits::align(old, edited);
        ASSERT_EQ(result.size(), edited.size());
        std::size_t wrong = 0;
        for (std::size_t j = 0; j < result.size(); ++j) {
            const bool kept = edited[j] == old[j].text;
            const bool same = result[j].id == old[j].id && result[j].start == old[j].start;
            wrong += kept != same || result[j].text != edited[j] ? 1 : 0;
            if (j > 0) wrong += result[j].start < result[j - 1].start ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(WordEdits, AlignOverATwoHourTranscriptKeepsEveryUntouchedWord) {
    std::vector<Word> old;
    std::vector<std::string> edited;
    for (int i = 0; i < 20000; ++i) {
        std::string text = "слово" + std::to_string(i % 700);
        old.push_back(Word(text, i * 0.36, i * 0.36 + 0.3, 0.9));
        edited.push_back(text);
    }
    edited[5] = "исправлено";
    edited.insert(edited.begin() + 10000, {"новое", "слово"});
    edited.erase(edited.begin() + 15000);
    auto result = WordEdits::align(old, edited);
    ASSERT_EQ(result.size(), edited.size());
    std::size_t kept = 0;
    for (const auto& w : result) kept += partnerOf(w, old).has_value() ? 1 : 0;
    // All but the misspelt word and the removed one; "слово" alone matches no "словоN".
    EXPECT_EQ(kept, 20000u - 2);
    EXPECT_EQ(result[10000].text, "новое");
    EXPECT_EQ(result[10000].confidence, 0.5);
}

TEST(WordEdits, ALargeEditOfATwoHourTranscriptKeepsEveryUnchangedWord) {
    // Pasting back an edited text: a word corrected near each end and 300 words removed from
    // the middle, at full size. Every other word keeps its identifier and its times.
    std::vector<Word> old;
    std::vector<std::string> edited;
    for (int i = 0; i < 20000; ++i) {
        std::string text = "слово" + std::to_string(i);
        old.push_back(Word(text, i * 0.36, i * 0.36 + 0.3, 0.9));
        edited.push_back(text);
    }
    edited[3] = "исправлено";
    edited[19996] = "поправка";
    edited.erase(edited.begin() + 9000, edited.begin() + 9300);
    auto result = WordEdits::align(old, edited);
    ASSERT_EQ(result.size(), 19700u);
    std::size_t moved = 0;
    for (std::size_t j = 0; j < result.size(); ++j) {
        const std::size_t i = j < 9000 ? j : j + 300;
        if (i == 3 || i == 19996) {
            EXPECT_FALSE(partnerOf(result[j], old)) << j;
            EXPECT_NEAR(result[j].start, old[i].start - 0.06, 1e-9);
            continue;
        }
        if (result[j].id != old[i].id || result[j].start != old[i].start || result[j].end != old[i].end) ++moved;
    }
    EXPECT_EQ(moved, 0u);
}

namespace {

// An edited text and, for each of its texts, the old word it leaves untouched (none for a
// typed, split or pasted text).
struct Edited {
    std::vector<std::string> texts;
    std::vector<std::optional<std::size_t>> from;

    explicit Edited(const std::vector<Word>& old) {
        for (std::size_t i = 0; i < old.size(); ++i) {
            texts.push_back(old[i].text);
            from.push_back(i);
        }
    }
    // The text now at `at`, counted in the edited text as it stands.
    void retype(std::size_t at, std::string text) {
        texts[at] = std::move(text);
        from[at].reset();
    }
    // Removing or pasting next to an equal text leaves in doubt which words were removed or
    // kept ("a a" less one "a"); these move on to the first place where that is not in doubt.
    void eraseWhereClear(std::size_t at, std::size_t count) {
        while (texts[at - 1] == texts[at + count - 1] || texts[at] == texts[at + count]) ++at;
        erase(at, count);
    }
    void insertWhereClear(std::size_t at, const std::vector<std::string>& pasted) {
        while (texts[at - 1] == pasted.back() || texts[at] == pasted.front()) ++at;
        insert(at, pasted);
    }
    // A passage rewritten: what was removed and what came in their place meet the kept words
    // on each side where no word could as well be kept on the other side of the edit.
    void rewriteWhereClear(std::size_t at, std::size_t count, const std::vector<std::string>& pasted) {
        while (texts[at - 1] == texts[at + count - 1] || texts[at] == texts[at + count] ||
               texts[at - 1] == pasted.back() || texts[at + count] == pasted.front())
            ++at;
        erase(at, count);
        insert(at, pasted);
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

// How many words the edit left untouched came out with another identity or start.
std::size_t movedWords(const std::vector<Word>& old, const Edited& edited, const std::vector<Word>& result) {
    std::size_t moved = 0;
    for (std::size_t j = 0; j < result.size(); ++j) {
        if (!edited.from[j]) continue;
        const Word& before = old[*edited.from[j]];
        if (result[j].id != before.id || result[j].start != before.start) ++moved;
    }
    return moved;
}

}  // namespace

TEST(WordEdits, ACaptionEditKeepsEveryWordItDidNotTouch) {
    // Pasting back the whole caption text of a two-hour transcript after edits of every kind,
    // each past the bound of one exact walk over the whole text: every word whose text is still
    // in place keeps its identifier and its times, and the edit stays within its steps.
    struct Case {
        const char* name;
        std::function<void(Edited&, const std::vector<Word>&)> edit;
    };
    const Case cases[] = {
        {"typos at both ends and three 200-word paragraphs removed",
         [](Edited& e, const std::vector<Word>&) {
             e.retype(3, "опечатка");
             e.retype(19996, "очепятка");
             e.eraseWhereClear(15000, 200);
             e.eraseWhereClear(9000, 200);
             e.eraseWhereClear(4000, 200);
         }},
        {"one 500-word paragraph removed", [](Edited& e, const std::vector<Word>&) { e.eraseWhereClear(10000, 500); }},
        {"450 words pasted",
         [](Edited& e, const std::vector<Word>& old) {
             // A passage copied from later in the text, so that its words are no longer unique.
             std::vector<std::string> copied;
             for (std::size_t i = 12000; i < 12450; ++i) copied.push_back(old[i].text);
             e.insertWhereClear(1000, copied);
         }},
        {"500 scattered single words deleted",
         [](Edited& e, const std::vector<Word>&) {
             for (std::size_t k = 500; k-- > 0;) e.eraseWhereClear(17 + 40 * k, 1);
         }},
        {"210 corrections and one word split",
         [](Edited& e, const std::vector<Word>&) {
             for (std::size_t k = 0; k < 210; ++k) e.retype(50 + 95 * k, "исправлено" + std::to_string(k));
             e.retype(10001, "полу");
             e.insert(10002, {"слово"});
         }},
        {"a typo every 100 words and 100 words deleted",
         [](Edited& e, const std::vector<Word>&) {
             e.eraseWhereClear(7000, 100);
             for (std::size_t at = 40; at < e.texts.size(); at += 100) e.retype(at, "опечатка");
         }},
    };
    const struct {
        const char* name;
        unsigned vocabulary;
    } transcripts[] = {{"a speaker's vocabulary", 3000}, {"a few hundred words", 300}};
    for (const auto& transcript : transcripts) {
        const auto old = spokenTranscript(20000, transcript.vocabulary, 56);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(transcript.name) + ": " + c.name);
            Edited edited(old);
            c.edit(edited, old);
            const auto result = WordEdits::align(old, edited.texts);
            ASSERT_EQ(result.size(), edited.texts.size());
            std::size_t untouched = 0, lost = 0;
            for (std::size_t j = 0; j < result.size(); ++j) {
                EXPECT_EQ(result[j].text, edited.texts[j]);
                if (!edited.from[j]) continue;
                ++untouched;
                const Word& before = old[*edited.from[j]];
                if (result[j].id != before.id || result[j].start != before.start || result[j].end != before.end) ++lost;
            }
            EXPECT_EQ(lost, 0u) << "of " << untouched << " untouched words";
            EXPECT_LE(WordEdits::lastAlignSteps(), std::size_t(1) << 26);
        }
    }
}

TEST(WordEdits, ACaptionEditTakesBoundedSteps) {
    // What the window's thread spends on an edit grows with the text, never with its square:
    // the whole text replaced, or replaced by another text of the same few words.
    const auto old = spokenTranscript(20000, 300, 7);
    const auto other = spokenTranscript(20000, 300, 8);
    std::vector<std::string> replaced, reshuffled;
    for (std::size_t i = 0; i < old.size(); ++i) {
        replaced.push_back("замена" + std::to_string(i));
        reshuffled.push_back(other[i].text);
    }
    for (const auto* texts : {&replaced, &reshuffled}) {
        const auto result = WordEdits::align(old, *texts);
        ASSERT_EQ(result.size(), texts->size());
        EXPECT_GT(WordEdits::lastAlignSteps(), 0u);
        EXPECT_LE(WordEdits::lastAlignSteps(), std::size_t(1) << 26);
    }
}

TEST(WordEdits, PassagesRemovedRewrittenOrPastedMoveNoUntouchedWord) {
    // A passage removed, rewritten or pasted anywhere in a two-hour transcript of everyday
    // speech, where the words around it recur inside it: every word outside it keeps its
    // identifier and its times (a cut of it later removes its own audio).
    struct Kind {
        const char* name;
        std::function<void(Edited&, std::size_t at, std::size_t length, const std::vector<std::string>& passage)> edit;
    };
    const Kind kinds[] = {
        {"removed", [](Edited& e, std::size_t at, std::size_t length, const auto&) { e.eraseWhereClear(at, length); }},
        {"rewritten", [](Edited& e, std::size_t at, std::size_t length,
                         const auto& passage) { e.rewriteWhereClear(at, length, passage); }},
        {"pasted",
         [](Edited& e, std::size_t at, std::size_t, const auto& passage) { e.insertWhereClear(at, passage); }},
    };
    const std::size_t lengths[] = {1, 3, 9, 40, 150, 500};
    for (unsigned seed : {11u, 12u}) {
        const auto old = spokenTranscript(20000, 3000, seed);
        for (const auto& kind : kinds) {
            for (std::size_t k = 0; k < 12; ++k) {
                const std::size_t at = 300 + k * 1637, length = lengths[k % std::size(lengths)];
                const auto passage = spokenTexts(length + k % 3, 3000, seed * 100 + unsigned(k));
                SCOPED_TRACE(std::string(kind.name) + " seed " + std::to_string(seed) + " at " + std::to_string(at) +
                             " length " + std::to_string(length));
                Edited edited(old);
                kind.edit(edited, at, length, passage);
                const auto result = WordEdits::align(old, edited.texts);
                ASSERT_EQ(result.size(), edited.texts.size());
                EXPECT_EQ(movedWords(old, edited, result), 0u);
            }
        }
    }
    // Passages removed that begin with the word before them or end with the word after them,
    // between typos far before and far after, so that the walk pairs them rather than the common
    // ends: only keeping the edit in one run leaves the equal word beside it where it was.
    for (unsigned seed : {11u, 12u}) {
        const auto base = spokenTranscript(20000, 3000, seed);
        for (bool after : {false, true}) {
            for (std::size_t k = 0; k < 12; ++k) {
                const std::size_t length = std::max<std::size_t>(2, lengths[k % std::size(lengths)]);
                std::vector<Word> old;
                std::size_t at = 300 + k * 1637;
                // Where the other equal word could as well be the one removed, the text leaves it
                // in doubt (see eraseWhereClear): moved on.
                for (;; ++at) {
                    old = base;
                    if (after) {
                        old[at + length].text = old[at + length - 1].text;
                    } else {
                        old[at - 1].text = old[at].text;
                    }
                    if (old[at - 1].text != old[at + length - 1].text && old[at].text != old[at + length].text) break;
                }
                SCOPED_TRACE(
                    std::string(after ? "ending with the word after it" : "beginning with the word before it") +
                    " seed " + std::to_string(seed) + " at " + std::to_string(at) + " length " +
                    std::to_string(length));
                Edited edited(old);
                edited.retype(40, "опечатка");
                edited.retype(19960, "очепятка");
                edited.erase(at, length);
                const auto result = WordEdits::align(old, edited.texts);
                ASSERT_EQ(result.size(), edited.texts.size());
                EXPECT_EQ(movedWords(old, edited, result), 0u);
            }
        }
    }
}

TEST(WordEdits, ACaptionEditOfManyRewrittenParagraphsStaysWithinItsSteps) {
    // Paragraphs of everyday speech, each rewritten whole, between markers kept unchanged: each
    // piece between two markers passes the bound of one exact match and is paired by position,
    // and the whole edit stops spending once its own bound is reached, however many there are.
    for (std::size_t paragraphs : {12u, 20u}) {
        SCOPED_TRACE(std::to_string(paragraphs) + " paragraphs");
        std::vector<Word> old;
        std::vector<std::string> edited;
        for (std::size_t p = 0; p < paragraphs; ++p) {
            const std::string marker = "маркер" + std::to_string(p);
            old.push_back(Word(marker, double(old.size()) * 0.36, double(old.size()) * 0.36 + 0.3, 0.9));
            edited.push_back(marker);
            for (const auto& text : spokenTexts(2000, 300, unsigned(p))) {
                old.push_back(Word(text, double(old.size()) * 0.36, double(old.size()) * 0.36 + 0.3, 0.9));
            }
            for (const auto& text : spokenTexts(2000, 300, unsigned(1000 + p))) edited.push_back(text);
        }
        const auto result = WordEdits::align(old, edited);
        ASSERT_EQ(result.size(), edited.size());
        for (std::size_t j = 0; j < result.size(); j += 2001) EXPECT_EQ(result[j].id, old[j].id);
        EXPECT_LE(WordEdits::lastAlignSteps(), std::size_t(1) << 26);
    }
}

TEST(WordEdits, SplitWordsAtAnyWhitespace) {
    EXPECT_EQ(WordEdits::splitWords("  Привет,\tмир\n\nи\u00a0всё "),
              (std::vector<std::string>{"Привет,", "мир", "и", "всё"}));
    EXPECT_TRUE(WordEdits::splitWords(" \n\t ").empty());
    EXPECT_TRUE(WordEdits::splitWords("").empty());
    EXPECT_EQ(WordEdits::splitWords("😀 a"), (std::vector<std::string>{"😀", "a"}));
}

TEST(WordEdits, ReplaceTextOfOneScreen) {
    // Words a b c d e, where c is cut; the screens in "three" grouping are [a b d] [e].
    auto setup = [] {
        EditProject p;
        p.duration = 10;
        p.words = makeWords({{"a", 0, 1}, {"b", 1, 2}, {"c", 2, 2.5}, {"d", 2.6, 4}, {"e", 4.2, 4.5}});
        p.cuts = {Cut(2.0, 2.5, Cut::Reason::manual)};
        return p;
    };
    auto screens = [](const EditProject& p) {
        return CaptionGroup::build(p.words, p.cuts, CaptionStyle::Grouping::three, p.emphasized, p.captionBreaks,
                                   p.captionJoins);
    };

    {
        SCOPED_TRACE("as many words as the screen keeps every identifier");
        EditProject p = setup();
        p.emphasized = {p.words[1].id};
        p.captionBreaks = {p.words[3].id};
        auto before = p.words;
        auto groups = screens(p);
        ASSERT_TRUE(WordEdits::replaceText(p, groups[0], "A  B!\nD"));
        EXPECT_EQ(texts(p.words), (std::vector<std::string>{"A", "B!", "c", "D", "e"}));
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(p.words[i].id, before[i].id);
            EXPECT_EQ(p.words[i].start, before[i].start);
        }
        EXPECT_EQ(p.emphasized, WordIDSet{before[1].id});
        EXPECT_EQ(p.captionBreaks, WordIDSet{before[3].id});
    }
    {
        SCOPED_TRACE("another number spreads new words and moves a forced end");
        EditProject p = setup();
        auto before = p.words;
        p.emphasized = {before[0].id};
        p.captionBreaks = {before[3].id};
        p.captionJoins = {before[1].id};
        auto groups = screens(p);
        ASSERT_TRUE(WordEdits::replaceText(p, groups[0], "w x y z"));
        // Span 0 to 4 in four even parts; the cut word c stays, before y on equal starts.
        EXPECT_EQ(texts(p.words), (std::vector<std::string>{"w", "x", "c", "y", "z", "e"}));
        const double starts[] = {0, 1, 2, 2, 3, 4.2};
        for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(p.words[i].start, starts[i]) << i;
        EXPECT_EQ(p.words[2], before[2]);
        EXPECT_EQ(p.words[5], before[4]);
        for (std::size_t i : {0, 1, 3, 4}) {
            EXPECT_FALSE(partnerOf(p.words[i], before)) << i;
            EXPECT_EQ(p.words[i].confidence, 1.0);
        }
        EXPECT_EQ(p.captionBreaks, WordIDSet{p.words[4].id});
        // Other marks stay behind on identifiers that are gone.
        EXPECT_EQ(p.emphasized, WordIDSet{before[0].id});
        EXPECT_EQ(p.captionJoins, WordIDSet{before[1].id});
    }
    {
        SCOPED_TRACE("fewer words");
        EditProject p = setup();
        auto groups = screens(p);
        ASSERT_TRUE(WordEdits::replaceText(p, groups[0], "всё"));
        EXPECT_EQ(texts(p.words), (std::vector<std::string>{"всё", "c", "e"}));
        EXPECT_EQ(p.words[0].start, 0);
        EXPECT_EQ(p.words[0].end, 4);
    }

    // Nothing changes for these.
    EditProject p = setup();
    auto groups = screens(p);
    CaptionGroup reversed({p.words[3], p.words[0]}, nullptr);
    CaptionGroup stale({Word("a", 0, 1, 1)}, nullptr);
    const std::pair<const char*, std::pair<CaptionGroup, std::string>> unchanged[] = {
        {"whitespace only", {groups[0], " \n\t"}},
        {"empty text", {groups[0], ""}},
        {"empty group", {CaptionGroup{}, "x"}},
        {"a word no longer in the project", {stale, "x"}},
        {"indices in the wrong order", {reversed, "x y"}},
    };
    for (const auto& [name, args] : unchanged) {
        EditProject copy = p;
        EXPECT_FALSE(WordEdits::replaceText(copy, args.first, args.second)) << name;
        EXPECT_EQ(copy, p) << name;
    }
}

TEST(WordEdits, MergeWithNextJoinsInsteadOfBreaking) {
    EditProject p;
    p.words = makeWords({{"a", 0, 1}, {"b", 1, 2}, {"c", 5, 6}});
    p.captionBreaks = {p.words[1].id};
    auto groups = CaptionGroup::build(p.words, {}, CaptionStyle::Grouping::phrase, {}, p.captionBreaks, {});
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_TRUE(WordEdits::mergeWithNext(p, groups[0]));
    EXPECT_TRUE(p.captionBreaks.empty());
    EXPECT_EQ(p.captionJoins, WordIDSet{p.words[1].id});
    // The gap of 3 s no longer splits.
    EXPECT_EQ(
        CaptionGroup::build(p.words, {}, CaptionStyle::Grouping::phrase, {}, p.captionBreaks, p.captionJoins).size(),
        1u);
    EditProject copy = p;
    EXPECT_FALSE(WordEdits::mergeWithNext(copy, CaptionGroup{}));
    EXPECT_EQ(copy, p);
}

TEST(WordEdits, MergedFusesOverlappingAndTouchingCuts) {
    using R = Cut::Reason;
    struct C {
        double start, end;
        R reason;
    };
    struct Case {
        const char* name;
        std::vector<C> cuts;
        // Each result cut: its bounds, its reason and which input cut's identifier it keeps.
        std::vector<std::pair<C, std::size_t>> expected;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"touching within 0.01 s", {{0, 1, R::manual}, {1.005, 2, R::manual}}, {{{0, 2, R::manual}, 0}}},
        {"apart by more than 0.01 s",
         {{0, 1, R::manual}, {1.02, 2, R::manual}},
         {{{0, 1, R::manual}, 0}, {{1.02, 2, R::manual}, 1}}},
        {"nested", {{0, 5, R::pause}, {1, 2, R::pause}}, {{{0, 5, R::pause}, 0}}},
        {"unsorted",
         {{4, 5, R::filler}, {0, 1, R::pause}, {0.5, 2, R::pause}},
         {{{0, 2, R::pause}, 1}, {{4, 5, R::filler}, 0}}},
        {"equal starts keep their order", {{1, 2, R::pause}, {1, 3, R::filler}}, {{{1, 3, R::pause}, 0}}},
        {"a pause and a filler keep the earlier reason",
         {{0, 1, R::pause}, {0.5, 2, R::filler}},
         {{{0, 2, R::pause}, 0}}},
        // A fused cut is manual when any part was manual.
        {"a manual cut fused into an earlier pause", {{0, 1, R::pause}, {0.5, 2, R::manual}}, {{{0, 2, R::manual}, 0}}},
        {"a filler fused into an earlier manual cut", {{0, 1, R::manual}, {1, 2, R::filler}}, {{{0, 2, R::manual}, 0}}},
        {"a chain of three",
         {{0, 1, R::filler}, {1, 2, R::pause}, {2, 3, R::manual}, {5, 6, R::pause}},
         {{{0, 3, R::manual}, 0}, {{5, 6, R::pause}, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Cut> cuts;
        for (const auto& in : c.cuts) cuts.push_back(Cut(in.start, in.end, in.reason));
        auto result = WordEdits::merged(cuts);
        ASSERT_EQ(result.size(), c.expected.size());
        for (std::size_t k = 0; k < result.size(); ++k) {
            const auto& [bounds, source] = c.expected[k];
            EXPECT_EQ(result[k].start, bounds.start) << k;
            EXPECT_EQ(result[k].end, bounds.end) << k;
            EXPECT_EQ(result[k].reason, bounds.reason) << k;
            EXPECT_EQ(result[k].id, cuts[source].id) << k;
        }
    }
}

TEST(WordEdits, ReRunningAPassNeverDropsAUserCut) {
    // The user deletes words that run into a pause cut made before; later the pause pass runs
    // again and drops every earlier pause cut before adding fresh ones.
    EditProject p;
    p.duration = 20;
    std::vector<Cut> cuts{Cut(4, 6, Cut::Reason::pause), Cut(10, 11, Cut::Reason::filler)};
    cuts.push_back(Cut(5.5, 8, Cut::Reason::manual));
    cuts.push_back(Cut(9, 10, Cut::Reason::manual));
    p.cuts = WordEdits::merged(cuts);
    for (auto reason : {Cut::Reason::pause, Cut::Reason::filler}) {
        EditProject rerun = p;
        std::erase_if(rerun.cuts, [&](const Cut& c) { return c.reason == reason; });
        for (double t : {5.5, 7.9, 9.0, 9.99}) EXPECT_TRUE(rerun.isCut(t)) << rawValue(reason) << " " << t;
    }
}
