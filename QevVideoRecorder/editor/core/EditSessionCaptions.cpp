// The edit session's caption and title commands. A caption text change is a step of the undo
// history; the other caption and title commands take none.
#include "EditSession.h"

#include "WordEdits.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <algorithm>
#include <iterator>
#include <limits>

namespace qev {

namespace {

// Trimmed at both ends of . , ! ? ; : « » " and the apostrophe, for a title made from words.
std::string titleText(const std::string& text) {
    static const QString marks = QStringLiteral(".,!?;:«»\"'");
    QString t = QString::fromStdString(text);
    qsizetype begin = 0, end = t.size();
    while (begin < end && marks.contains(t.at(begin))) ++begin;
    while (end > begin && marks.contains(t.at(end - 1))) --end;
    return t.mid(begin, end - begin).toStdString();
}

TitleClip newTitle(std::string text, double start, double end) {
    // The remaining members keep a new title's defaults.
    return TitleClip(std::move(text), start, end);
}

// A break and a join after the same word contradict each other: setting one takes the other off.
void setExclusiveMark(WordIDSet& marks, WordIDSet& opposite, const QUuid& id, bool on) {
    if (on) {
        marks.insert(id);
        opposite.erase(id);
    } else {
        marks.erase(id);
    }
}

// Which of many word identifiers (none twice) each mark set holds: each looked up in a set much
// larger than they are many, else the set's members looked up among them (a change of most of a
// long transcript's words asks for each of them in sets of hundreds of thousands).
class Membership {
public:
    explicit Membership(const std::vector<QUuid>& ids) : ids_(ids) {}

