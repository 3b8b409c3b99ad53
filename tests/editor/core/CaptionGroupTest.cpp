// Caption grouping for every grouping mode, with cuts, gaps, breaks and joins, and the choice
// of each screen's keyword.
#include "EditTestSupport.h"
#include "editor/core/CaptionGroup.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace qev;
using G = CaptionStyle::Grouping;

namespace {

using qev::test::makeWords;
using qev::test::W;

// A cut's start and end, in seconds. Each becomes a manual Cut.
struct Span {
    double a, b;
};

// Evenly timed words 0.5 s apart, 0.4 s long.
std::vector<W> flow(std::initializer_list<const char*> texts) {
    std::vector<W> out;
    double t = 0;
    for (const char* text : texts) {
        out.push_back({text, t, t + 0.4});
        t += 0.5;
    }
    return out;
}

// Screens as "a b | c d".
std::string screens(const std::vector<CaptionGroup>& groups) {
    // Words are joined by single spaces, so an empty word text shows as a double space, and no
    // groups give "".
    std::ostringstream out;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (g) out << " | ";
        for (std::size_t i = 0; i < groups[g].words.size(); ++i) out << (i ? " " : "") << groups[g].words[i].text;
    }
    return out.str();
}

// at() throws on an index outside words. Repeated indexes collapse in the set.
WordIDSet idsAt(const std::vector<Word>& words, std::initializer_list<std::size_t> indexes) {
    WordIDSet ids;
    for (auto i : indexes) ids.insert(words.at(i).id);
    return ids;
}

}  // namespace

TEST(CaptionGroup, BuildsScreensForEveryGrouping) {
    struct Case {
        const char* name;
        std::vector<W> words;
        G grouping;
        std::string expected;
        std::vector<Span> cuts = {};
        std::initializer_list<std::size_t> breaks = {};
        std::initializer_list<std::size_t> joins = {};
    };
    // Gaps split only above 0.7 s: a gap from 1.0 to 1.7 stays, one from 1.0 to 1.71 splits. A
    // word is cut when its midpoint lies in [start, end): b, 2.0 to 3.0, has midpoint 2.5, so it
    // is cut at a cut starting at 2.5 and kept at one ending at 2.5. In the silence case b's
    // midpoint, 1.35, is cut, leaving a gap from 1.0 to 1.8 (0.8 s), which splits. Cuts from 0.6
    // to 2.4 cover the midpoints 0.7 to 2.2, leaving only a and f.
    const Case cases[] = {
        {"no words", {}, G::phrase, ""},
        {"every word cut", flow({"a", "b"}), G::phrase, "", {{0, 10}}},
        {"word: one per screen", flow({"a", "b", "c"}), G::word, "a | b | c"},
        {"word: a join keeps the next word on the screen", flow({"a", "b", "c"}), G::word, "a b | c", {}, {}, {0}},
        {"three: closes after three", flow({"a", "b", "c", "d", "e"}), G::three, "a b c | d e"},
        {"three: punctuation does not close", flow({"Да,", "конечно.", "c", "d"}), G::three, "Да, конечно. c | d"},
        {"phrase: one word with a comma stays open", flow({"Привет,", "мир"}), G::phrase, "Привет, мир"},
        {"phrase: two words close at the full stop", flow({"Да,", "конечно.", "Идём"}), G::phrase,
         "Да, конечно. | Идём"},
        {"phrase: every closing mark", flow({"a", "b!", "c", "d?", "e", "f;", "g", "h:", "i", "j,"}), G::phrase,
         "a b! | c d? | e f; | g h: | i j,"},
        {"phrase: six words without punctuation", flow({"1", "2", "3", "4", "5", "6", "7"}), G::phrase,
         "1 2 3 4 5 6 | 7"},
        {"phrase: a guillemet after the full stop does not close", flow({"«Да", "конечно.»", "идём"}), G::phrase,
         "«Да конечно.» идём"},
        {"phrase: an ellipsis character does not close", flow({"ну", "вот…", "да"}), G::phrase, "ну вот… да"},
        {"phrase: an empty text", flow({"a", "", "b."}), G::phrase, "a  b."},
        {"a gap of exactly 0.7 s stays", {{"a", 0, 1.0}, {"b", 1.7, 2.0}}, G::phrase, "a b"},
        {"a gap of 0.71 s splits", {{"a", 0, 1.0}, {"b", 1.71, 2.0}}, G::phrase, "a | b"},
        // 2.7 - 2.0 is just above 0.7 in doubles.
        {"a gap nominally 0.7 s that computes above it", {{"a", 1, 2.0}, {"b", 2.7, 3.0}}, G::phrase, "a | b"},
        {"a joined word never splits on a gap", {{"a", 0, 1.0}, {"b", 5, 6}}, G::phrase, "a b", {}, {}, {0}},
        {"a cut word's span counts as silence",
         {{"a", 0, 1.0}, {"b", 1.1, 1.6}, {"c", 1.8, 2.0}},
         G::phrase,
         "a | c",
         {{1.05, 1.7}}},
        {"a midpoint on the cut's start is cut",
         {{"a", 0, 0.5}, {"b", 2.0, 3.0}, {"c", 4.1, 4.5}},
         G::phrase,
         "a | c",
         {{2.5, 4.0}}},
        {"a midpoint on the cut's end is kept",
         {{"a", 0, 0.5}, {"b", 2.0, 3.0}, {"c", 3.1, 3.5}},
         G::phrase,
         "a | b c",
         {{1.0, 2.5}}},
        {"overlapping and unordered cuts",
         flow({"a", "b", "c", "d", "e", "f"}),
         G::word,
         "a | f",
         {{1.6, 2.4}, {0.6, 1.2}, {1.0, 1.9}}},
        {"a nested cut", flow({"a", "b", "c", "d"}), G::word, "a", {{0.3, 5}, {0.6, 0.7}}},
        {"a break closes a screen early", flow({"a", "b", "c", "d"}), G::three, "a | b c d", {}, {0}},
        {"a word in breaks and joins ends its screen", flow({"a", "b", "c"}), G::phrase, "a b | c", {}, {1}, {1}},
        {"joins hold more than the limit", flow({"a", "b", "c", "d", "e"}), G::three, "a b c d | e", {}, {}, {2}},
        {"a join on a cut word has no effect", flow({"a", "b", "c"}), G::word, "a | c", {{0.5, 0.95}}, {}, {1}},
        {"zero-length words", {{"a", 1, 1}, {"b", 1, 1}, {"c", 1, 1}, {"d", 1, 1}}, G::three, "a b c | d"},
    };
    for (const auto& c : cases) {
        auto words = makeWords(c.words);
        std::vector<Cut> cuts;
        for (auto s : c.cuts) cuts.push_back(Cut(s.a, s.b, Cut::Reason::manual));
        // The manual set is left empty here. Breaks and joins are passed as word IDs taken from
        // the indexes.
        auto groups = CaptionGroup::build(words, cuts, c.grouping, {}, idsAt(words, c.breaks), idsAt(words, c.joins));
        EXPECT_EQ(screens(groups), c.expected) << c.name;
    }
}

