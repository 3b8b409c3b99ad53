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

EditTimeline::EditTimeline(const EditProject& project) : kept_(project.keptRanges()), duration_(project.duration) {
    starts_.reserve(kept_.size());
    ends_.reserve(kept_.size());
    // Summed in order, as the walk of a single mapping sums them, so both give the same doubles.
    double accumulated = 0;
    for (const auto& range : kept_) {
        starts_.push_back(accumulated);
        accumulated += range.length();
        ends_.push_back(accumulated);
    }
}

double EditTimeline::sourceTime(double edited) const {
    // The first range whose edited end lies beyond the time.
    auto it = std::upper_bound(ends_.begin(), ends_.end(), edited);
    if (it == ends_.end()) return duration_;
    std::size_t i = std::size_t(it - ends_.begin());
    return kept_[i].lower + (edited - starts_[i]);
}

std::optional<double> EditTimeline::editedTime(double source) const {
    // The first range whose upper bound is not below the time; ranges ascend and never overlap.
    auto it = std::lower_bound(kept_.begin(), kept_.end(), source,
                               [](const SourceRange& range, double t) { return range.upper < t; });
    if (it == kept_.end() || !(it->lower <= source)) return std::nullopt;
    std::size_t i = std::size_t(it - kept_.begin());
    return starts_[i] + (source - it->lower);
}

double EditProject::sourceTime(double edited) const {
    double accumulated = 0;
    for (const auto& range : keptRanges()) {
        double next = accumulated + range.length();
        if (edited < next) return range.lower + (edited - accumulated);
        accumulated = next;
    }
    return duration;
}

std::optional<double> EditProject::editedTime(double source) const {
    double accumulated = 0;
    for (const auto& range : keptRanges()) {
        if (range.lower <= source && source <= range.upper) return accumulated + (source - range.lower);
        accumulated += range.length();
    }
    return std::nullopt;
}

}  // namespace qev
