// The edit session's caption and title commands. None of them takes an undo step: undo
// covers cuts only.
#include "EditSession.h"

#include "WordEdits.h"

#include <QString>

#include <algorithm>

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

}  // namespace

std::shared_ptr<const std::vector<CaptionGroup>> EditSession::sharedCaptionGroups() const {
    if (!groups_ || groupsVersion_ != textVersion_) {
        groups_ = std::make_shared<const std::vector<CaptionGroup>>(
            CaptionGroup::build(project_.words, project_.cuts, project_.captions.grouping, project_.emphasized,
                                project_.captionBreaks, project_.captionJoins));
        groupsVersion_ = textVersion_;
    }
    return groups_;
}

std::vector<CaptionGroup> EditSession::captionGroups() const { return *sharedCaptionGroups(); }

std::string EditSession::captionText() const {
    std::string text;
    bool firstLine = true;
    const auto groups = sharedCaptionGroups();
    for (const auto& group : *groups) {
        if (!firstLine) text += '\n';
        firstLine = false;
        for (std::size_t i = 0; i < group.words.size(); ++i) {
            if (i) text += ' ';
            text += group.words[i].text;
            if (project_.captionLineBreaks.count(group.words[i].id)) text += " |";
        }
    }
    return text;
}

void EditSession::applyCaptionText(std::string_view text) {
    // Lines of tokens, and the token positions (over the whole text) followed by a row break.
    std::vector<std::size_t> lineSizes;
    std::vector<std::string> tokens;
    std::vector<std::size_t> rowBreaks;
    std::size_t lineStart = 0;
    while (lineStart <= text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::size_t before = tokens.size();
        for (std::string piece : WordEdits::splitWords(text.substr(lineStart, lineEnd - lineStart))) {
            if (piece == "|") {
                if (!tokens.empty()) rowBreaks.push_back(tokens.size() - 1);
                continue;
            }
            bool breakAfter = false;
            if (piece.back() == '|') {
                piece.pop_back();
                breakAfter = true;
            }
            if (piece.empty()) continue;
            tokens.push_back(std::move(piece));
            if (breakAfter) rowBreaks.push_back(tokens.size() - 1);
        }
        if (tokens.size() > before) lineSizes.push_back(tokens.size() - before);
        lineStart = lineEnd + 1;
    }

    std::vector<Word> visible;
    const auto groups = sharedCaptionGroups();
    for (const auto& group : *groups) visible.insert(visible.end(), group.words.begin(), group.words.end());
    if (lineSizes.empty() || visible.empty()) return;

    std::vector<Word> aligned = WordEdits::align(visible, tokens);
    std::vector<Word> words;
    for (const auto& word : project_.words) {
        if (project_.isCut(word.midpoint())) words.push_back(word);
    }
    WordIDSet breaks, joins, lineBreaks;
    std::size_t position = 0;
    for (std::size_t size : lineSizes) {
        for (std::size_t k = 0; k < size; ++k, ++position) {
            (k + 1 == size ? breaks : joins).insert(aligned[position].id);
        }
    }
    for (std::size_t at : rowBreaks) lineBreaks.insert(aligned[at].id);
    words.insert(words.end(), aligned.begin(), aligned.end());
    std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.start < b.start; });

    EditProject changed = project_;
    WordIDSet present;
    for (const auto& word : words) present.insert(word.id);
    WordIDSet emphasized;
    for (const auto& id : changed.emphasized) {
        if (present.count(id)) emphasized.insert(id);
    }
    changed.words = std::move(words);
    changed.captionBreaks = std::move(breaks);
    changed.captionJoins = std::move(joins);
    changed.captionLineBreaks = std::move(lineBreaks);
    changed.emphasized = std::move(emphasized);
    setProject(std::move(changed));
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
