#include "WordEdits.h"

#include "WordText.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <unordered_map>

namespace qev::WordEdits {

namespace {

// Cuts this close behave as one.
constexpr double fuseTolerance = 0.01;
// Cells of the longest-common-subsequence table kept at once (32 MB of uint32). A larger table
// keeps every k-th row and fills the rows between two of them again as the walk reaches them.
constexpr std::size_t tableBudget = std::size_t(1) << 23;
// Steps an exact match may take: the table's cells and the distance walk's diagonals (about the
// distance squared). An edit past it changed so much of the text that which of the few kept
// words keep their identifiers matters little, and one pass pairs them instead; a caption edit
// runs on the window's thread and must not hold it for seconds.
constexpr std::size_t exactWork = tableBudget;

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
// nothing once it passes `limit`, so that the walk's cost stays bounded by it.
std::optional<std::size_t> editDistance(const std::vector<int>& a, const std::vector<int>& b, std::size_t limit) {
    const long n = long(a.size()), m = long(b.size());
    const long most = std::min(n + m, long(limit));
    if (std::labs(n - m) > most) return std::nullopt;
    std::vector<long> reach(std::size_t(2 * most + 3), 0);
    const long offset = most + 1;
    for (long d = 0; d <= most; ++d) {
        for (long k = -d; k <= d; k += 2) {
            long x = (k == -d || (k != d && reach[std::size_t(offset + k - 1)] < reach[std::size_t(offset + k + 1)]))
                         ? reach[std::size_t(offset + k + 1)]
                         : reach[std::size_t(offset + k - 1)] + 1;
            long y = x - k;
            while (x < n && y < m && a[std::size_t(x)] == b[std::size_t(y)]) {
                ++x;
                ++y;
            }
            reach[std::size_t(offset + k)] = x;
            if (x >= n && y >= m) return std::size_t(d);
        }
    }
    return std::nullopt;
}

// Pairs in one pass what an edit that rewrote most of the text kept: equal keys at the end of
// both, and equal keys at the same place counted from the start (a word corrected here and
// there among the rewritten ones, or every other word rewritten).
void matchInOnePass(const std::vector<int>& a, const std::vector<int>& b, std::size_t oldBase, std::size_t newBase,
                    std::vector<std::optional<std::size_t>>& partner) {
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

// Matches new texts to old words as the walk over the full table of longest common
// subsequences of the suffixes does: an equal pair at the current position is taken at once;
// otherwise the old word is passed over when that keeps the longest common subsequence, else
// the text is new. Fills `partner` (new index -> old index).
//
// Every cell that walk visits lies on an optimal path, and an optimal path of an edit of
// distance D stays within the diagonals (M-N-D)/2 … (M-N+D)/2 of the table. The table is
// therefore filled on those diagonals only (one more on each side for the walk's neighbours;
// cells outside count as 0, which can only lower a value off every optimal path): the walk then
// takes exactly the steps it takes on the full table, in time and memory of about N × D.
void matchAlongWalk(const std::vector<int>& a, const std::vector<int>& b, std::size_t oldBase, std::size_t newBase,
                    std::vector<std::optional<std::size_t>>& partner) {
    const long n = long(a.size()), m = long(b.size());
    if (n == 0 || m == 0) return;
    const std::size_t limit = std::min(exactWork / std::size_t(n + 1), std::size_t(std::sqrt(double(exactWork))));
    const auto within = editDistance(a, b, limit);
    if (!within) {
        matchInOnePass(a, b, oldBase, newBase, partner);
        return;
    }
    const long distance = long(*within);
    const long delta = m - n;
    const long low = std::max(-n, (delta - distance) / 2 - 2);
    const long high = std::min(m, (delta + distance) / 2 + 2);
    const std::size_t width = std::size_t(high - low + 1);

    // Row i holds the columns j = i + low … i + high, at index j - i - low.
    auto fillRow = [&](long i, const std::uint32_t* below, std::uint32_t* row) {
        const int key = a[std::size_t(i)];
        for (long t = long(width) - 1; t >= 0; --t) {
            const long j = i + low + t;
            if (j < 0 || j >= m) {
                row[t] = 0;
            } else if (key == b[std::size_t(j)]) {
                row[t] = below[t] + 1;
            } else {
                const std::uint32_t down = t > 0 ? below[t - 1] : 0;
                const std::uint32_t right = t + 1 < long(width) ? row[t + 1] : 0;
                row[t] = std::max(down, right);
            }
        }
    };

    // Rows filled at a time: all of them when the band fits the budget.
    const long rowsPerBlock =
        std::size_t(n) * width <= tableBudget ? n : std::max<long>(1, std::min<long>(n, long(std::sqrt(double(n)))));
    std::vector<std::uint32_t> checkpoints;
    const std::vector<std::uint32_t> zeros(width, 0);
    if (rowsPerBlock < n) {
        // Every rowsPerBlock-th row, kept for filling its block again.
        checkpoints.assign(std::size_t(n / rowsPerBlock + 1) * width, 0);
        std::vector<std::uint32_t> row(width), below(width, 0);
        for (long i = n - 1; i >= 0; --i) {
            fillRow(i, below.data(), row.data());
            if (i % rowsPerBlock == 0)
                std::copy(row.begin(), row.end(), checkpoints.begin() + long(std::size_t(i / rowsPerBlock) * width));
            std::swap(row, below);
        }
    }

    std::vector<std::uint32_t> block;
    long blockFirst = -1, blockLast = -1;
    auto loadBlock = [&](long first) {
        blockFirst = first;
        blockLast = std::min(n, first + rowsPerBlock);
        block.assign(std::size_t(blockLast - blockFirst + 1) * width, 0);
        const std::uint32_t* last =
            blockLast == n ? zeros.data() : checkpoints.data() + std::size_t(blockLast / rowsPerBlock) * width;
        std::copy(last, last + width, block.begin() + long(std::size_t(blockLast - blockFirst) * width));
        for (long i = blockLast - 1; i >= blockFirst; --i) {
            std::uint32_t* row = block.data() + std::size_t(i - blockFirst) * width;
            fillRow(i, row + width, row);
        }
    };
    auto cell = [&](long i, long j) -> std::uint32_t {
        if (i >= n || j >= m) return 0;
        const long t = j - i - low;
        if (t < 0 || t >= long(width)) return 0;
        return block[std::size_t(i - blockFirst) * width + std::size_t(t)];
    };

    long i = 0, j = 0;
    loadBlock(0);
    while (j < m && i < n) {
        if (i >= blockLast) loadBlock(blockLast);
        if (a[std::size_t(i)] == b[std::size_t(j)]) {
            partner[newBase + std::size_t(j)] = oldBase + std::size_t(i);
            ++i;
            ++j;
        } else if (cell(i + 1, j) >= cell(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }
}

}  // namespace

std::vector<Word> align(const std::vector<Word>& old, const std::vector<std::string>& texts) {
    const std::size_t n = old.size(), m = texts.size();
    std::vector<std::optional<std::size_t>> partner(m);
    // Equal texts at the front pair up exactly as the walk pairs them (an equal pair is taken
    // at once), without normalising their keys: one corrected word in a two-hour transcript
    // costs a table over the rest only, and that table is a thin band.
    auto sameKey = [&](std::size_t i, std::size_t j) {
        return old[i].text == texts[j] || word_text::matchKey(old[i].text) == word_text::matchKey(texts[j]);
    };
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && sameKey(prefix, prefix)) {
        partner[prefix] = prefix;
        ++prefix;
    }
    if (prefix < n && prefix < m) {
        KeyNumbers numbers;
        std::vector<int> oldKeys, newKeys;
        oldKeys.reserve(n - prefix);
        newKeys.reserve(m - prefix);
        for (std::size_t i = prefix; i < n; ++i) oldKeys.push_back(numbers.number(old[i].text));
        for (std::size_t j = prefix; j < m; ++j) newKeys.push_back(numbers.number(texts[j]));
        matchAlongWalk(oldKeys, newKeys, prefix, prefix, partner);
    }

    std::vector<std::optional<Word>> placed(m);
    for (std::size_t j = 0; j < m; ++j) {
        if (!partner[j]) continue;
        Word word = old[*partner[j]];
        word.text = texts[j];
        placed[j] = std::move(word);
    }
    for (std::size_t j = 0; j < m;) {
        if (placed[j]) {
            ++j;
            continue;
        }
        std::size_t e = j;
        while (e < m && !placed[e]) ++e;
        const double count = double(e - j);
        double lower = j > 0 ? placed[j - 1]->end : (n > 0 ? old.front().start : 0.0);
        double upper = e < m ? placed[e]->start : (n > 0 ? old.back().end : lower + 0.5 * count);
        double span = upper - lower;
        if (span < 0.15 * count) span = 0.3 * count;
        const double step = span / count;
        for (std::size_t k = 0; k < e - j; ++k) {
            double start = lower + step * double(k);
            placed[j + k] = Word(texts[j + k], start, start + step, 0.5);
        }
        j = e;
    }
    std::vector<Word> result;
    result.reserve(m);
    for (auto& slot : placed) result.push_back(std::move(*slot));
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

std::vector<std::string> splitWords(std::string_view text) {
    const QString all = QString::fromUtf8(text.data(), qsizetype(text.size()));
    std::vector<std::string> pieces;
    qsizetype begin = -1;
    auto flush = [&](qsizetype end) {
        if (begin >= 0 && end > begin) pieces.push_back(all.mid(begin, end - begin).toStdString());
        begin = -1;
    };
    for (qsizetype i = 0; i < all.size(); ++i) {
        // Whitespace is all in the basic plane, so surrogate halves never count as space.
        if (all.at(i).isSpace()) {
            flush(i);
        } else if (begin < 0) {
            begin = i;
        }
    }
    flush(all.size());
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
