#include "WordEdits.h"

#include "WordText.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qev::WordEdits {

namespace {

// Cuts this close behave as one.
constexpr double fuseTolerance = 0.01;
// Largest table of the longest-common-subsequence search, in cells (16 MB of int32).
constexpr std::size_t tableBudget = std::size_t(1) << 22;

// Matches texts [newBegin, newEnd) to old words [oldBegin, oldEnd) along a longest common
// subsequence of their keys, filling `partner` (new index -> old index). The table holds, at
// (i, j), the length of that subsequence for old words i... and new texts j...; the walk takes
// an equal pair at once and, on a tie, passes over the old word before declaring a text new.
// A table over the budget keeps only a band of columns around the diagonal of each row (cells
// outside count as 0): words inserted or removed in runs of up to about the band's width still
// align as with the full table, and memory stays bounded whatever the edit.
void matchTable(const std::vector<QString>& oldKeys, std::size_t oldBegin, std::size_t oldEnd,
                const std::vector<QString>& newKeys, std::size_t newBegin, std::size_t newEnd,
                std::vector<std::optional<std::size_t>>& partner) {
    const std::size_t n = oldEnd - oldBegin, m = newEnd - newBegin;
    if (n == 0 || m == 0) return;
    const std::size_t width = std::max<std::size_t>(1, std::min(m, tableBudget / (n + 1)));
    std::vector<std::uint32_t> table((n + 1) * width, 0);
    // First column held by row i: the band centred on the rectangle's diagonal.
    auto rowStart = [&](std::size_t i) -> std::size_t {
        if (width == m) return 0;
        const double centre = double(i) * double(m) / double(n);
        const double first = centre - double(width / 2);
        return first <= 0 ? 0 : std::min(std::size_t(first), m - width);
    };
    auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t {
        if (i >= n || j >= m) return 0;
        const std::size_t first = rowStart(i);
        if (j < first || j >= first + width) return 0;
        return table[i * width + (j - first)];
    };
    for (std::size_t i = n; i-- > 0;) {
        const QString& key = oldKeys[oldBegin + i];
        const std::size_t first = rowStart(i);
        std::uint32_t* row = &table[i * width];
        for (std::size_t j = first + width; j-- > first;) {
            std::uint32_t value;
            if (key == newKeys[newBegin + j]) {
                value = cell(i + 1, j + 1) + 1;
            } else {
                value = std::max(cell(i + 1, j), j + 1 < first + width ? row[j + 1 - first] : cell(i, j + 1));
            }
            row[j - first] = value;
        }
    }
    std::size_t i = 0, j = 0;
    while (j < m && i < n) {
        if (oldKeys[oldBegin + i] == newKeys[newBegin + j]) {
            partner[newBegin + j] = oldBegin + i;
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
    // Equal texts have equal keys: the keys, which cost a normalisation each, are made only
    // where the texts differ and for the changed middle, so one corrected word in a two-hour
    // transcript does not normalise every word of it twice.
    auto sameKey = [&](std::size_t i, std::size_t j) {
        return old[i].text == texts[j] || word_text::matchKey(old[i].text) == word_text::matchKey(texts[j]);
    };

    std::vector<std::optional<std::size_t>> partner(m);
    // Equal keys at the front pair up exactly as the walk over the full table would pair them.
    // Equal keys at the back are paired directly too, so an edit costs a table over the changed
    // middle only: the full table of a two-hour transcript would take gigabytes.
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && sameKey(prefix, prefix)) {
        partner[prefix] = prefix;
        ++prefix;
    }
    std::size_t suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && sameKey(n - 1 - suffix, m - 1 - suffix)) {
        partner[m - 1 - suffix] = n - 1 - suffix;
        ++suffix;
    }
    const std::size_t oldMid = n - prefix - suffix, newMid = m - prefix - suffix;
    if (oldMid > 0 && newMid > 0) {
        // Indexed as the words are; only the middle is filled and read.
        std::vector<QString> oldKeys(n), newKeys(m);
        for (std::size_t i = prefix; i < prefix + oldMid; ++i) oldKeys[i] = word_text::matchKey(old[i].text);
        for (std::size_t j = prefix; j < prefix + newMid; ++j) newKeys[j] = word_text::matchKey(texts[j]);
        matchTable(oldKeys, prefix, prefix + oldMid, newKeys, prefix, prefix + newMid, partner);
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
