#include "WordEdits.h"

#include "WordText.h"

#include <QChar>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <unordered_map>

namespace qev::WordEdits {

namespace {

// Cuts this close behave as one.
constexpr double fuseTolerance = 0.01;
// Cells of the alignment table kept at once (32 MB of 8-byte cells). A larger table keeps every
// k-th row and fills the rows between two of them again as the walk reaches them.
constexpr std::size_t tableBudget = std::size_t(1) << 22;
// Steps one exact match may take: the table's cells and the distance walk's diagonals (about the
// distance squared). A stretch that changed more than that is split at what both texts share
// before it is walked; a caption edit runs on the window's thread and must not hold it for seconds.
constexpr std::size_t exactWork = std::size_t(1) << 23;
// Steps one whole edit may take over all its stretches, their failed tries and their anchors.
constexpr std::size_t editWork = 4 * exactWork;
// Lengths of the runs of words tried as anchors, shortest first: a single word unique in both
// texts, then runs long enough to be unique in a transcript of a few common words.
constexpr std::size_t anchorLengths[] = {1, 2, 4, 8, 16, 32};

// Steps taken by the last edit on this thread.
thread_local std::size_t lastCells = 0;

// What is left of one edit's steps.
class Work {
public:
    std::size_t left() const { return used_ < editWork ? editWork - used_ : 0; }
    void spend(std::size_t cells) { used_ += cells; }
    std::size_t used() const { return used_; }

private:
    std::size_t used_ = 0;
};

using Keys = std::span<const int>;
using Partners = std::vector<std::optional<std::size_t>>;

// The match keys as small integers: equal numbers for equal keys. A text's key is normalised
// once however often the text occurs; a transcript repeats most of its words.
class KeyNumbers {
public:
    int number(const std::string& text) {
        if (auto known = byText_.find(text); known != byText_.end()) return known->second;
        const QString key = word_text::matchKey(text);
        auto found = byKey_.constFind(key);
        const int id = found != byKey_.constEnd() ? found.value() : int(byKey_.size());
        if (found == byKey_.constEnd()) byKey_.insert(key, id);
        byText_.emplace(text, id);
        return id;
    }

private:
    std::unordered_map<std::string, int> byText_;
    QHash<QString, int> byKey_;
};

// The fewest old words dropped plus new texts added that turn `a` into `b` (Myers' greedy walk
// over diagonals; time grows with the sizes times that number, memory with the sizes only), or
// nothing once it passes `limit` or its steps pass `steps`, so that the walk's cost stays bounded.
std::optional<std::size_t> editDistance(Keys a, Keys b, std::size_t limit, std::size_t steps, Work& work) {
    const long n = long(a.size()), m = long(b.size());
    const long most = std::min(n + m, long(limit));
    if (std::labs(n - m) > most) return std::nullopt;
    std::vector<long> reach(std::size_t(2 * most + 3), 0);
    const long offset = most + 1;
    std::size_t taken = 0;
    std::optional<std::size_t> found;
    for (long d = 0; d <= most && !found && taken <= steps; ++d) {
        for (long k = -d; k <= d; k += 2) {
            long x = (k == -d || (k != d && reach[std::size_t(offset + k - 1)] < reach[std::size_t(offset + k + 1)]))
                         ? reach[std::size_t(offset + k + 1)]
                         : reach[std::size_t(offset + k - 1)] + 1;
            long y = x - k;
            const long from = x;
            while (x < n && y < m && a[std::size_t(x)] == b[std::size_t(y)]) {
                ++x;
                ++y;
            }
            taken += std::size_t(x - from) + 1;
            reach[std::size_t(offset + k)] = x;
            if (x >= n && y >= m) {
                found = std::size_t(d);
                break;
            }
        }
    }
    work.spend(taken);
    return taken <= steps ? found : std::nullopt;
}

// Pairs what a stretch too changed to walk kept: equal keys at the end of both, and equal keys
// at the same place counted from the start (a word corrected here and there among the
// rewritten ones, or every other word rewritten).
void matchInOnePass(Keys a, Keys b, std::size_t oldBase, std::size_t newBase, Partners& partner) {
    const std::size_t n = a.size(), m = b.size();
    std::size_t suffix = 0;
    while (suffix < n && suffix < m && a[n - 1 - suffix] == b[m - 1 - suffix]) {
        partner[newBase + m - 1 - suffix] = oldBase + n - 1 - suffix;
        ++suffix;
    }
    const std::size_t before = std::min(n, m) - suffix;
    for (std::size_t k = 0; k < before; ++k)
        if (a[k] == b[k]) partner[newBase + k] = oldBase + k;
}

// The score of an alignment from some cell on: every kept pair adds `keptPair`, every run of
// dropped old words and new texts between two kept pairs (or at either end) costs 1. Any number
// of runs costs less than one kept pair, so the longest alignments stay the longest; among them
// the one that keeps the edit together in the fewest places wins.
using Score = std::int64_t;
constexpr Score keptPair = Score(1) << 31;
// Cells outside the band no optimal path enters.
constexpr Score never = -(Score(1) << 61);

// A cell holds the best score from it on when the step before was a drop (a run already open),
// and in its lowest bit whether the score after a kept pair (or at the start), where a drop opens
// a run, is the same or one less.
using Cell = std::uint64_t;
inline Cell packCell(Score open, Score closed) { return Cell(open) << 1 | (open == closed ? 1 : 0); }
inline Score inRun(Cell c) { return Score(c) >> 1; }
inline Score afterPair(Cell c) { return inRun(c) - ((c & 1) ? 0 : 1); }

// Matches new texts to old words along a longest common subsequence of their keys that keeps
// the dropped old words and the new texts in the fewest runs (the table of the suffixes' best
// scores, walked from the start: on equal scores an equal pair is taken first, then the old word
// is dropped, then the text is new). Fills `partner` (new index -> old index) and returns true,
// or returns false having paired nothing when the walk would take more than `budget` steps.
//
// Every longest alignment of an edit of distance D stays within the diagonals (M-N-D)/2 …
// (M-N+D)/2 of the table. The table is therefore filled on those diagonals only (one more on each
// side for the walk's neighbours; cells outside score `never`, which only lowers paths that are
// not longest anyway), in time and memory of about N × D.
bool matchAlongWalk(Keys a, Keys b, std::size_t oldBase, std::size_t newBase, Partners& partner, std::size_t budget,
                    Work& work) {
    const long n = long(a.size()), m = long(b.size());
    if (n == 0 || m == 0) return true;
    const std::size_t limit = std::min(budget / std::size_t(n + 1), std::size_t(std::sqrt(double(exactWork))));
    const auto within = editDistance(a, b, limit, budget, work);
    if (!within) return false;
    const long distance = long(*within);
    const long delta = m - n;
    const long low = std::max(-n, (delta - distance) / 2 - 2);
    const long high = std::min(m, (delta + distance) / 2 + 2);
    const std::size_t width = std::size_t(high - low + 1);
    const Cell outside = packCell(never, never);

    // Row n: nothing left of the old words; the texts left over are one run.
    std::vector<Cell> lastRow(width);
    for (std::size_t t = 0; t < width; ++t) {
        const long j = n + low + long(t);
        lastRow[t] = j < 0 || j > m ? outside : packCell(0, j < m ? -1 : 0);
    }

    // Row i holds the columns j = i + low … i + high, at index j - i - low.
    auto fillRow = [&](long i, const Cell* below, Cell* row) {
        const int key = a[std::size_t(i)];
        for (long t = long(width) - 1; t >= 0; --t) {
            const long j = i + low + t;
            if (j < 0 || j > m) {
                row[t] = outside;
            } else if (j == m) {
                row[t] = packCell(0, -1);  // the old words left over are one run
            } else {
                const Score down = t > 0 ? inRun(below[t - 1]) : never;
                const Score right = t + 1 < long(width) ? inRun(row[t + 1]) : never;
                Score open = std::max(down, right), closed = open - 1;
                if (key == b[std::size_t(j)]) {
                    const Score kept = afterPair(below[t]) + keptPair;
                    open = std::max(open, kept);
                    closed = std::max(closed, kept);
                }
                row[t] = packCell(open, closed);
            }
        }
        work.spend(width);
    };

    // Rows filled at a time: all of them when the band fits the budget.
    const long rowsPerBlock =
        std::size_t(n) * width <= tableBudget ? n : std::max<long>(1, std::min<long>(n, long(std::sqrt(double(n)))));
    std::vector<Cell> checkpoints;
    if (rowsPerBlock < n) {
        // Every rowsPerBlock-th row, kept for filling its block again.
        checkpoints.assign(std::size_t(n / rowsPerBlock + 1) * width, outside);
        std::vector<Cell> row(width), below = lastRow;
        for (long i = n - 1; i >= 0; --i) {
            fillRow(i, below.data(), row.data());
            if (i % rowsPerBlock == 0)
                std::copy(row.begin(), row.end(), checkpoints.begin() + long(std::size_t(i / rowsPerBlock) * width));
            std::swap(row, below);
        }
    }

    std::vector<Cell> block;
    long blockFirst = -1, blockLast = -1;
    auto loadBlock = [&](long first) {
        blockFirst = first;
        blockLast = std::min(n, first + rowsPerBlock);
        block.assign(std::size_t(blockLast - blockFirst + 1) * width, outside);
        const Cell* last =
            blockLast == n ? lastRow.data() : checkpoints.data() + std::size_t(blockLast / rowsPerBlock) * width;
        std::copy(last, last + width, block.begin() + long(std::size_t(blockLast - blockFirst) * width));
        for (long i = blockLast - 1; i >= blockFirst; --i) {
            Cell* row = block.data() + std::size_t(i - blockFirst) * width;
            fillRow(i, row + width, row);
        }
    };
    auto cell = [&](long i, long j) -> Cell {
        const long t = j - i - low;
        if (t < 0 || t >= long(width)) return outside;
        return block[std::size_t(i - blockFirst) * width + std::size_t(t)];
    };

    long i = 0, j = 0;
    bool running = false;  // the step before dropped a word or added a text
    loadBlock(0);
    while (j < m && i < n) {
        if (i >= blockLast) loadBlock(blockLast);
        const Cell here = cell(i, j);
        const Score best = running ? inRun(here) : afterPair(here);
        const Score opening = running ? 0 : 1;
        if (a[std::size_t(i)] == b[std::size_t(j)] && afterPair(cell(i + 1, j + 1)) + keptPair == best) {
            partner[newBase + std::size_t(j)] = oldBase + std::size_t(i);
            ++i;
            ++j;
            running = false;
        } else if (inRun(cell(i + 1, j)) - opening == best) {
            ++i;
            running = true;
        } else {
            ++j;
            running = true;
        }
    }
    return true;
}

// Pairs (old, new) of the first positions of runs of `length` keys that occur once in `a` and
// once in `b`, the longest chain of them in order in both (patience sorting), as a patience
// diff anchors on lines unique to both sides.
std::vector<std::pair<std::size_t, std::size_t>> uniqueAnchors(Keys a, Keys b, std::size_t length, Work& work) {
    const std::size_t n = a.size(), m = b.size();
    if (n < length || m < length) return {};
    auto runKey = [&](Keys s, std::size_t at) {
        std::uint64_t h = 0;
        for (std::size_t t = 0; t < length; ++t) {
            h = (h ^ std::uint64_t(std::uint32_t(s[at + t]))) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
        return h;
    };
    struct Seen {
        std::uint32_t inOld = 0, inNew = 0;
        std::size_t atOld = 0;
    };
    std::unordered_map<std::uint64_t, Seen> seen;
    seen.reserve(n + m);
    for (std::size_t i = 0; i + length <= n; ++i) {
        Seen& s = seen[runKey(a, i)];
        if (s.inOld++ == 0) s.atOld = i;
    }
    std::vector<std::pair<std::size_t, std::size_t>> candidates;  // (new, old), in new order
    std::vector<std::uint64_t> newKeys(m - length + 1);
    for (std::size_t j = 0; j + length <= m; ++j) {
        newKeys[j] = runKey(b, j);
        if (auto it = seen.find(newKeys[j]); it != seen.end()) ++it->second.inNew;
    }
    for (std::size_t j = 0; j + length <= m; ++j) {
        const auto it = seen.find(newKeys[j]);
        if (it == seen.end() || it->second.inOld != 1 || it->second.inNew != 1) continue;
        const std::size_t i = it->second.atOld;
        // Equal hashes of unequal runs are no anchor.
        if (std::equal(a.begin() + long(i), a.begin() + long(i + length), b.begin() + long(j)))
            candidates.emplace_back(j, i);
    }
    work.spend((n + m) * (length + 2) + candidates.size());

    // The longest chain rising in old positions: tails[k] ends the best chain of k + 1.
    std::vector<std::size_t> tails, before(candidates.size());
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), candidates[c].second,
                                         [&](std::size_t t, std::size_t old) { return candidates[t].second < old; });
        before[c] = at == tails.begin() ? candidates.size() : *(at - 1);
        if (at == tails.end()) {
            tails.push_back(c);
        } else {
            *at = c;
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> chain;
    for (std::size_t c = tails.empty() ? candidates.size() : tails.back(); c < candidates.size(); c = before[c])
        chain.emplace_back(candidates[c].second, candidates[c].first);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// Pairs new texts with old words. A stretch within the step bound is walked exactly; one past
// it is split at what both texts share (their common end, then runs unique in both) and each
// piece is taken the same way, so an edit in one place never moves the words of another. Only
// a piece that alone exceeds the bound, or any piece once the edit's steps are spent, is paired
// by position.
void matchAll(Keys a, Keys b, std::size_t oldBase, std::size_t newBase, Partners& partner, Work& work) {
    struct Stretch {
        std::size_t oldFirst, oldEnd, newFirst, newEnd;
        bool piece;  // lies between anchors
    };
    auto trimEnd = [&](Stretch& s) {
        while (s.oldFirst < s.oldEnd && s.newFirst < s.newEnd && a[s.oldEnd - 1] == b[s.newEnd - 1])
            partner[newBase + --s.newEnd] = oldBase + --s.oldEnd;
    };
    std::vector<Stretch> pending{{0, a.size(), 0, b.size(), false}};
    while (!pending.empty()) {
        Stretch s = pending.back();
        pending.pop_back();
        // An equal pair at the front is taken at once, as the walk takes it. A piece between
        // anchors is trimmed at its end too, as a patience diff trims it: text pasted or removed
        // inside it then lies between its kept words, which the walk (taking the first equal
        // pair it reaches) could otherwise pair with equal words of what was pasted or removed.
        while (s.oldFirst < s.oldEnd && s.newFirst < s.newEnd && a[s.oldFirst] == b[s.newFirst])
            partner[newBase + s.newFirst++] = oldBase + s.oldFirst++;
        if (s.piece) trimEnd(s);
        if (s.oldFirst == s.oldEnd || s.newFirst == s.newEnd) continue;
        const Keys sa = a.subspan(s.oldFirst, s.oldEnd - s.oldFirst);
        const Keys sb = b.subspan(s.newFirst, s.newEnd - s.newFirst);
        const std::size_t budget = std::min(exactWork, work.left());
        if (matchAlongWalk(sa, sb, oldBase + s.oldFirst, newBase + s.newFirst, partner, budget, work)) continue;

        trimEnd(s);
        if (s.oldFirst == s.oldEnd || s.newFirst == s.newEnd) continue;
        const Keys ra = a.subspan(s.oldFirst, s.oldEnd - s.oldFirst);
        const Keys rb = b.subspan(s.newFirst, s.newEnd - s.newFirst);
        std::vector<std::pair<std::size_t, std::size_t>> anchors;
        for (std::size_t length : anchorLengths) {
            // Finding anchors costs a few steps a word; without them the piece goes by position.
            if (work.left() < (ra.size() + rb.size()) * (length + 2)) break;
            anchors = uniqueAnchors(ra, rb, length, work);
            if (!anchors.empty()) break;
        }
        if (anchors.empty()) {
            matchInOnePass(ra, rb, oldBase + s.oldFirst, newBase + s.newFirst, partner);
            continue;
        }
        // The pieces between anchors, pushed last first so that the first is taken first. An
        // anchor's own first pair is made here; the rest of its run is the next piece's front.
        std::size_t oldEnd = s.oldEnd, newEnd = s.newEnd;
        for (auto it = anchors.rbegin(); it != anchors.rend(); ++it) {
            const std::size_t oldAt = s.oldFirst + it->first, newAt = s.newFirst + it->second;
            partner[newBase + newAt] = oldBase + oldAt;
            pending.push_back({oldAt + 1, oldEnd, newAt + 1, newEnd, true});
            oldEnd = oldAt;
            newEnd = newAt;
        }
        pending.push_back({s.oldFirst, oldEnd, s.newFirst, newEnd, true});
    }
}

// The cuts as sorted, disjoint spans [start, end), for placing new words around them.
class CutSpans {
public:
    explicit CutSpans(const std::vector<Cut>& cuts) {
        for (const auto& cut : cuts) {
            if (cut.start < cut.end) spans_.push_back({cut.start, cut.end});
        }
        std::sort(spans_.begin(), spans_.end());
        std::vector<std::pair<double, double>> fused;
        for (const auto& span : spans_) {
            if (!fused.empty() && span.first <= fused.back().second) {
                fused.back().second = std::max(fused.back().second, span.second);
            } else {
                fused.push_back(span);
            }
        }
        spans_ = std::move(fused);
    }
    bool contains(double t) const {
        auto after = std::upper_bound(spans_.begin(), spans_.end(), t,
                                      [](double time, const auto& span) { return time < span.first; });
        return after != spans_.begin() && t < std::prev(after)->second;
    }
    // The longest uncut stretch of [lower, upper], if it has any length.
    std::optional<std::pair<double, double>> longestFree(double lower, double upper) const {
        std::optional<std::pair<double, double>> best;
        double from = lower;
        auto consider = [&](double to) {
            if (to > from && (!best || to - from > best->second - best->first)) best = std::pair(from, to);
        };
        auto span = std::upper_bound(spans_.begin(), spans_.end(), lower,
                                     [](double time, const auto& s) { return time < s.first; });
        if (span != spans_.begin() && std::prev(span)->second > lower) from = std::prev(span)->second;
        for (; span != spans_.end() && span->first < upper; ++span) {
            consider(std::min(span->first, upper));
            from = std::max(from, span->second);
        }
        consider(upper);
        return best;
    }

private:
    std::vector<std::pair<double, double>> spans_;
};

}  // namespace

std::size_t lastAlignSteps() { return lastCells; }

std::vector<Word> align(std::span<const Word> old, std::span<const std::string> texts) {
    return align(old, texts, Surroundings{});
}

std::vector<Word> align(std::span<const Word> old, std::span<const std::string> texts, const Surroundings& around) {
    const std::size_t n = old.size(), m = texts.size();
    std::vector<std::optional<std::size_t>> partner(m);
    // Equal texts at the front and at the back pair up without normalising their keys (some
    // longest alignment with the fewest runs pairs them): one corrected word in a two-hour
    // transcript costs a table over that word's surroundings only.
    auto sameKey = [&](std::size_t i, std::size_t j) {
        return old[i].text == texts[j] || word_text::matchKey(old[i].text) == word_text::matchKey(texts[j]);
    };
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && sameKey(prefix, prefix)) {
        partner[prefix] = prefix;
        ++prefix;
    }
    std::size_t suffix = 0;
    while (prefix + suffix < n && prefix + suffix < m && sameKey(n - 1 - suffix, m - 1 - suffix)) {
        partner[m - 1 - suffix] = n - 1 - suffix;
        ++suffix;
    }
    if (prefix + suffix < n && prefix + suffix < m) {
        KeyNumbers numbers;
        std::vector<int> oldKeys, newKeys;
        oldKeys.reserve(n - prefix - suffix);
        newKeys.reserve(m - prefix - suffix);
        for (std::size_t i = prefix; i < n - suffix; ++i) oldKeys.push_back(numbers.number(old[i].text));
        for (std::size_t j = prefix; j < m - suffix; ++j) newKeys.push_back(numbers.number(texts[j]));
        Work work;
        matchAll(oldKeys, newKeys, prefix, prefix, partner, work);
        lastCells = work.used();
    } else {
        lastCells = 0;
    }

