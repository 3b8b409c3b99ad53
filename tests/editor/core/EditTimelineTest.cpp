// Kept ranges, pauses and the mapping between source and edited time.
#include "editor/core/EditProject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

using namespace qev;

namespace {

// Gives a start and end time in brace form, used both for cuts and for expected kept ranges;
// nothing requires a to be below b, so reversed cuts can be written too.
struct Span {
    double a, b;
};

// Every cut is marked manual and stored in the order given, unsorted, so keptRanges() meets the
// raw list, with overlaps, reversals and times past the duration left as written.
EditProject withCuts(double duration, std::vector<Span> cuts) {
    EditProject p;
    p.duration = duration;
    for (auto c : cuts) p.cuts.push_back(Cut(c.a, c.b, Cut::Reason::manual));
    return p;
}

// Turns expected spans into SourceRange values so a whole case compares with keptRanges() in one
// EXPECT_EQ.
std::vector<SourceRange> ranges(std::vector<Span> spans) {
    std::vector<SourceRange> out;
    for (auto s : spans) out.push_back({s.a, s.b});
    return out;
}

}  // namespace

// The sliver cases bound the tolerance: with cuts {2,5} and {5.005,6} the 0.005 s gap is dropped,
// leaving {0,2},{6,10}, while a 0.02 s gap survives as its own range {5,5.02}.
TEST(EditTimeline, KeptRanges) {
    struct Case {
        const char* name;
        double duration;
        std::vector<Span> cuts;
        std::vector<Span> kept;
    };
    const Case cases[] = {
        {"no cuts", 60, {}, {{0, 60}}},
        {"zero duration", 0, {{1, 2}}, {}},
        {"negative duration", -5, {}, {}},
        {"duration shorter than the tolerance", 0.005, {}, {}},
        {"one cut", 10, {{2, 5}}, {{0, 2}, {5, 10}}},
        {"nested cuts", 10, {{2, 5}, {3, 4}}, {{0, 2}, {5, 10}}},
        {"overlapping cuts", 10, {{2, 5}, {4, 7}}, {{0, 2}, {7, 10}}},
        {"touching cuts", 10, {{2, 5}, {5, 6}}, {{0, 2}, {6, 10}}},
        {"a sliver under the tolerance is dropped", 10, {{2, 5}, {5.005, 6}}, {{0, 2}, {6, 10}}},
        {"a gap over the tolerance is kept", 10, {{2, 5}, {5.02, 6}}, {{0, 2}, {5, 5.02}, {6, 10}}},
        {"a cut right at the start", 10, {{0.004, 1}}, {{1, 10}}},
        {"a cut from zero", 10, {{0, 3}}, {{3, 10}}},
        {"a cut to the end", 10, {{8, 10}}, {{0, 8}}},
        {"a cut past the end", 10, {{8, 12}}, {{0, 8}}},
        {"a cut wholly after the end", 10, {{12, 13}}, {{0, 12}}},
        {"a cut ending within the tolerance of the end", 10, {{5, 9.995}}, {{0, 5}}},
        {"an empty cut", 10, {{4, 4}}, {{0, 4}, {4, 10}}},
        {"a reversed cut removes nothing", 10, {{6, 3}}, {{0, 10}}},
        {"a reversed cut beside a real one", 10, {{2, 4}, {6, 3}}, {{0, 2}, {4, 10}}},
        {"cuts out of order", 10, {{7, 8}, {1, 2}, {4, 5}}, {{0, 1}, {2, 4}, {5, 7}, {8, 10}}},
        {"everything cut", 10, {{0, 10}}, {}},
    };
    // Each case builds a fresh project, and the case name is streamed so a failure says which row
    // broke.
    for (const auto& c : cases) {
        EditProject p = withCuts(c.duration, c.cuts);
        EXPECT_EQ(p.keptRanges(), ranges(c.kept)) << c.name;
    }
    // The stored order never matters.
    EXPECT_EQ(withCuts(10, {{7, 8}, {1, 2}, {4, 5}}).keptRanges(), withCuts(10, {{1, 2}, {4, 5}, {7, 8}}).keptRanges());
}

