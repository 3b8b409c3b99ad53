#include "CaptionGroup.h"

#include "FlatTable.h"
#include "WordText.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qev {

namespace {

// A longer silence between two kept words starts a new screen.
constexpr double screenGap = 0.7;

std::size_t wordLimit(CaptionStyle::Grouping grouping) {
    switch (grouping) {
    case CaptionStyle::Grouping::word: return 1;
    case CaptionStyle::Grouping::three: return 3;
    case CaptionStyle::Grouping::phrase: return 6;
    }
    return 6;
}

// Whether t lies in some cut. The cuts are sorted by start once per build and their running
// maximum end kept, so each word costs a binary search instead of a walk over every cut.
class CutIndex {
public:
    explicit CutIndex(const std::vector<Cut>& cuts) {
        sorted_.reserve(cuts.size());
        for (const auto& cut : cuts) {
            // A cut with an undefined bound holds no time, and would break the sort's ordering.
            if (!std::isnan(cut.start) && !std::isnan(cut.end)) sorted_.push_back({cut.start, cut.end});
        }
        std::sort(sorted_.begin(), sorted_.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
        maxEnd_.reserve(sorted_.size());
        double running = -std::numeric_limits<double>::infinity();
        for (const auto& span : sorted_) {
            running = std::max(running, span.end);
            maxEnd_.push_back(running);
        }
    }

    bool contains(double t) const {
        // Cuts starting at or before t; one of them holds t when the largest end among them
        // lies beyond t (every such cut has start <= t, so end > t is the whole test).
        auto after = std::upper_bound(sorted_.begin(), sorted_.end(), t,
                                      [](double value, const Span& span) { return value < span.start; });
        if (after == sorted_.begin()) return false;
        return maxEnd_[std::size_t(after - sorted_.begin()) - 1] > t;
    }

private:
    struct Span {
        double start, end;
    };
    std::vector<Span> sorted_;
    std::vector<double> maxEnd_;
};

}  // namespace

const WordIDSet& CaptionGroup::manual() const {
    static const WordIDSet none;
    return manualSet_ ? *manualSet_ : none;
}

std::optional<std::size_t> CaptionGroup::manualIndex() const {
    const WordIDSet& marked = manual();
    if (marked.empty()) return std::nullopt;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (marked.count(words[i].id)) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> CaptionGroup::keywordIndex() const {
    if (auto index = manualIndex()) return index;
    std::vector<QString> texts;
    texts.reserve(words.size());
    for (const auto& word : words) texts.push_back(QString::fromStdString(word.text));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (word_text::containsNumber(texts[i])) return i;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (word_text::isAllCaps(texts[i])) return i;
    }
    if (texts.size() >= 3) {
        std::size_t best = 0;
        int bestLength = -1;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            int length = word_text::characterCount(texts[i]);
            if (length > bestLength) {
                best = i;
                bestLength = length;
            }
        }
        if (bestLength >= 6) return best;
    }
    return std::nullopt;
}

namespace {

// The grouping rule, run over the words from a word where a screen starts. `stopAt(i)` is asked
// at every uncut word i that would start a screen; when it says so the run ends there and
// returns i, else it returns the number of words.
struct Grouper {
    const std::vector<Word>& words;
    const CutIndex& cuts;
    std::size_t limit;
    bool phrase;
    const std::shared_ptr<const WordIDSet>& manual;
    const WordIDLookup& breaks;
    const WordIDLookup& joins;

    template <typename StopAt>
    std::size_t run(std::size_t from, std::vector<CaptionGroup>& groups, std::vector<std::size_t>* firstWords,
                    StopAt&& stopAt) const {
        std::vector<Word> screen;
        // A screen holds its word limit unless joins carry it on: one allocation for most screens.
        screen.reserve(limit + 2);
        std::size_t first = from;
        auto close = [&] {
            groups.emplace_back(std::move(screen), manual);
            if (firstWords) firstWords->push_back(first);
            screen.clear();
            screen.reserve(limit + 2);
        };
        for (std::size_t i = from; i < words.size(); ++i) {
            const Word& word = words[i];
            if (cuts.contains(word.midpoint())) continue;
            if (!screen.empty()) {
                const Word& previous = screen.back();
                if (word.start - previous.end > screenGap && !joins.contains(previous.id)) close();
            }
            if (screen.empty()) {
                if (stopAt(i)) return i;
                first = i;
            }
            screen.push_back(word);
            bool full = screen.size() >= limit || (phrase && word_text::endsPhrase(word.text) && screen.size() >= 2);
            if (breaks.contains(word.id)) {
                close();
            } else if (full && !joins.contains(word.id)) {
                close();
            }
        }
        if (!screen.empty()) close();
        return words.size();
    }
};

}  // namespace

