#include "CaptionGroup.h"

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

std::vector<CaptionGroup> CaptionGroup::build(const std::vector<Word>& words, const std::vector<Cut>& cuts,
                                              CaptionStyle::Grouping grouping, const WordIDSet& manual,
                                              const WordIDSet& breaks, const WordIDSet& joins) {
    std::vector<CaptionGroup> groups;
    const CutIndex cutIndex(cuts);
    const auto shared = std::make_shared<const WordIDSet>(manual);
    const std::size_t limit = wordLimit(grouping);
    const bool phrase = grouping == CaptionStyle::Grouping::phrase;

    std::vector<Word> screen;
    // A screen holds its word limit unless joins carry it on: one allocation for most screens.
    screen.reserve(limit + 2);
    auto close = [&] {
        groups.emplace_back(std::move(screen), shared);
        screen.clear();
        screen.reserve(limit + 2);
    };
    for (const auto& word : words) {
        if (cutIndex.contains(word.midpoint())) continue;
        if (!screen.empty()) {
            const Word& previous = screen.back();
            if (word.start - previous.end > screenGap && !joins.count(previous.id)) close();
        }
        screen.push_back(word);
        bool full = screen.size() >= limit || (phrase && word_text::endsPhrase(word.text) && screen.size() >= 2);
        if (breaks.count(word.id)) {
            close();
        } else if (full && !joins.count(word.id)) {
            close();
        }
    }
    if (!screen.empty()) close();
    return groups;
}

}  // namespace qev
