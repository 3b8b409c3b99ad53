#pragma once

#include "CaptionStyle.h"
#include "Cut.h"
#include "EditJson.h"
#include "Word.h"

#include <memory>
#include <optional>
#include <vector>

namespace qev {

// The screens [first, oldEnd) of a list of screens that became [first, newEnd).
struct ScreenStretch {
    std::size_t first = 0;
    std::size_t oldEnd = 0;
    std::size_t newEnd = 0;
    bool operator==(const ScreenStretch&) const = default;
};

// One caption screen: consecutive uncut words shown together. Every user of captions builds the
// screens afresh with build() from the same project fields, so all of them see the same screens.
struct CaptionGroup {
    std::vector<Word> words;  // spoken order

    CaptionGroup() = default;
    CaptionGroup(std::vector<Word> words, std::shared_ptr<const WordIDSet> manual)
        : words(std::move(words)), manualSet_(std::move(manual)) {}

    // The identifiers the user marked as keywords: the whole set build() was given, shared by
    // every group of one build.
    const WordIDSet& manual() const;

    // The first word's start; 0 without words.
    double start() const { return words.empty() ? 0 : words.front().start; }
    // The first word whose id is in manual().
    std::optional<std::size_t> manualIndex() const;
    // The screen's keyword: the manual mark, else the first word with a number, else the first
    // all-caps word, else (3 words or more) the longest word of at least 6 characters.
    std::optional<std::size_t> keywordIndex() const;

    // Groups the words not cut (midpoint inside a cut) into screens by the grouping's word
    // limit, time gaps over 0.7 s, phrase punctuation, forced breaks and joins.
    // `firstWords`, when given, receives the index into `words` of each screen's first word.
    static std::vector<CaptionGroup> build(const std::vector<Word>& words, const std::vector<Cut>& cuts,
                                           CaptionStyle::Grouping grouping, const WordIDSet& manual,
                                           const WordIDSet& breaks, const WordIDSet& joins,
                                           std::vector<std::size_t>* firstWords = nullptr);

    // Brings screens made by build() (with their first words) up to date in place after the words
    // [from, oldTo) became [from, newTo), the rest of the words and the cuts staying as they were,
    // and keywords, breaks and joins changing only on words in [from, newTo) (every screen then
    // shares the new keywords). Only the screens
    // from the one before the stretch up to where the grouping meets the old screens again are
    // made anew: a change of one word in a long transcript costs a few screens, not all of them.
    // Returns the screens replaced and made.
    static ScreenStretch rebuildStretch(std::vector<CaptionGroup>& groups, std::vector<std::size_t>& firstWords,
                                        const std::vector<Word>& words, const std::vector<Cut>& cuts,
                                        CaptionStyle::Grouping grouping, const WordIDSet& manual,
                                        const WordIDSet& breaks, const WordIDSet& joins, std::size_t from,
                                        std::size_t oldTo, std::size_t newTo);

private:
    std::shared_ptr<const WordIDSet> manualSet_;
};

}  // namespace qev