    // Built in order straight into the result: a matched text is its old word, a run of
    // unmatched ones takes its time from the word before it (the result's last) and the next
    // matched one. A long transcript's every word passes here, so nothing is made twice.
    std::vector<Word> result;
    result.reserve(m);
    const CutSpans cuts(around.cuts);
    for (std::size_t j = 0; j < m;) {
        if (partner[j]) {
            result.push_back(old[*partner[j]]);
            result.back().text = texts[j];
            ++j;
            continue;
        }
        std::size_t e = j;
        while (e < m && !partner[e]) ++e;
        const double count = double(e - j);
        double lower = j > 0 ? result.back().end : around.before ? *around.before : n > 0 ? old.front().start : 0.0;
        const std::optional<double> next = e < m ? std::optional(old[*partner[e]].start) : around.after;
        double upper = 0;
        if (next) {
            // The run shares whatever time there is before the next kept word, however short, so
            // that its words stay in order before that word. A word before them that runs on
            // past that start leaves the run no time: it starts where the next word does.
            lower = std::min(lower, *next);
            upper = *next;
        } else {
            // Nothing follows: the run may take its time after the last word.
            upper = n > 0 ? old.back().end : lower + 0.5 * count;
            if (upper - lower < 0.15 * count) upper = lower + 0.3 * count;
        }
        // Out of the cuts: the longest uncut stretch of that time; else, when its end is cut too,
        // of the time from the start of the word before (the run may overlap that word, never
        // precede it); else an uncut instant.
        const double earliest = std::min(lower, j > 0                ? result.back().start
                                                : around.beforeStart ? *around.beforeStart
                                                                     : lower);
        std::optional<std::pair<double, double>> free = cuts.longestFree(lower, upper);
        if (!free && cuts.contains(upper)) free = cuts.longestFree(earliest, upper);
        if (free) {
            lower = free->first;
            upper = free->second;
        } else if (!cuts.contains(upper)) {
            lower = upper;
        } else if (!cuts.contains(lower)) {
            upper = lower;
        }
        const double span = upper - lower;
        const double step = span / count;
        for (std::size_t k = 0; k < e - j; ++k) {
            // The last word ends exactly at the bound, never past it by rounding.
            const double start = lower + step * double(k);
            const double end = k + 1 == e - j ? upper : lower + step * double(k + 1);
            result.emplace_back(texts[j + k], std::min(start, end), end, 0.5);
        }
        j = e;
    }
    return result;
}

std::vector<Cut> merged(const std::vector<Cut>& cuts) {
    std::vector<Cut> sorted = cuts;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Cut& a, const Cut& b) { return a.start < b.start; });
    std::vector<Cut> result;
    result.reserve(sorted.size());
    for (const auto& cut : sorted) {
        if (!result.empty() && cut.start <= result.back().end + fuseTolerance) {
            Cut& last = result.back();
            last.end = std::max(last.end, cut.end);
            if (cut.reason == Cut::Reason::manual) last.reason = Cut::Reason::manual;
        } else {
            result.push_back(cut);
        }
    }
    return result;
}