// A cut here holds times from its start up to but not including its end: with {2,5}, 2.0 is cut
// and 5.0 is not; empty and reversed cuts hold nothing, and 11 inside {8,12} counts as cut even
// though the duration is 10.
TEST(EditTimeline, IsCutLooksAtTheCutsThemselves) {
    struct Case {
        std::vector<Span> cuts;
        double t;
        bool cut;
    };
    const Case cases[] = {
        {{}, 1, false},           {{{2, 5}}, 2.0, true},
        {{{2, 5}}, 4.999, true},  {{{2, 5}}, 5.0, false},
        {{{2, 5}}, 1.999, false}, {{{2, 5}, {5.005, 6}}, 5.002, false},  // in no kept range, yet not inside a cut
        {{{4, 4}}, 4, false},     {{{6, 3}}, 4, false},
        {{{8, 12}}, 11, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withCuts(10, c.cuts).isCut(c.t), c.cut) << c.t;
    }
}

// The rows show that a gap of exactly the threshold counts (1.5 to 2.0 at 0.5), that the gap from
// zero to the first word and from the last word to the duration count too, and that the cursor is
// the latest end seen so far: after {1,3}, the word {2,2.5} leaves it at 3, so the gap to 3.2 is
// only 0.2.
TEST(EditTimeline, Pauses) {
    struct W {
        double start, end;
    };
    struct Case {
        const char* name;
        std::vector<W> words;
        double threshold;
        double duration;
        std::vector<Pause> pauses;
    };
    const Case cases[] = {
        {"gaps before, between and after", {{1.0, 1.5}, {2.0, 2.5}}, 0.5, 4, {{0, 1.0}, {1.5, 2.0}, {2.5, 4}}},
        {"no words, no pauses", {}, 0.5, 100, {}},
        {"short gaps", {{0.2, 1.0}, {1.3, 2.0}}, 0.5, 2.3, {}},
        // 2.3 - 1.5 is just below 0.8 in doubles.
        {"a nominally equal gap that falls short", {{1.0, 1.5}, {2.3, 3.0}}, 0.8, 3.0, {{0, 1.0}}},
        {"overlapping words never move the cursor back", {{1.0, 3.0}, {2.0, 2.5}, {3.2, 4.0}}, 0.5, 4.0, {{0, 1.0}}},
        {"zero-length words", {{1.0, 1.0}, {2.0, 2.0}}, 1.0, 3.0, {{0, 1.0}, {1.0, 2.0}, {2.0, 3.0}}},
        {"words past the duration", {{1.0, 12.0}}, 0.5, 10, {{0, 1.0}}},
    };
    // Every word gets the same text and confidence, so only its timing decides the pauses.
    for (const auto& c : cases) {
        EditProject p;
        p.duration = c.duration;
        p.pauseThreshold = c.threshold;
        for (auto w : c.words) p.words.push_back(Word("w", w.start, w.end, 1));
        EXPECT_EQ(p.pauses(), c.pauses) << c.name;
    }
    // Cuts are not consulted.
    EditProject p;
    p.duration = 4;
    p.pauseThreshold = 0.5;
    p.words = {Word("a", 1.0, 1.5, 1), Word("b", 2.0, 2.5, 1)};
    // The pauses taken before any cut must equal those taken after a pause cut covers the 1.5 to
    // 2.0 gap.
    auto before = p.pauses();
    p.cuts = {Cut(1.4, 2.1, Cut::Reason::pause)};
    EXPECT_EQ(p.pauses(), before);
}

