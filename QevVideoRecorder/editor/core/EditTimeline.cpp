// The edit timeline of EditProject: kept ranges, pauses and the mapping between source time and
// edited time (the kept ranges laid end to end).
#include "EditProject.h"

#include <algorithm>

namespace qev {

namespace {

// Cuts closer than this behave as one, and no kept range is shorter.
constexpr double keptTolerance = 0.01;

}  // namespace

std::vector<SourceRange> EditProject::keptRanges() const {
    std::vector<SourceRange> kept;
    if (!(duration > 0)) return kept;
    std::vector<const Cut*> sorted;
    sorted.reserve(cuts.size());
    for (const auto& cut : cuts) {
        // A reversed cut holds no time (isCut never finds one inside it). Walked like the others
        // it would close a range at its start and reopen one before it: kept ranges that
        // overlap, and an edited timeline longer than the recording.
        if (cut.start <= cut.end) sorted.push_back(&cut);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Cut* a, const Cut* b) { return a->start < b->start; });
    double cursor = 0;
    for (const Cut* cut : sorted) {
        if (cut->start > cursor + keptTolerance) kept.push_back({cursor, cut->start});
        cursor = std::max(cursor, cut->end);
    }
    if (cursor < duration - keptTolerance) kept.push_back({cursor, duration});
    return kept;
}

bool EditProject::isCut(double t) const {
    return std::any_of(cuts.begin(), cuts.end(), [t](const Cut& cut) { return cut.contains(t); });
}

std::vector<Pause> EditProject::pauses() const {
    std::vector<Pause> result;
    const double threshold = pauseThreshold;
    double cursor = 0;
    for (const auto& word : words) {
        if (word.start - cursor >= threshold) result.push_back({cursor, word.start});
        cursor = std::max(cursor, word.end);
    }
    if (!words.empty() && duration - cursor >= threshold) result.push_back({cursor, duration});
    return result;
}

double EditProject::sourceTime(const std::vector<SourceRange>& kept, double duration, double edited) {
    double accumulated = 0;
    for (const auto& range : kept) {
        double next = accumulated + range.length();
        if (edited < next) return range.lower + (edited - accumulated);
        accumulated = next;
    }
    return duration;
}

std::optional<double> EditProject::editedTime(const std::vector<SourceRange>& kept, double source) {
    double accumulated = 0;
    for (const auto& range : kept) {
        if (range.lower <= source && source <= range.upper) return accumulated + (source - range.lower);
        accumulated += range.length();
    }
    return std::nullopt;
}

double EditProject::sourceTime(double edited) const {
    return sourceTime(keptRanges(), duration, edited);
}

std::optional<double> EditProject::editedTime(double source) const {
    return editedTime(keptRanges(), source);
}

}  // namespace qev