    std::vector<bool> in(const WordIDSet& set) {
        std::vector<bool> held(ids_.size(), false);
        if (ids_.size() * 8 < set.size()) {
            for (std::size_t i = 0; i < ids_.size(); ++i) held[i] = set.count(ids_[i]) > 0;
            return held;
        }
        if (index_.isEmpty()) {
            index_.reserve(qsizetype(ids_.size()));
            for (std::size_t i = 0; i < ids_.size(); ++i) index_.insert(ids_[i], i);
        }
        for (const QUuid& id : set)
            if (const auto at = index_.constFind(id); at != index_.constEnd()) held[*at] = true;
        return held;
    }

private:
    const std::vector<QUuid>& ids_;
    QHash<QUuid, std::size_t> index_;
};

// A set of the identifiers, made at once from them in order.
WordIDSet idSet(std::vector<QUuid> ids) {
    std::sort(ids.begin(), ids.end(), WordIDOrder{});
    return WordIDSet(ids.begin(), ids.end());
}

// Takes `off` out of `set` and puts `on` in: one by one when they are few, else merged in one
// pass over all three in order.
void changeMarks(WordIDSet& set, const WordIDSet& off, const WordIDSet& on) {
    if ((off.size() + on.size()) * 8 < set.size()) {
        for (const auto& id : off) set.erase(id);
        set.insert(on.begin(), on.end());
        return;
    }
    std::vector<QUuid> rest, merged;
    rest.reserve(set.size());
    std::set_difference(set.begin(), set.end(), off.begin(), off.end(), std::back_inserter(rest), WordIDOrder{});
    merged.reserve(rest.size() + on.size());
    std::set_union(rest.begin(), rest.end(), on.begin(), on.end(), std::back_inserter(merged), WordIDOrder{});
    set = WordIDSet(merged.begin(), merged.end());
}

// Caption text read back leniently: lines of words, and the word positions (over the text)
// followed by a row break.
struct CaptionLines {
    std::vector<std::size_t> lineSizes;  // words of each line that has any
    std::vector<std::string> tokens;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // each token's bytes in the text
    std::vector<std::size_t> rowBreaks;
    bool barFirst = false;  // a bar stands before the first word
};

CaptionLines readCaptionLines(std::string_view text) {
    CaptionLines read;
    std::size_t lineStart = 0;
    while (lineStart <= text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const std::size_t before = read.tokens.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        for (const auto& [first, end] : WordEdits::wordSpans(line)) {
            std::string piece(line.substr(first, end - first));
            if (piece == "|") {
                if (read.tokens.empty()) read.barFirst = true;
                if (!read.tokens.empty()) read.rowBreaks.push_back(read.tokens.size() - 1);
                continue;
            }
            bool breakAfter = false;
            if (piece.back() == '|') {
                piece.pop_back();
                breakAfter = true;
            }
            if (piece.empty()) continue;
            read.spans.emplace_back(lineStart + first, lineStart + first + piece.size());
            read.tokens.push_back(std::move(piece));
            if (breakAfter) read.rowBreaks.push_back(read.tokens.size() - 1);
        }
        if (read.tokens.size() > before) read.lineSizes.push_back(read.tokens.size() - before);
        lineStart = lineEnd + 1;
    }
    return read;
}

// Whether times lie in a cut, for many times: the cuts sorted by start with the running largest
// end, one binary search a time (a slip over a long transcript asks for every word).
class CutLookup {
public:
    explicit CutLookup(const std::vector<Cut>& cuts) {
        for (const auto& cut : cuts) spans_.push_back({cut.start, cut.end});
        std::sort(spans_.begin(), spans_.end());
        double reach = -std::numeric_limits<double>::infinity();
        for (auto& span : spans_) {
            reach = std::max(reach, span.second);
            span.second = reach;
        }
    }
    bool contains(double t) const {
        const auto after = std::upper_bound(spans_.begin(), spans_.end(), t,
                                            [](double time, const auto& span) { return time < span.first; });
        return after != spans_.begin() && t < std::prev(after)->second;
    }

private:
    std::vector<std::pair<double, double>> spans_;
};

// One caption screen as a line of the caption text; `starts`, when given, receives where each
// word begins in the line.
void writeLine(const CaptionGroup& group, const WordIDSet& lineBreaks, std::string& line,
               std::vector<std::size_t>* starts = nullptr) {
    line.clear();
    for (std::size_t i = 0; i < group.words.size(); ++i) {
        if (i) line += ' ';
        if (starts) starts->push_back(line.size());
        line += group.words[i].text;
        if (lineBreaks.count(group.words[i].id)) line += " |";
    }
}

// A change of the caption text in bytes: [oldFirst, oldEnd) of the shown text became
// [newFirst, newEnd) of the edited one.
struct ByteChange {
    std::size_t oldFirst, oldEnd, newFirst, newEnd;
};

// The byte offsets in UTF-8 `text` of ascending UTF-16 positions; none when one lies past the
// text's end or inside a character.
std::optional<std::vector<std::size_t>> byteOffsets(std::string_view text, const std::vector<long>& units) {
    std::vector<std::size_t> offsets;
    offsets.reserve(units.size());
    long unit = 0;
    std::size_t byte = 0;
    for (const long wanted : units) {
        while (unit < wanted && byte < text.size()) {
            const auto lead = static_cast<unsigned char>(text[byte]);
            const std::size_t length = lead < 0xC0 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            unit += length == 4 ? 2 : 1;
            byte = std::min(text.size(), byte + length);
        }
        if (unit != wanted) return std::nullopt;
        offsets.push_back(byte);
    }
    return offsets;
}

// The text view's changes in bytes, when they lead from `shown` to `text`: everything between
// them is the same in both.
std::optional<std::vector<ByteChange>> byteChanges(std::string_view shown, std::string_view text,
                                                   std::span<const CaptionTextRange> changed) {
    std::vector<long> newUnits, oldUnits;
    long shift = 0, reached = 0;
    for (const auto& range : changed) {
        if (range.position < reached || range.removed < 0 || range.added < 0 || range.position - shift < 0)
            return std::nullopt;
        newUnits.push_back(range.position);
        newUnits.push_back(long(range.position) + range.added);
        oldUnits.push_back(range.position - shift);
        oldUnits.push_back(range.position - shift + range.removed);
        shift += long(range.added) - range.removed;
        reached = long(range.position) + range.added;
    }
    const auto inNew = byteOffsets(text, newUnits), inOld = byteOffsets(shown, oldUnits);
    if (!inNew || !inOld) return std::nullopt;
    std::vector<ByteChange> changes;
    std::size_t oldAt = 0, newAt = 0;
    for (std::size_t k = 0; k < changed.size(); ++k) {
        const ByteChange change{(*inOld)[2 * k], (*inOld)[2 * k + 1], (*inNew)[2 * k], (*inNew)[2 * k + 1]};
        if (shown.substr(oldAt, change.oldFirst - oldAt) != text.substr(newAt, change.newFirst - newAt))
            return std::nullopt;
        oldAt = change.oldEnd;
        newAt = change.newEnd;
        changes.push_back(change);
    }
    if (shown.substr(oldAt) != text.substr(newAt)) return std::nullopt;
    return changes;
}

bool isSeparator(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// For each token of the edited text (its bytes in `spans`), the old word it is when no change
// reached it: its letters are unchanged, it stands between separators in both texts, and an
// old word of `oldWords` (their bytes in the shown text, ascending) has exactly its bytes there.
std::vector<std::optional<std::size_t>> untouchedTokens(
    std::string_view shown, std::string_view text, const std::vector<ByteChange>& changes,
    const std::vector<std::pair<std::size_t, std::size_t>>& spans,
    const std::vector<std::pair<std::size_t, std::size_t>>& oldWords) {
    std::vector<std::optional<std::size_t>> pins(spans.size());
    std::size_t k = 0;
    for (std::size_t j = 0; j < spans.size(); ++j) {
        const auto [first, end] = spans[j];
        // Changes wholly before the token shift it; one that starts before its end reaches it.
        while (k < changes.size() && changes[k].newEnd <= first) ++k;
        if (k < changes.size() && changes[k].newFirst < end) continue;
        const std::size_t oldFirst = k > 0 ? first - changes[k - 1].newEnd + changes[k - 1].oldEnd : first;
        const std::size_t oldEnd = oldFirst + (end - first);
        const bool apart = (first == 0 || isSeparator(text[first - 1])) &&
                           (end == text.size() || isSeparator(text[end])) &&
                           (oldFirst == 0 || isSeparator(shown[oldFirst - 1])) &&
                           (oldEnd == shown.size() || isSeparator(shown[oldEnd]));
        if (!apart) continue;
        const auto word = std::lower_bound(oldWords.begin(), oldWords.end(), std::pair(oldFirst, std::size_t(0)));
        if (word != oldWords.end() && word->first == oldFirst && word->second == oldEnd)
            pins[j] = std::size_t(word - oldWords.begin());
    }
    return pins;
}

// The words of edited lines: a token pinned to an old word is that word; each stretch of tokens
// between pinned ones is aligned with the old words between them, inside their times.
std::vector<Word> alignBetween(const std::vector<Word>& old, const std::vector<std::string>& tokens,
                               const std::vector<std::optional<std::size_t>>& pins,
                               const WordEdits::Surroundings& around) {
    std::vector<Word> aligned;
    std::size_t oldAt = 0;
    for (std::size_t j = 0;;) {
        std::size_t next = j;
        while (next < tokens.size() && !pins[next]) ++next;
        const std::size_t oldEnd = next < tokens.size() ? *pins[next] : old.size();
        if (next > j) {
            WordEdits::Surroundings between = around;
            if (j > 0) {
                between.before = aligned.back().end;
                between.beforeStart = aligned.back().start;
            }
            if (next < tokens.size()) between.after = old[oldEnd].start;
            // Views into both lists: a stretch may be the whole of a long transcript.
            const std::span<const Word> stretch(old.data() + oldAt, oldEnd - oldAt);
            const std::span<const std::string> texts(tokens.data() + j, next - j);
            std::vector<Word> words = WordEdits::align(stretch, texts, between);
            // One stretch of every token (the whole text replaced) is the result as it is.
            if (j == 0 && next == tokens.size()) return words;
            if (aligned.empty()) aligned.reserve(tokens.size());
            aligned.insert(aligned.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
        }
        if (next == tokens.size()) break;
        if (aligned.empty()) aligned.reserve(tokens.size());
        aligned.push_back(old[oldEnd]);
        oldAt = oldEnd + 1;
        j = next + 1;
    }
    return aligned;
}

}  // namespace

std::optional<std::size_t> EditSession::placeOf(const CaptionTextChange& change, bool forward) const {
    const auto& from = forward ? change.removed : change.inserted;
    const auto& words = project_.words;
    // Where it was last, else just after the word before it, wherever that is now.
    std::size_t at = change.at;
    const auto follows = [&](std::size_t i) {
        return change.before ? i > 0 && i <= words.size() && words[i - 1].id == *change.before : i == 0;
    };
    if (!follows(at)) {
        if (!change.before) return std::nullopt;
        const auto found =
            std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.id == *change.before; });
        if (found == words.end()) return std::nullopt;
        at = std::size_t(found - words.begin()) + 1;
    }
    if (words.size() - at < from.size() || !std::equal(from.begin(), from.end(), words.begin() + long(at)))
        return std::nullopt;
    const std::size_t end = at + from.size();
    if (change.after ? end == words.size() || words[end].id != *change.after : end != words.size()) return std::nullopt;
    // The marks too: one set or taken off otherwise since (a screen joined or split) would be
    // undone along with the change.
    const WordIDSet* sets[] = {&project_.emphasized, &project_.captionBreaks, &project_.captionJoins,
                               &project_.captionLineBreaks};
    for (std::size_t k = 0; k < change.marks.size(); ++k) {
        const auto& on = forward ? change.marks[k].taken : change.marks[k].added;
        const auto& off = forward ? change.marks[k].added : change.marks[k].taken;
        if (!std::all_of(on.begin(), on.end(), [&](const QUuid& id) { return sets[k]->count(id) > 0; }) ||
            std::any_of(off.begin(), off.end(), [&](const QUuid& id) { return sets[k]->count(id) > 0; }))
            return std::nullopt;
    }
    return at;
}

bool EditSession::applyCaptionChange(CaptionTextChange& change, bool forward) {
    if (loadingProject_) return false;
    const auto place = placeOf(change, forward);
    if (!place) return false;
    change.at = *place;
    const auto& from = forward ? change.removed : change.inserted;
    const auto& to = forward ? change.inserted : change.removed;
    emit willChange();
    changeProject([&](EditProject& project) {
        auto& list = project.words;
        const auto at = list.begin() + long(change.at);
        if (from.size() >= to.size()) {
            std::copy(to.begin(), to.end(), at);
            list.erase(at + long(to.size()), at + long(from.size()));
        } else {
            std::copy(to.begin(), to.begin() + long(from.size()), at);
            list.insert(at + long(from.size()), to.begin() + long(from.size()), to.end());
        }
        WordIDSet* sets[] = {&project.emphasized, &project.captionBreaks, &project.captionJoins,
                             &project.captionLineBreaks};
        for (std::size_t k = 0; k < change.marks.size(); ++k) {
            const auto& off = forward ? change.marks[k].taken : change.marks[k].added;
            const auto& on = forward ? change.marks[k].added : change.marks[k].taken;
            changeMarks(*sets[k], off, on);
        }
    });
    ++textVersion_;
    noteChangedWords(change, forward);
    emit projectChanged();
    changeRule(true);
    return true;
}

void EditSession::noteChangedWords(const CaptionTextChange& change, bool forward) {
    changedWords_.reset();
    const auto& from = forward ? change.removed : change.inserted;
    const auto& to = forward ? change.inserted : change.removed;
    // Keywords, breaks and joins set or taken beside the changed words (the line above, the rest
    // of an edited line) widen the stretch to those words, so the screens that show them are made
    // again. Marks of words that went need no place.
    QSet<QUuid> now;
    now.reserve(qsizetype(to.size()));
    for (const Word& word : to) now.insert(word.id);
    QSet<QUuid> gone;
    gone.reserve(qsizetype(from.size()));
    for (const Word& word : from)
        if (!now.contains(word.id)) gone.insert(word.id);
    QSet<QUuid> wanted;
    for (std::size_t k : {std::size_t(0), std::size_t(1), std::size_t(2)}) {
        for (const auto* ids : {&change.marks[k].taken, &change.marks[k].added})
            for (const QUuid& id : *ids)
                if (!now.contains(id) && !gone.contains(id)) wanted.insert(id);
    }
    const auto& words = project_.words;
    std::size_t lo = change.at, hi = change.at + to.size();
    // Such words lie next to the changed ones: looked for outwards from them.
    const std::size_t below = hi;
    for (std::size_t d = 1; !wanted.isEmpty() && (d <= change.at || below + d - 1 < words.size()); ++d) {
        if (d <= change.at && wanted.remove(words[change.at - d].id)) lo = std::min(lo, change.at - d);
        if (below + d - 1 < words.size() && wanted.remove(words[below + d - 1].id)) hi = std::max(hi, below + d);
    }
    changedWords_ = ChangedWords{textVersion_, lo, hi - to.size() + from.size(), hi};
}

std::shared_ptr<const std::vector<CaptionGroup>> EditSession::sharedCaptionGroups() const {
    if (groups_ && groupsVersion_ == textVersion_) return groups_;
    // Made again in place only when no one else holds the screens: what a view holds never
    // changes under it.
    if (groups_ && groups_.use_count() == 1 && groupsVersion_ + 1 == textVersion_ && changedWords_ &&
        changedWords_->version == textVersion_) {
        const ScreenStretch stretch = CaptionGroup::rebuildStretch(
            *groups_, groupFirstWords_, project_.words, project_.cuts, project_.captions.grouping, project_.emphasized,
            project_.captionBreaks, project_.captionJoins, changedWords_->from, changedWords_->oldTo,
            changedWords_->newTo);
        screensMade_ = stretch.newEnd - stretch.first;
        screenChange_ = ScreenChange{textVersion_, stretch};
    } else {
        groups_ = std::make_shared<std::vector<CaptionGroup>>(
            CaptionGroup::build(project_.words, project_.cuts, project_.captions.grouping, project_.emphasized,
                                project_.captionBreaks, project_.captionJoins, &groupFirstWords_));
        screensMade_ = groups_->size();
        screenChange_ = ScreenChange{};
    }
    groupsVersion_ = textVersion_;
    return groups_;
}

std::vector<CaptionGroup> EditSession::captionGroups() const { return *sharedCaptionGroups(); }

EditSession::ScreenChange EditSession::screenChange() const {
    sharedCaptionGroups();
    return screenChange_;
}

std::string EditSession::captionLine(const CaptionGroup& group) const {
    std::string line;
    writeLine(group, project_.captionLineBreaks, line);
    return line;
}

std::string EditSession::captionText() const {
    std::string text, line;
    bool firstLine = true;
    const auto groups = sharedCaptionGroups();
    for (const auto& group : *groups) {
        if (!firstLine) text += '\n';
        firstLine = false;
        writeLine(group, project_.captionLineBreaks, line);
        text += line;
    }
    return text;
}

bool EditSession::applyCaptionText(std::string_view text) { return applyCaptionText(text, {}); }

bool EditSession::applyCaptionText(std::string_view text, std::span<const CaptionTextRange> changed) {
    if (loadingProject_) return true;
    // Let go before the change is applied, so the screens can be brought up to date in place.
    auto groups = sharedCaptionGroups();
    if (groups->empty()) {
        // No screen: no word the text could go onto. Words typed here are refused, and said why.
        if (readCaptionLines(text).tokens.empty()) return true;
        setErrorMessage(std::string(project_.words.empty() ? noWordsNotice : allCutNotice));
        return false;
    }

    // The lines of the text, and how many of them at its start and at its end equal the lines
    // the screens show now: those are left as they are.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const std::size_t oldCount = groups->size(), newCount = lines.size();
    std::string line;
    // Told where the text changed, and that the changes lead from the shown text to this one:
    // the lines before the first change and after the last one are left; only they tell, since
    // a line equal to the one beside it may as well be the one that went.
    std::string shown;
    std::vector<std::size_t> lineStarts;  // in the shown text
    std::optional<std::vector<ByteChange>> changes;
    if (!changed.empty()) {
        for (std::size_t g = 0; g < oldCount; ++g) {
            if (g) shown += '\n';
            lineStarts.push_back(shown.size());
            writeLine((*groups)[g], project_.captionLineBreaks, line);
            shown += line;
        }
        if (shown == text) return true;  // the same text
        changes = byteChanges(shown, text, changed);
    }
    const auto offsetOf = [&](std::string_view part) { return std::size_t(part.data() - text.data()); };
    std::size_t head = 0, tail = 0;
    if (changes) {
        const std::size_t firstChange = changes->front().newFirst, lastChange = changes->back().newEnd;
        while (head < oldCount && head < newCount && offsetOf(lines[head]) + lines[head].size() < firstChange) ++head;
        while (head + tail < oldCount && head + tail < newCount && offsetOf(lines[newCount - 1 - tail]) > lastChange)
            ++tail;
    } else {
        while (head < oldCount && head < newCount) {
            writeLine((*groups)[head], project_.captionLineBreaks, line);
            if (line != lines[head]) break;
            ++head;
        }
        while (head + tail < oldCount && head + tail < newCount) {
            writeLine((*groups)[oldCount - 1 - tail], project_.captionLineBreaks, line);
            if (line != lines[newCount - 1 - tail]) break;
            ++tail;
        }
        if (head == oldCount && tail == 0 && head == newCount) return true;  // the same text
    }

    // The text between, read as the whole text is read. A bar before its first word breaks the
    // row after the last word above it: that line is then read again with it.
    auto middleText = [&] {
        if (head + tail >= newCount) return std::string_view();
        // The lines are views into the text: the middle runs from the first one's start to the
        // last one's end.
        const char* from = lines[head].data();
        const char* to = lines[newCount - tail - 1].data() + lines[newCount - tail - 1].size();
        return std::string_view(from, std::size_t(to - from));
    };
    CaptionLines read = readCaptionLines(middleText());
    if (read.barFirst && head > 0) {
        --head;
        read = readCaptionLines(middleText());
    }
    if (read.tokens.empty() && head == 0 && tail == 0) return true;  // no word left

    std::vector<Word> visible;
    std::size_t visibleCount = 0;
    for (std::size_t g = head; g < oldCount - tail; ++g) visibleCount += (*groups)[g].words.size();
    visible.reserve(visibleCount);
    for (std::size_t g = head; g < oldCount - tail; ++g)
        visible.insert(visible.end(), (*groups)[g].words.begin(), (*groups)[g].words.end());
    const std::optional<Word> above = head > 0 ? std::optional<Word>((*groups)[head - 1].words.back()) : std::nullopt;
    const std::optional<Word> below =
        tail > 0 ? std::optional<Word>((*groups)[oldCount - tail].words.front()) : std::nullopt;
    // The tokens no change reached are the words they were.
    std::optional<std::vector<std::optional<std::size_t>>> pins;
    if (changes) {
        std::vector<std::pair<std::size_t, std::size_t>> oldWords;
        oldWords.reserve(visible.size());
        std::vector<std::size_t> starts;
        for (std::size_t g = head; g < oldCount - tail; ++g) {
            starts.clear();
            writeLine((*groups)[g], project_.captionLineBreaks, line, &starts);
            for (std::size_t i = 0; i < starts.size(); ++i) {
                const std::size_t at = lineStarts[g] + starts[i];
                oldWords.emplace_back(at, at + (*groups)[g].words[i].text.size());
            }
        }
        const std::size_t offset = read.spans.empty() ? 0 : offsetOf(middleText());
        for (auto& span : read.spans) span = {span.first + offset, span.second + offset};
        pins = untouchedTokens(shown, text, *changes, read.spans, oldWords);
    }
    groups.reset();
    WordEdits::Surroundings around;
    if (above) {
        around.before = above->end;
        around.beforeStart = above->start;
    }
    if (below) around.after = below->start;
    around.cuts = project_.cuts;
    std::vector<Word> aligned =
        pins ? alignBetween(visible, read.tokens, *pins, around) : WordEdits::align(visible, read.tokens, around);

    // The project's words between the kept ones above and below (cut words among them stay),
    // and what takes their place.
    const auto& words = project_.words;
    std::size_t first = 0, last = words.size();
    if (above) {
        const QUuid id = above->id;
        first = std::size_t(std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.id == id; }) -
                            words.begin()) +
                1;
    }
    if (below) {
        const QUuid id = below->id;
        last = std::size_t(std::find_if(words.begin() + long(std::min(first, words.size())), words.end(),
                                        [&](const Word& w) { return w.id == id; }) -
                           words.begin());
    }
    if (first > last || first > words.size()) return true;  // the screens no longer fit the words
    std::vector<Word> cutWords, placed;
    const CutLookup cut(project_.cuts);
    for (std::size_t i = first; i < last; ++i) {
        if (cut.contains(words[i].midpoint())) cutWords.push_back(words[i]);
    }
    // Every line of the text between is one screen; the one above ends where it did. Marks of
    // words that went are taken off; row breaks between are those of the text.
    QSet<QUuid> kept;
    kept.reserve(qsizetype(aligned.size()));
    for (const auto& word : aligned) kept.insert(word.id);
    // By place among the aligned words, each of which is there once.
    std::vector<bool> lineEnds(aligned.size(), false), rowBreaks(aligned.size(), false);
    std::size_t position = 0;
    for (std::size_t size : read.lineSizes) {
        position += size;
        lineEnds[position - 1] = true;
    }
    for (std::size_t at : read.rowBreaks) rowBreaks[at] = true;
    const WordIDSet* sets[] = {&project_.emphasized, &project_.captionBreaks, &project_.captionJoins,
                               &project_.captionLineBreaks};
    // Which marks each word has, asked of every set at once for all the words.
    std::vector<QUuid> ids;
    ids.reserve(visible.size() + aligned.size() + 1);
    for (const auto& word : visible)
        if (!kept.contains(word.id)) ids.push_back(word.id);
    const std::size_t goneCount = ids.size();
    for (const auto& word : aligned) ids.push_back(word.id);
    if (above) ids.push_back(above->id);
    const std::size_t alignedCount = aligned.size();

    // In time order, the cut words before aligned ones at the same start. Both lists are in time
    // order as a rule: merging them spares sorting a whole transcript's words.
    const auto byStart = [](const Word& a, const Word& b) { return a.start < b.start; };
    placed.reserve(cutWords.size() + aligned.size());
    if (std::is_sorted(cutWords.begin(), cutWords.end(), byStart) &&
        std::is_sorted(aligned.begin(), aligned.end(), byStart)) {
        // The aligned words are known by their identifiers from here on: they move.
        std::merge(std::make_move_iterator(cutWords.begin()), std::make_move_iterator(cutWords.end()),
                   std::make_move_iterator(aligned.begin()), std::make_move_iterator(aligned.end()),
                   std::back_inserter(placed), byStart);
    } else {
        placed = std::move(cutWords);
        placed.insert(placed.end(), std::make_move_iterator(aligned.begin()), std::make_move_iterator(aligned.end()));
        std::stable_sort(placed.begin(), placed.end(), byStart);
    }

    CaptionTextChange change;
    // Only the words that differ are kept for undo.
    std::size_t same = 0;
    while (first + same < last && same < placed.size() && words[first + same] == placed[same]) ++same;
    std::size_t sameEnd = 0;
    while (first + same + sameEnd < last && same + sameEnd < placed.size() &&
           words[last - 1 - sameEnd] == placed[placed.size() - 1 - sameEnd])
        ++sameEnd;
    change.at = first + same;
    if (change.at > 0) change.before = words[change.at - 1].id;
    if (last - sameEnd < words.size()) change.after = words[last - sameEnd].id;
    change.removed.assign(words.begin() + long(first + same), words.begin() + long(last - sameEnd));
    // The placed words become the inserted ones where they lie: a whole transcript's copy is
    // a fresh allocation to fill.
    placed.erase(placed.end() - long(sameEnd), placed.end());
    placed.erase(placed.begin(), placed.begin() + long(same));
    change.inserted = std::move(placed);

    std::array<std::vector<bool>, 4> has;
    Membership membership(ids);
    for (std::size_t k = 0; k < 4; ++k) has[k] = membership.in(*sets[k]);
    std::array<std::vector<QUuid>, 4> taken, added;
    auto settle = [&](std::size_t i, const std::array<bool, 4>& wanted) {
        for (std::size_t k = 0; k < 4; ++k) {
            if (has[k][i] && !wanted[k]) taken[k].push_back(ids[i]);
            if (!has[k][i] && wanted[k]) added[k].push_back(ids[i]);
        }
    };
    for (std::size_t i = 0; i < goneCount; ++i) settle(i, {false, false, false, false});
    for (std::size_t i = goneCount; i < goneCount + alignedCount; ++i) {
        const bool end = lineEnds[i - goneCount];
        settle(i, {has[0][i], end, !end, rowBreaks[i - goneCount]});
    }
    if (above) {
        const std::size_t i = ids.size() - 1;
        settle(i, {has[0][i], true, false, has[3][i]});
    }
    for (std::size_t k = 0; k < 4; ++k) {
        change.marks[k].taken = idSet(std::move(taken[k]));
        change.marks[k].added = idSet(std::move(added[k]));
    }

    bool marksChanged = false;
    for (const auto& marks : change.marks) marksChanged = marksChanged || !marks.taken.empty() || !marks.added.empty();
    if (change.removed.empty() && change.inserted.empty() && !marksChanged) return true;
    if (applyCaptionChange(change, true)) pushStep(std::move(change));
    return true;
}

