// The edit session's cut commands: words, pauses and filler words.
#include "EditSession.h"

#include "WordEdits.h"
#include "WordText.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace qev {

// A selection counts only when it is set and both ends name existing words in order; with no words
// there is no valid selection, since upper must then be below zero.
bool EditSession::validSelection() const {
    if (!selection_) return false;
    const int count = int(project_.words.size());
    return selection_->lower >= 0 && selection_->upper < count && selection_->lower <= selection_->upper;
}

bool EditSession::isWordCut(int index) const {
    if (index < 0 || index >= int(project_.words.size())) return false;
    // A word counts as cut by its midpoint alone, so a cut that covers only a word's first third
    // leaves that word shown as kept.
    return project_.isCut(project_.words[std::size_t(index)].midpoint());
}

void EditSession::addCut(const Cut& cut) {
    std::vector<Cut> cuts;
    cuts.reserve(project_.cuts.size() + 1);
    for (const auto& existing : project_.cuts) {
        // Cuts wholly inside the new one go, so the new cut keeps its own identity and reason.
        if (existing.start >= cut.start && existing.end <= cut.end) continue;
        cuts.push_back(existing);
    }
    cuts.push_back(cut);
    // The cuts left over, partly overlapping ones included, go to WordEdits::merged along with the
    // new cut.
    setCuts(WordEdits::merged(cuts));
}

std::vector<Cut> EditSession::cutsWithout(double lo, double hi) const {
    std::vector<Cut> cuts;
    for (const auto& cut : project_.cuts) {
        // Cuts that only touch the range at an edge stay whole.
        if (lo >= cut.end || hi <= cut.start) {
            cuts.push_back(cut);
            continue;
        }
        // An overlapping cut keeps its parts outside the range, with its reason: a cut from 2 to 8
        // without 4–5 becomes 2–4 and 5–8.
        if (lo > cut.start) cuts.push_back(Cut(cut.start, lo, cut.reason));
        if (hi < cut.end) cuts.push_back(Cut(hi, cut.end, cut.reason));
    }
    return cuts;
}

void EditSession::toggleCut(double start, double end, Cut::Reason reason) {
    pushUndo();
    // Both ends must match within 0.01 s, so calling again with the same times removes the cut
    // that the first call added.
    auto matches = [&](const Cut& cut) { return std::abs(cut.start - start) < 0.01 && std::abs(cut.end - end) < 0.01; };
    if (std::any_of(project_.cuts.begin(), project_.cuts.end(), matches)) {
        std::vector<Cut> cuts = project_.cuts;
        std::erase_if(cuts, matches);
        setCuts(std::move(cuts));
        return;
    }
    addCut(Cut(start, end, reason));
}

void EditSession::deleteSelection() {
    if (!validSelection()) return;
    pushUndo();
    const auto& words = project_.words;
    const std::size_t first = std::size_t(selection_->lower), last = std::size_t(selection_->upper);
    // The pause before the selection goes with it; the one after it stays.
    const double start = first == 0 ? 0.0 : words[first - 1].end;
    addCut(Cut(start, words[last].end, Cut::Reason::manual));
    setSelection(std::nullopt);
}

void EditSession::restoreSelection() {
    if (!validSelection()) return;
    const auto& words = project_.words;
    // This starts at the first word's own start, so the pause that a deletion took before it stays
    // cut.
    const double lo = words[std::size_t(selection_->lower)].start, hi = words[std::size_t(selection_->upper)].end;
    // Inconsistent word times leave nothing to restore; the selection stays.
    if (lo > hi) return;
    // Words that are not cut restore to what they are: no step an undo would take for nothing.
    std::vector<Cut> cuts = cutsWithout(lo, hi);
    // The undo step is pushed only when some cut actually changed.
    if (cuts != project_.cuts) {
        pushUndo();
        setCuts(std::move(cuts));
    }
    setSelection(std::nullopt);
}

void EditSession::removePauses(double keep) {
    pushUndo();
    std::vector<Cut> cuts;
    for (const auto& cut : project_.cuts) {
        // Earlier pause cuts are dropped, so each call replaces them with cuts made for the new
        // keep value.
        if (cut.reason != Cut::Reason::pause) cuts.push_back(cut);
    }
    for (const auto& pause : project_.pauses()) {
        // A pause is cut only when it is more than 0.1 s longer than keep, and keep/2 stays at
        // each end. With keep 0.4, a pause from 3.0 to 4.0 becomes a cut from 3.2 to 3.8, while a
        // pause of 0.5 s is left alone.
        if (pause.end - pause.start > keep + 0.1) {
            cuts.push_back(Cut(pause.start + keep / 2, pause.end - keep / 2, Cut::Reason::pause));
        }
    }
    setCuts(WordEdits::merged(cuts));
}

void EditSession::removeFillers() {
    pushUndo();
    std::vector<Cut> cuts;
    for (const auto& cut : project_.cuts) {
        if (cut.reason != Cut::Reason::filler) cuts.push_back(cut);
    }
    QSet<QString> fillers;
    for (const auto& entry : project_.fillers) fillers.insert(QString::fromStdString(entry).toLower());

    const auto& words = project_.words;
    std::vector<QString> keys;
    keys.reserve(words.size());
    for (const auto& word : words) keys.push_back(word_text::fillerKey(word.text));
    auto cover = [&](std::size_t first, std::size_t last) {
        // Like a deleted selection, a filler takes the pause before it along.
        const double start = first == 0 ? words[first].start : words[first - 1].end;
        cuts.push_back(Cut(start, words[last].end, Cut::Reason::filler));
    };
    for (std::size_t i = 0; i < words.size();) {
        // Two-word fillers are checked first and take both words, so the second word is never
        // tested on its own.
        if (i + 1 < words.size() && fillers.contains(keys[i] + u' ' + keys[i + 1])) {
            cover(i, i + 1);
            i += 2;
            continue;
        }
        if (fillers.contains(keys[i])) cover(i, i);
        ++i;
    }
    setCuts(WordEdits::merged(cuts));
}

}  // namespace qev
