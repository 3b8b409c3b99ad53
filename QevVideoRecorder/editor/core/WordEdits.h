#pragma once

#include "CaptionGroup.h"
#include "Cut.h"
#include "EditProject.h"
#include "Word.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qev {

// Rewriting caption words as plain text and keeping the cut list tidy. Pure functions: the
// edit session stores what they return through its project change handling. A word that keeps
// its identifier keeps every per-word mark; a word made new has none.
namespace WordEdits {

// One timed word per edited text, in order. Texts are matched to the old words (caption order)
// by their match keys along a longest common subsequence; among those, along one that keeps the
// dropped old words and the new texts in the fewest runs (a word removed from the middle of a
// passage leaves an equal word after the passage where it was, instead of pairing with it). A
// matched text keeps its word's identity, times and confidence with the edited spelling. Each run
// of unmatched texts shares the time between its neighbours evenly, however short, so that it
// never starts after the next kept word; a run after the last word takes 0.3 s a word when the
// time left gives it under 0.15 s a word. New words get fresh identifiers and confidence 0.5. An
// edit whose distance times its length passes a fixed bound is first split at what both texts
// share (the common start and end, then words, or runs of words, that occur once in each, in
// order in both) and each piece between those anchors is matched the same way; only a piece that
// alone passes the bound pairs equal keys at its end and at equal places from its start. The
// whole edit's work is bounded too.
std::vector<Word> align(std::span<const Word> old, std::span<const std::string> texts);

// What lies around the old words when they are a piece of a longer text: the end of the kept
// word before them and the start of the kept word after them, from which new texts at either end
// of the piece take their time; and the cuts, whose time new words stay out of (a new word in a
// cut would be cut, missing from the captions it was typed into): a run takes the longest uncut
// stretch of its time, or, when none is left, no time at an uncut instant of its bounds.
struct Surroundings {
    std::optional<double> before;
    std::optional<double> beforeStart;  // the start of that word
    std::optional<double> after;
    std::vector<Cut> cuts;
};
std::vector<Word> align(std::span<const Word> old, std::span<const std::string> texts, const Surroundings& around);

// The steps (table cells, distance-walk steps, anchor lookups) the last `align` on the calling
// thread took: what keeps a caption edit within its time on the window's thread.
std::size_t lastAlignSteps();

// The cuts sorted by start (stable), with every cut that starts at most 0.01 s after the end
// of the cut before it folded into that one: the earlier cut keeps its identifier and start and
// takes the larger end. A fused cut is `manual` when any of its parts was, so that re-running
// pause or filler removal (which drop their own earlier cuts) never drops a span the user cut.
std::vector<Cut> merged(const std::vector<Cut>& cuts);

// Rewrites the words of one caption screen from a line of text. The same number of words keeps
// every identifier; another number spreads new words evenly over the screen's span and moves a
// forced screen end to the new last word. Cut words inside the screen's span stay. Returns
// false, changing nothing, for text without words or a group that is empty or no longer in the
// project.
bool replaceText(EditProject& project, const CaptionGroup& group, std::string_view text);

// Lets a caption screen run on into the next: its last word loses a forced end and gains a
// join. False for an empty group.
bool mergeWithNext(EditProject& project, const CaptionGroup& group);

// The words of a text split at every Unicode whitespace character, empty pieces dropped.
std::vector<std::string> splitWords(std::string_view text);
// The same words as byte spans [first, second) of the text.
std::vector<std::pair<std::size_t, std::size_t>> wordSpans(std::string_view text);

}  // namespace WordEdits

}  // namespace qev