std::optional<CaptionGroup> EditSession::currentGroup() const {
    const double t = clock_.currentTime();
    const auto groups = sharedCaptionGroups();
    for (const auto& group : *groups) {
        if (t >= group.start() && t < group.words.back().end + 0.15) return group;
    }
    return std::nullopt;
}

void EditSession::setEmphasis(const QUuid& id, bool on) {
    EditProject changed = project_;
    if (on) {
        changed.emphasized.insert(id);
    } else {
        changed.emphasized.erase(id);
    }
    setProject(std::move(changed));
}

void EditSession::setBreak(const QUuid& id, bool on) {
    EditProject changed = project_;
    setExclusiveMark(changed.captionBreaks, changed.captionJoins, id, on);
    setProject(std::move(changed));
}

void EditSession::setJoin(const QUuid& id, bool on) {
    EditProject changed = project_;
    setExclusiveMark(changed.captionJoins, changed.captionBreaks, id, on);
    setProject(std::move(changed));
}

bool EditSession::hasBreak(int index) const {
    if (index < 0 || index >= int(project_.words.size())) return false;
    return project_.captionBreaks.count(project_.words[std::size_t(index)].id) > 0;
}

bool EditSession::hasJoin(int index) const {
    if (index < 0 || index >= int(project_.words.size())) return false;
    return project_.captionJoins.count(project_.words[std::size_t(index)].id) > 0;
}