// Worked case: with cut {2,5}, edited 6.5 lies 4.5 into the second range, which starts at 5,
// giving 9.5; with overlapping cuts {1.5,7} merge, so edited 2 is 0.5 past the first range's end
// at 1.5 and lands at 7.5.
TEST(EditTimeline, MapsBetweenSourceAndEditedTime) {
    struct Case {
        const char* name;
        double duration;
        std::vector<Span> cuts;
        double edited;
        double source;  // sourceTime(edited)
    };
    const Case toSource[] = {
        {"first range", 10, {{2, 5}}, 1, 1},
        {"the joint goes to the later range", 10, {{2, 5}}, 2, 5},
        {"second range", 10, {{2, 5}}, 6.5, 9.5},
        {"the whole edited length", 10, {{2, 5}}, 7, 10},
        {"past the end", 10, {{2, 5}}, 100, 10},
        {"negative is not clamped", 10, {{2, 5}}, -1, -1},
        {"no cuts", 10, {}, 3.25, 3.25},
        {"no kept ranges", 10, {{0, 10}}, 3, 10},
        {"zero duration", 0, {}, 3, 0},
        {"overlapping cuts", 10, {{2, 5}, {4, 7}, {1.5, 2.5}}, 2, 7.5},
        {"a cut past the end", 10, {{12, 13}}, 12.5, 10},
    };
    for (const auto& c : toSource) {
        EXPECT_DOUBLE_EQ(withCuts(c.duration, c.cuts).sourceTime(c.edited), c.source) << c.name;
    }

    struct Back {
        const char* name;
        double duration;
        std::vector<Span> cuts;
        double source;
        std::optional<double> edited;
    };
    // Source times inside a cut, in a dropped sliver, before zero or past the duration give no
    // edited time; the start of a later range maps to the same edited time as the end of the one
    // before it.
    const Back toEdited[] = {
        {"end of the first range", 10, {{2, 5}}, 2, 2},
        {"inside the cut", 10, {{2, 5}}, 3, std::nullopt},
        {"start of the second range", 10, {{2, 5}}, 5, 2},
        {"the end", 10, {{2, 5}}, 10, 7},
        {"past the end", 10, {{2, 5}}, 10.5, std::nullopt},
        {"before zero", 10, {{2, 5}}, -0.5, std::nullopt},
        {"no kept ranges", 10, {{0, 10}}, 5, std::nullopt},
        {"zero duration", 0, {}, 0, std::nullopt},
        {"a dropped sliver", 10, {{2, 5}, {5.005, 6}}, 5.002, std::nullopt},
    };
    for (const auto& c : toEdited) {
        auto edited = withCuts(c.duration, c.cuts).editedTime(c.source);
        ASSERT_EQ(edited.has_value(), c.edited.has_value()) << c.name;
        if (edited) {
            EXPECT_DOUBLE_EQ(*edited, *c.edited) << c.name;
        }
    }

    // Inside kept ranges the two mappings undo each other.
    EditProject p = withCuts(30, {{2, 5}, {9, 9.5}, {20, 22}});
    // Kept ranges here are {0,2},{5,9},{9.5,20},{22,30}; a range's start such as 9.5 maps to
    // edited 6 and back to 9.5, whereas a range's end such as 9 would also map to 6 and come back
    // as 9.5, since the joint goes to the later range.
    for (double s : {0.0, 1.0, 5.0, 7.25, 9.5, 15.0, 22.0, 29.0}) {
        auto e = p.editedTime(s);
        ASSERT_TRUE(e) << s;
        EXPECT_DOUBLE_EQ(p.sourceTime(*e), s) << s;
    }
}

// The fixed seed makes the rounds reproducible, and EXPECT_EQ compares doubles exactly, so the
// timeline must do the same arithmetic as the project, down to summing range lengths in order for
// editedLength().
TEST(EditTimeline, TakenOnceItMapsExactlyAsTheProject) {
    // Random cut lists, some overlapping, touching, empty, reversed or past the end; every
    // mapping of the timeline taken once equals the project's own, to the last bit.
    std::mt19937 random(9102);
    std::uniform_real_distribution<double> time(-1, 65);
    for (int round = 0; round < 300; ++round) {
        EditProject p;
        // Rounds 0, 10, ..., 290 use a zero duration, 30 rounds in all.
        p.duration = round % 10 == 0 ? 0 : 60;
        int count = int(random() % 12);
        for (int c = 0; c < count; ++c) {
            // About one cut in four is empty; otherwise the end is the start plus a draw in [-1/8,
            // 65/8), so some cuts come out reversed and some reach past 60.
            double a = time(random), b = random() % 4 == 0 ? a : a + time(random) / 8;
            if (random() % 10 == 0) std::swap(a, b);
            p.cuts.push_back(Cut(a, b, Cut::Reason::pause));
        }
        EditTimeline timeline(p);
        EXPECT_EQ(timeline.keptRanges(), p.keptRanges());
        double length = 0;
        for (const auto& r : p.keptRanges()) length += r.length();
        EXPECT_EQ(timeline.editedLength(), length);
        std::vector<double> probes;
        for (int k = 0; k < 40; ++k) probes.push_back(time(random));
        // Range ends and the total length are probed because they sit on the joints where the two
        // mappings choose between neighbouring ranges; NaN is probed as well.
        for (const auto& r : p.keptRanges()) probes.insert(probes.end(), {r.lower, r.upper});
        probes.push_back(length);
        probes.push_back(std::nan(""));
        for (double t : probes) {
            EXPECT_EQ(timeline.sourceTime(t), p.sourceTime(t)) << t;
            EXPECT_EQ(timeline.editedTime(t), p.editedTime(t)) << t;
        }
    }
}