TEST(CaptionGroup, EveryScreenCarriesTheWholeManualSet) {
    auto words = makeWords(flow({"a", "b", "c", "d", "e", "f"}));
    WordIDSet manual = idsAt(words, {1, 4});
    // The set also holds an ID of no word. Every screen still carries the whole set.
    manual.insert(QUuid::createUuid());  // names no word
    auto groups = CaptionGroup::build(words, {}, G::three, manual, {}, {});
    ASSERT_EQ(groups.size(), 2u);
    for (const auto& group : groups) EXPECT_EQ(group.manual(), manual);
    // Screens of three give "a b c" and "d e f". The marked b and e are each at position 1 of
    // their screen, and the second screen starts at d's 1.5 s.
    EXPECT_EQ(groups[0].manualIndex(), 1u);
    EXPECT_EQ(groups[1].manualIndex(), 1u);
    EXPECT_EQ(groups[0].start(), 0);
    EXPECT_EQ(groups[1].start(), 1.5);
    EXPECT_EQ(CaptionGroup{}.start(), 0);
    EXPECT_FALSE(CaptionGroup{}.manualIndex());
    EXPECT_FALSE(CaptionGroup{}.keywordIndex());
    // A mark only elsewhere: none in this screen.
    auto single = CaptionGroup::build(words, {}, G::three, idsAt(words, {4}), {}, {});
    // With only e marked, the first screen has no manual index.
    EXPECT_FALSE(single[0].manualIndex());
}

TEST(CaptionGroup, KeywordOfAScreen) {
    struct Case {
        std::vector<const char*> texts;
        std::optional<std::size_t> keyword;
        std::optional<std::size_t> manual = std::nullopt;
    };
    // The order the cases show: a manual mark, then a number (a digit, or a numeric character such
    // as ½ or Ⅻ), then an all-caps word containing a letter, then the longest word on screens of
    // three or more words, the earliest among equals. Words of four characters or fewer got none,
    // words of six did, and length counts characters as they are seen.
    const Case cases[] = {
        {{"мы", "выпустили", "версию", "2"}, 3},
        {{"это", "ВАЖНО", "сегодня"}, 1},
        {{"А"}, std::nullopt},
        {{"мы", "тоже", "были"}, std::nullopt},
        {{"мы", "наконец", "пришли"}, 1},
        {{"наконец", "пришли"}, std::nullopt},  // two words never take the longest-word rule
        {{"словечко", "ещё", "словечки"}, 0},   // equally long: the earliest
        {{"было", "½", "цены"}, 1},             // a number that is not a digit
        {{"глава", "Ⅻ", "началась"}, 1},        // a letter-like number
        {{"OK", "ВАЖНО"}, 0},
        {{"«!!»", "что", "происходит"}, 2},   // all caps needs a letter
        {{"а", "ЁЖ", "3"}, 2},                // a number wins over all caps
        {{"мы", "наконец", "пришли"}, 2, 2},  // a manual mark wins over everything
        {{"версия", "2", "ВАЖНО"}, 0, 0},
        // Characters are what the reader sees: e with a combining accent is one.
        {{"e\u0301e\u0301e\u0301", "ab", "cd"}, std::nullopt},
        {{"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", "ab", "cd"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<W> timings;
        double t = 0;
        for (const char* text : c.texts) {
            timings.push_back({text, t, t + 0.1});
            t += 0.2;
        }
        auto words = makeWords(timings);
        WordIDSet manual;
        if (c.manual) manual.insert(words[*c.manual].id);
        // The group is built directly from the words, with the manual set shared by pointer, and
        // no cuts or grouping are applied.
        CaptionGroup group(words, std::make_shared<const WordIDSet>(manual));
        std::string joined;
        for (auto text : c.texts) joined += std::string(text) + " ";
        EXPECT_EQ(group.keywordIndex(), c.keyword) << joined;
        EXPECT_EQ(group.manualIndex(), c.manual) << joined;
    }
}