void EditSession::toggleEmphasis() {
    if (!validSelection()) return;
    EditProject changed = project_;
    bool all = true;
    for (int i = selection_->lower; i <= selection_->upper; ++i) {
        all = all && changed.emphasized.count(changed.words[std::size_t(i)].id);
    }
    for (int i = selection_->lower; i <= selection_->upper; ++i) {
        const QUuid& id = changed.words[std::size_t(i)].id;
        if (all) {
            changed.emphasized.erase(id);
        } else {
            changed.emphasized.insert(id);
        }
    }
    setProject(std::move(changed));
}

void EditSession::toggleCaptionBreak() {
    if (!validSelection()) return;
    EditProject changed = project_;
    const QUuid& id = changed.words[std::size_t(selection_->upper)].id;
    if (!changed.captionBreaks.erase(id)) changed.captionBreaks.insert(id);
    setProject(std::move(changed));
}

void EditSession::setWordText(int index, std::string_view text) {
    if (index < 0 || index >= int(project_.words.size())) return;
    std::string trimmed = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toStdString();
    if (trimmed.empty() || trimmed == project_.words[std::size_t(index)].text) return;
    EditProject changed = project_;
    changed.words[std::size_t(index)].text = std::move(trimmed);
    setProject(std::move(changed));
}