std::vector<std::pair<std::size_t, std::size_t>> wordSpans(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    constexpr std::size_t none = std::string_view::npos;
    std::size_t begin = none;
    for (std::size_t at = 0; at < text.size();) {
        // One character decoded from UTF-8; a broken sequence counts byte by byte, never as space.
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        std::size_t taken = 1;
        while (taken < length && at + taken < text.size() &&
               (static_cast<unsigned char>(text[at + taken]) & 0xC0) == 0x80)
            code = (code << 6) | (static_cast<unsigned char>(text[at + taken++]) & 0x3F);
        const bool space = (lead < 0x80 || (lead >= 0xC0 && taken == length)) && QChar::isSpace(code);
        if (space && begin != none) {
            spans.emplace_back(begin, at);
            begin = none;
        } else if (!space && begin == none) {
            begin = at;
        }
        at += taken == length ? length : 1;
    }
    if (begin != none) spans.emplace_back(begin, text.size());
    return spans;
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> pieces;
    for (const auto& [first, end] : wordSpans(text)) pieces.emplace_back(text.substr(first, end - first));
    return pieces;
}

bool replaceText(EditProject& project, const CaptionGroup& group, std::string_view text) {
    const auto pieces = splitWords(text);
    if (pieces.empty() || group.words.empty()) return false;
    auto& words = project.words;
    const QUuid firstID = group.words.front().id, lastID = group.words.back().id;
    auto first = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.id == firstID; });
    auto last = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.id == lastID; });
    if (first == words.end() || last == words.end() || last < first) return false;

    std::vector<Word> fresh;
    fresh.reserve(pieces.size());
    if (group.words.size() == pieces.size()) {
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            Word word = group.words[k];
            word.text = pieces[k];
            fresh.push_back(std::move(word));
        }
    } else {
        const double firstStart = group.words.front().start;
        const double span = group.words.back().end - firstStart;
        const double count = double(pieces.size());
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            fresh.emplace_back(pieces[k], firstStart + span / count * double(k),
                               firstStart + span / count * double(k + 1), 1.0);
        }
        // A forced screen end after the old line stays after the new one.
        if (project.captionBreaks.erase(lastID) > 0) project.captionBreaks.insert(fresh.back().id);
    }

    // The screen leaves cut words out; those inside its span stay, in time order with the new
    // words (cut words first on equal starts).
    std::vector<Word> span;
    for (auto it = first; it != last + 1; ++it) {
        if (project.isCut(it->midpoint())) span.push_back(*it);
    }
    span.insert(span.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    std::stable_sort(span.begin(), span.end(), [](const Word& a, const Word& b) { return a.start < b.start; });
    auto at = words.erase(first, last + 1);
    words.insert(at, std::make_move_iterator(span.begin()), std::make_move_iterator(span.end()));
    return true;
}

bool mergeWithNext(EditProject& project, const CaptionGroup& group) {
    if (group.words.empty()) return false;
    const QUuid lastID = group.words.back().id;
    project.captionBreaks.erase(lastID);
    project.captionJoins.insert(lastID);
    return true;
}

}  // namespace qev::WordEdits