std::vector<CaptionGroup> CaptionGroup::build(const std::vector<Word>& words, const std::vector<Cut>& cuts,
                                              CaptionStyle::Grouping grouping, const WordIDSet& manual,
                                              const WordIDSet& breaks, const WordIDSet& joins,
                                              std::vector<std::size_t>* firstWords) {
    std::vector<CaptionGroup> groups;
    const CutIndex cutIndex(cuts);
    const auto shared = std::make_shared<const WordIDSet>(manual);
    const WordIDLookup breaksOf(breaks, words.size()), joinsOf(joins, words.size());
    const Grouper grouper{words,    cutIndex, wordLimit(grouping), grouping == CaptionStyle::Grouping::phrase, shared,
                          breaksOf, joinsOf};
    if (firstWords) firstWords->clear();
    grouper.run(0, groups, firstWords, [](std::size_t) { return false; });
    return groups;
}

ScreenStretch CaptionGroup::rebuildStretch(std::vector<CaptionGroup>& groups, std::vector<std::size_t>& firstWords,
                                           const std::vector<Word>& words, const std::vector<Cut>& cuts,
                                           CaptionStyle::Grouping grouping, const WordIDSet& manual,
                                           const WordIDSet& breaks, const WordIDSet& joins, std::size_t from,
                                           std::size_t oldTo, std::size_t newTo) {
    if (groups.empty() || firstWords.size() != groups.size()) {
        const std::size_t before = groups.size();
        groups = build(words, cuts, grouping, manual, breaks, joins, &firstWords);
        return {0, before, groups.size()};
    }
    const CutIndex cutIndex(cuts);
    // Every screen of one build shares the keywords; changed ones are every screen's from now on.
    std::shared_ptr<const WordIDSet> shared = groups.front().manualSet_;
    if (!shared || *shared != manual) {
        shared = std::make_shared<const WordIDSet>(manual);
        for (CaptionGroup& group : groups) group.manualSet_ = shared;
    }
    // From the last screen that starts before the stretch: how that screen ends may depend on
    // the first word of the stretch (a silence before it, a break or join after the word above).
    const auto firstAfter = std::lower_bound(firstWords.begin(), firstWords.end(), from);
    const std::size_t start = firstAfter == firstWords.begin() ? 0 : std::size_t(firstAfter - firstWords.begin()) - 1;
    const std::size_t restart = firstAfter == firstWords.begin() ? 0 : firstWords[start];
    // Each word from there to the stretch's end is asked for in both sets, at least.
    const std::size_t asked = newTo > restart ? newTo - restart : 0;
    const WordIDLookup breaksOf(breaks, asked), joinsOf(joins, asked);
    const Grouper grouper{words,    cutIndex, wordLimit(grouping), grouping == CaptionStyle::Grouping::phrase, shared,
                          breaksOf, joinsOf};
    // Past the stretch, a screen starting at a word where an old screen started goes on as the
    // old ones did: the rule looks only at the words from there on, which did not change.
    std::size_t meet = groups.size();
    std::vector<CaptionGroup> made;
    std::vector<std::size_t> madeFirsts;
    grouper.run(restart, made, &madeFirsts, [&](std::size_t i) {
        if (i < newTo) return false;
        const std::size_t old = i - newTo + oldTo;
        const auto found = std::lower_bound(firstWords.begin() + long(start), firstWords.end(), old);
        if (found == firstWords.end() || *found != old) return false;
        meet = std::size_t(found - firstWords.begin());
        return true;
    });
    // The screens after the meeting point keep their words; their first words move with the stretch.
    for (std::size_t k = meet; k < firstWords.size(); ++k) firstWords[k] = firstWords[k] - oldTo + newTo;
    const auto splice = [&](auto& list, auto& fresh) {
        const std::size_t replaced = meet - start;
        const std::size_t common = std::min(replaced, fresh.size());
        std::move(fresh.begin(), fresh.begin() + long(common), list.begin() + long(start));
        if (replaced > common) {
            list.erase(list.begin() + long(start + common), list.begin() + long(meet));
        } else {
            list.insert(list.begin() + long(start + common), std::make_move_iterator(fresh.begin() + long(common)),
                        std::make_move_iterator(fresh.end()));
        }
    };
    const ScreenStretch stretch{start, meet, start + made.size()};
    splice(groups, made);
    splice(firstWords, madeFirsts);
    return stretch;
}

}  // namespace qev