void EditSession::replaceText(const CaptionGroup& group, std::string_view text) {
    EditProject changed = project_;
    if (WordEdits::replaceText(changed, group, text)) setProject(std::move(changed));
}

void EditSession::mergeWithNext(const CaptionGroup& group) {
    if (group.words.empty()) return;
    const QUuid id = group.words.back().id;
    // Two stores, as the caption panes expect: the forced end goes, then the join comes.
    EditProject unbroken = project_;
    unbroken.captionBreaks.erase(id);
    setProject(std::move(unbroken));
    EditProject joined = project_;
    joined.captionJoins.insert(id);
    setProject(std::move(joined));
}

void EditSession::addTitle(double at) {
    std::string text = "ТЕКСТ";
    for (const auto& word : project_.words) {
        if (word.start <= at && at < word.end + 0.3) {
            text = titleText(word.text);
            break;
        }
    }
    EditProject changed = project_;
    changed.titles.push_back(newTitle(std::move(text), at, at + 2));
    setProject(std::move(changed));
}

void EditSession::addTitleFromSelection() {
    if (!validSelection()) return;
    const auto& words = project_.words;
    std::string joined;
    for (int i = selection_->lower; i <= selection_->upper; ++i) {
        if (i > selection_->lower) joined += ' ';
        joined += words[std::size_t(i)].text;
    }
    const double start = words[std::size_t(selection_->lower)].start;
    const double end = std::max(words[std::size_t(selection_->upper)].end, start + 1.2);
    EditProject changed = project_;
    changed.titles.push_back(newTitle(titleText(joined), start, end));
    setProject(std::move(changed));
    setSelection(std::nullopt);
}

void EditSession::removeTitle(const TitleClip& clip) {
    EditProject changed = project_;
    std::erase_if(changed.titles, [&](const TitleClip& t) { return t.id == clip.id; });
    setProject(std::move(changed));
}

void EditSession::moveTitle(const QUuid& id, NormPoint to) {
    EditProject changed = project_;
    auto found =
        std::find_if(changed.titles.begin(), changed.titles.end(), [&](const TitleClip& t) { return t.id == id; });
    if (found == changed.titles.end()) return;
    found->position = {std::clamp(to.x, 0.05, 0.95), std::clamp(to.y, 0.05, 0.95)};
    setProject(std::move(changed));
}

void EditSession::resizeTitle(const QUuid& id, double fontSize) {
    EditProject changed = project_;
    auto found =
        std::find_if(changed.titles.begin(), changed.titles.end(), [&](const TitleClip& t) { return t.id == id; });
    if (found == changed.titles.end()) return;
    found->fontSize = std::clamp(fontSize, 0.05, 0.8);
    setProject(std::move(changed));
}

}  // namespace qev
