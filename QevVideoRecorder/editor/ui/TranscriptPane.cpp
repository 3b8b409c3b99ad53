/*
 * Shows the transcript as a custom-painted flow of words and pause chips. The flow sits inside a
 * TranscriptPane that switches between a placeholder with transcription progress and a scroll
 * area. TranscriptFlow turns the project into tokens and into word looks decided by the project
 * alone (cut, keyword, titled, break). On every refresh it adds the looks that follow the
 * selection, the current word and the caption screen at the playhead. Layout places tokens in
 * slices per event-loop turn, caches text widths, and after a change in boldness breaks rows again
 * only from the first changed token, jumping ahead once rows match the old ones. While hidden the
 * flow does nothing; when shown again it catches up with one cut change or rereads the project.
 */
#include "TranscriptPane.h"

#include "SecondaryText.h"
#include "editor/core/EditSession.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Popover.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedLayout>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qev {

// Walks the words in order and puts a pause token (word -1) before a word whose start lies at
// least pauseThreshold after the latest end so far. With a threshold of 0.5 and words 0.0–1.0 and
// 1.8–2.2, the tokens are word 0, a pause from 1.0 to 1.8, and word 1. A first word starting at
// 0.7 gets a pause from 0 before it. lastEnd keeps the largest end, so a word overlapping an
// earlier one cannot produce a pause.
std::vector<TranscriptToken> transcriptTokens(const EditProject& project) {
    std::vector<TranscriptToken> tokens;
    tokens.reserve(project.words.size() + project.words.size() / 4);
    double lastEnd = 0;
    for (std::size_t i = 0; i < project.words.size(); ++i) {
        const Word& word = project.words[i];
        if (project.pauseThreshold <= word.start - lastEnd) tokens.push_back({-1, lastEnd, word.start});
        tokens.push_back({int(i), word.start, word.end});
        lastEnd = std::max(lastEnd, word.end);
    }
    return tokens;
}

// The first non-empty group whose span, from its start to 0.15 s past its last word's end, holds
// t. A group from 4.0 to 5.2 matches t from 4.0 up to, but not including, 5.35. When groups
// overlap, the earlier one wins.
const CaptionGroup* captionGroupAt(const std::vector<CaptionGroup>& groups, double t) {
    for (const CaptionGroup& group : groups) {
        if (!group.words.empty() && t >= group.start() && t < group.words.back().end + 0.15) return &group;
    }
    return nullptr;
}

namespace {

// The index of the screen shown at t.
std::optional<std::size_t> screenAt(const std::vector<CaptionGroup>& groups, double t) {
    const CaptionGroup* group = captionGroupAt(groups, t);
    if (!group) return std::nullopt;
    // The group's index comes from its distance from the vector's first element.
    return std::size_t(group - groups.data());
}

// Answers "is this time inside some cut" for many times against one cut list: cuts sorted by
// start with the running largest end, then one binary search per question.
class CutIndex {
public:
    // Each span's end is replaced by the largest end among it and the spans before it in sorted
    // order. Cuts (1,5), (2,3) and (6,7) become (1,5), (2,5) and (6,7). This way a long cut that
    // started earlier still covers times after a later, shorter one has ended.
    explicit CutIndex(const std::vector<Cut>& cuts) {
        sorted_.reserve(cuts.size());
        for (const Cut& cut : cuts) sorted_.push_back({cut.start, cut.end});
        std::sort(sorted_.begin(), sorted_.end());
        double reach = -INFINITY;
        for (auto& span : sorted_) {
            reach = std::max(reach, span.second);
            span.second = reach;
        }
    }
    // Start inclusive, end exclusive, as a cut holds a time.
    bool contains(double t) const {
        // Finds the first span starting after t and checks the span before it. With the spans
        // above, t = 4 lands before (6,7), and the span before it is (2,5), which holds 4. t = 5.5
        // fails because 5.5 is not below 5. t = 0.5 has no span before it.
        auto after = std::upper_bound(sorted_.begin(), sorted_.end(), t,
                                      [](double time, const auto& span) { return time < span.first; });
        if (after == sorted_.begin()) return false;
        return t < std::prev(after)->second;
    }

private:
    std::vector<std::pair<double, double>> sorted_;  // start, the largest end up to here
};

// Pixels the pointer must move from the press before the gesture becomes a drag selection.
constexpr qreal kDragThreshold = 4;

// A word's index among the project's words, found by its start (the words run in time order)
// and told apart from words starting with it by its id.
std::optional<int> indexOfWord(const std::vector<Word>& words, const Word& word) {
    // Binary search on start, then a check of every word with that same start for the matching id.
    auto it = std::lower_bound(words.begin(), words.end(), word.start,
                               [](const Word& w, double start) { return w.start < start; });
    for (; it != words.end() && it->start == word.start; ++it) {
        if (it->id == word.id) return int(it - words.begin());
    }
    // Words out of time order: look at them all.
    auto found = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.id == word.id; });
    if (found == words.end()) return std::nullopt;
    return int(found - words.begin());
}
// Tokens placed per turn of the event loop: a few milliseconds of measuring and placing.
constexpr std::size_t kSliceTokens = 4096;
// The first pass goes on past one slice to cover the part in view, within this many slices.
constexpr std::size_t kMostFirstPassSlices = 16;

// Font of the legend row above the words; legendHeight and the layout's top edge depend on it.
QFont legendFont() { return uiFont(11); }

}  // namespace

// --- TranscriptFlow ------------------------------------------------------------------------

TranscriptFlow::TranscriptFlow(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    // Click focus lets Delete and Backspace act on the selection after the user has clicked into
    // the text.
    setFocusPolicy(Qt::ClickFocus);
    // paintEvent fills every exposed rect with the background, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    // An invisible child placed over the word being edited so the popover has a widget to open
    // below. It lets mouse events through to the flow.
    editAnchor_ = new QWidget(this);
    editAnchor_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    editAnchor_->hide();
    // A double click must not run the click rule first: the seek and the new selection would
    // change the looks (and so the layout) under the pointer before the popover opens.
    clickTimer_.setSingleShot(true);
    connect(&clickTimer_, &QTimer::timeout, this, [this] { applyPendingClick(); });
    // A zero-interval single shot runs the next slice on the next turn of the event loop, after
    // input and painting have been handled.
    sliceTimer_.setSingleShot(true);
    sliceTimer_.setInterval(0);
    connect(&sliceTimer_, &QTimer::timeout, this, [this] {
        layoutSlice(kSliceTokens);
        update();
    });
    // While hidden, the handler only goes behind. Otherwise a new text version first brings the
    // read words up to date, by one cut change or a full reading, and refresh then lays out and
    // repaints.
    links_.follow(&session_, &EditSession::projectChanged, [this] {
        if (fallBehind()) return;
        if (readVersion_ != session_.textVersion()) catchUp();
        refresh();
    });
    links_.follow(&session_, &EditSession::selectionChanged, [this] {
        if (!fallBehind()) refresh();
    });
    links_.follow(&session_, &EditSession::currentWordIndexChanged, [this] {
        if (!fallBehind()) refresh();
    });
    // During playback the clock moves every 40 ms; the looks change only with the caption screen.
    links_.request(&session_.clock(), &EditClock::currentTimeChanged, [this] {
        if (fallBehind()) return;
        // shownGroup_ is the screen index from the last refresh; the looks are redone only when
        // the playhead moves to another caption screen or off screen.
        if (screenAt(*session_.sharedCaptionGroups(), session_.clock().currentTime()) != shownGroup_) refresh();
    });
}

// Every session handler calls this first, so a hidden flow does no reading or layout until it is
// shown again.
bool TranscriptFlow::fallBehind() {
    if (isVisible()) return false;
    goBehind();
    return true;
}

void TranscriptFlow::goBehind() {
    // Entering the behind state more than once has no further effect.
    if (behind_) return;
    behind_ = true;
    // The words read may no longer be the project's: nothing is measured or placed by them
    // until the flow reads again.
    sliceTimer_.stop();
    shownGroup_.reset();
}

void TranscriptFlow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    goBehind();
}

// Only a flow that went behind needs to read again. After the refresh, any unfinished layout
// resumes slicing.
void TranscriptFlow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!behind_) return;
    behind_ = false;
    if (readVersion_ != session_.textVersion()) catchUp();
    refresh();
    if (!layoutDone()) sliceTimer_.start();
}

TranscriptFlow::~TranscriptFlow() {
    if (popover_) delete popover_.data();
}

// Takes the short path only when exactly one text change has happened since the last read, that
// change is the latest, and its word range fits the looks already read. If the flow read at
// version 7 and the change is version 8 with the text at 8, it updates in place. If the text is
// already at 9, it rereads everything.
void TranscriptFlow::catchUp() {
    const EditSession::CutChange& change = session_.lastCutChange();
    if (!readVersion_ || *readVersion_ + 1 != change.version || change.version != session_.textVersion() ||
        change.to > projectLooks_.size()) {
        readProject();
        return;
    }
    // The words, the pauses and every mark are as they were read: a word or a pause is cut by
    // its midpoint, and only those within the changed span can have changed (at 620,000 words a
    // whole reading held the window for most of a cut).
    readVersion_ = change.version;
    const EditProject& project = session_.project();
    const CutIndex cuts(project.cuts);
    for (std::size_t t = 0; t < tokens_.size(); ++t) {
        const TranscriptToken& token = tokens_[t];
        if (!token.isPause()) continue;
        const double mid = (token.start + token.end) / 2;
        // A pause's cut state is recomputed only when its midpoint lies inside the changed time
        // span.
        if (change.lo <= mid && mid <= change.hi) chipCut_[t] = cuts.contains(mid);
    }
    for (std::size_t i = change.from; i < change.to; ++i)
        projectLooks_[i].cut = cuts.contains(project.words[i].midpoint());
    // Laid out again as after a reading.
    shownGroup_.reset();
    looks_.assign(projectLooks_.size(), WordLook{});
    needsLayout_ = true;
}

// Rebuilds the tokens and every per-word table from the project, and bumps textVersion and the
// reading count.
void TranscriptFlow::readProject() {
    const EditProject& project = session_.project();
    readVersion_ = session_.textVersion();
    ++readings_;
    tokens_ = transcriptTokens(project);
    const std::size_t count = project.words.size();
    // The texts are read as the layout reaches them: a long transcript's slices share the cost.
    texts_.resize(count);
    advances_.resize(count, {-1, -1});
    textRead_.assign(count, false);
    tokenOfWord_.assign(count, -1);
    chipTexts_.assign(tokens_.size(), QString());
    chipCut_.assign(tokens_.size(), false);
    const CutIndex cuts(project.cuts);
    for (std::size_t t = 0; t < tokens_.size(); ++t) {
        const TranscriptToken& token = tokens_[t];
        if (!token.isPause()) {
            // Lets wordRect and layOutThrough go from a word index to its token.
            tokenOfWord_[std::size_t(token.word)] = int(t);
            continue;
        }
        chipTexts_[t] = PauseChip::text(token.end - token.start);
        chipCut_[t] = cuts.contains((token.start + token.end) / 2);
    }
    shownGroup_.reset();
    // Bounded by the words of the project in view.
    for (auto& known : advanceOfText_)
        if (std::size_t(known.size()) > 2 * count + 1024) known.clear();
    if (std::size_t(chipSizeOfText_.size()) > tokens_.size() + 1024) chipSizeOfText_.clear();
    // What the project alone decides about each word, worked out once per change of the project:
    // the selection and the playhead change far more often.
    projectLooks_.assign(count, WordLook{});
    // The marks looked up by hash: a search of the ordered sets for each of 620,000 words held
    // the window for a fifth of a second after every change.
    const QSet<QUuid> keywords(project.emphasized.begin(), project.emphasized.end());
    const QSet<QUuid> breaks(project.captionBreaks.begin(), project.captionBreaks.end());
    for (std::size_t i = 0; i < count; ++i) {
        const Word& word = project.words[i];
        const double mid = word.midpoint();
        WordLook& look = projectLooks_[i];
        look.cut = cuts.contains(mid);
        look.keyword = !keywords.isEmpty() && keywords.contains(word.id);
        // A word counts as titled when some title clip's span holds its midpoint, with start
        // inclusive and end exclusive.
        look.titled = std::any_of(project.titles.begin(), project.titles.end(),
                                  [mid](const TitleClip& clip) { return clip.start <= mid && mid < clip.end; });
        look.hasBreak = !breaks.isEmpty() && breaks.contains(word.id);
    }
    looks_.assign(count, WordLook{});
    needsLayout_ = true;
}

// Combines the project looks with the selection, the current word and the words of the caption
// screen at the playhead. It records in changed_ the token of each word whose boldness differs
// from the last looks.
void TranscriptFlow::readLooks() {
    const auto& selection = session_.selection();
    const auto& current = session_.currentWordIndex();
    const auto groups = session_.sharedCaptionGroups();
    const CaptionGroup* group = captionGroupAt(*groups, session_.clock().currentTime());
    // Kept so the clock handler can tell whether the playhead has moved to another screen.
    shownGroup_ = group ? std::optional(std::size_t(group - groups->data())) : std::nullopt;
    std::vector<int> onScreen;
    if (group) {
        const auto& words = session_.project().words;
        for (const Word& word : group->words) {
            // The group's words are matched back to project indexes by start and id. A word that
            // no longer exists is skipped.
            if (auto found = indexOfWord(words, word)) onScreen.push_back(*found);
        }
    }
    const std::size_t count = projectLooks_.size();
    for (std::size_t i = 0; i < count; ++i) {
        WordLook look = projectLooks_[i];
        // The selection is inclusive at both ends. A range from 3 to 5 marks words 3, 4 and 5.
        look.selected = selection && selection->lower <= int(i) && int(i) <= selection->upper;
        look.current = current && *current == int(i);
        // A bold word is wider: the rows from its own on must be broken again.
        if (WordLabel::isBold(look) != WordLabel::isBold(looks_[i])) {
            changed_.push_back(std::size_t(tokenOfWord_[i]));
        }
        looks_[i] = look;
    }
    for (int i : onScreen) looks_[std::size_t(i)].onScreen = true;
    // The list is sorted and deduplicated: relayoutChanged starts from its front, and layoutSlice
    // searches it with binary searches.
    std::sort(changed_.begin(), changed_.end());
    changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
}

void TranscriptFlow::refresh() {
    // A different word count means the tables no longer fit the project, so the whole project is
    // read again first.
    if (looks_.size() != session_.project().words.size()) readProject();
    readLooks();
    if (needsLayout_) {
        // A full layout when the project was read again or the width changed. Otherwise only the
        // rows from the first token whose boldness changed are broken again.
        layoutTokens();
    } else if (!changed_.empty()) {
        relayoutChanged();
    }
    update();
}

// A pause chip's size is cached by its text, since many chips show the same text. A word's text is
// read from the project on first use after a reading, and its width is cached per word for normal
// and bold. Widths are also cached by text, so a word that repeats is measured once per state. -1
// marks a width not measured yet.
QSizeF TranscriptFlow::tokenSize(std::size_t t, const std::array<QFontMetricsF, 2>& metrics) {
    const TranscriptToken& token = tokens_[t];
    if (token.isPause()) {
        auto known = chipSizeOfText_.constFind(chipTexts_[t]);
        if (known == chipSizeOfText_.cend())
            known = chipSizeOfText_.insert(chipTexts_[t], PauseChip::size(chipTexts_[t]));
        return *known;
    }
    const auto word = std::size_t(token.word);
    if (!textRead_[word]) {
        QString text = QString::fromStdString(session_.project().words[word].text);
        ++textsRead_;
        if (text != texts_[word]) {
            texts_[word] = std::move(text);
            advances_[word] = {-1, -1};
        }
        textRead_[word] = true;
    }
    const int bold = WordLabel::isBold(looks_[word]) ? 1 : 0;
    if (advances_[word][bold] < 0) {
        auto known = advanceOfText_[std::size_t(bold)].constFind(texts_[word]);
        if (known == advanceOfText_[std::size_t(bold)].cend())
            known =
                advanceOfText_[std::size_t(bold)].insert(texts_[word], metrics[bold].horizontalAdvance(texts_[word]));
        advances_[word][bold] = *known;
    }
    // The label's size is derived from the advance and the metrics of the chosen weight.
    return WordLabel::sizeFor(advances_[word][bold], metrics[bold]);
}

qreal TranscriptFlow::legendHeight() const { return QFontMetricsF(legendFont()).height(); }

// Starts over from the top left, below the legend. It drops any reuse of old places and places the
// first slice at once; the timer places the rest.
void TranscriptFlow::layoutTokens() {
    needsLayout_ = false;
    ++layouts_;
    changed_.clear();
    reuseEnd_ = 0;
    laidOut_ = 0;
    const qreal top = kLegendTop + legendHeight() + kInset;
    state_ = FlowState{kInset, top, 0, top};
    rects_.resize(tokens_.size());
    layoutSlice(kSliceTokens);
}

// Walks back to the first token sharing this token's top, so start becomes the row's first token.
// The starting bottom is the lowest edge in the row above; for the first row it is the top of the
// flow. If tokens 10 to 14 share one top, start becomes 10 and bottom is the lowest bottom among
// the tokens on token 9's row.
TranscriptFlow::FlowState TranscriptFlow::rowOf(std::size_t token, std::size_t& start) const {
    // Every token of a row hangs from the same top; the rows above end at the one before.
    start = token;
    while (start > 0 && rects_[start - 1].top() == rects_[token].top()) --start;
    qreal bottom = kLegendTop + legendHeight() + kInset;
    for (std::size_t t = start; t > 0 && rects_[t - 1].top() == rects_[start - 1].top(); --t)
        bottom = std::max(bottom, rects_[t - 1].bottom());
    return FlowState{kInset, rects_[start].top(), 0, bottom};
}

// Breaks rows again from the row holding the first changed token. First it records where the old
// layout ended (reuseEnd_ and reuseState_), so the pass can jump there once its rows match the old
// ones.
void TranscriptFlow::relayoutChanged() {
    const std::size_t from = changed_.front();
    // Tokens not placed yet are measured when the slices reach them.
    if (from >= laidOut_) return;
    ++layouts_;
    if (laidOut_ >= reuseEnd_) {
        reuseEnd_ = laidOut_;
        reuseState_ = state_;
        reuseFrom_ = 0;
    } else {
        // The pass under way has not met the old places yet: only those it has not overwritten
        // belong to them.
        reuseFrom_ = laidOut_;
    }
    state_ = rowOf(from, laidOut_);
    layoutSlice(kSliceTokens);
}

qreal TranscriptFlow::wantedBottom() const {
    // The part in view, and as much again below it.
    const QWidget* viewport = parentWidget();
    const qreal height = viewport ? viewport->height() : 1000;
    // The flow's y inside the scroll area is minus the scroll offset, so -y() is the top of the
    // view. Scrolled by 3000 px in an 800 px view, layout goes down to 4600.
    return -qreal(y()) + 2 * height;
}

// Places at least atLeast tokens. It then keeps going until it passes wantedBottom, but never
// beyond kMostFirstPassSlices times atLeast. With 4096 tokens, it stops after 4096 when already
// below the view, and otherwise after at most 65,536.
void TranscriptFlow::layoutSlice(std::size_t atLeast) {
    sliceTimer_.stop();
    // One set of metrics for the whole pass: looking a font up per word costs more than the walk.
    const std::array<QFont, 2> fonts{WordLabel::font(WordLook{}), WordLabel::font(WordLook{.current = true})};
    const std::array<QFontMetricsF, 2> metrics{QFontMetricsF(fonts[0]), QFontMetricsF(fonts[1])};
    const FlowLayout flow;
    const qreal left = kInset;
    const qreal right = left + std::max<qreal>(0, width_ - 2 * kInset);
    const std::size_t count = tokens_.size();
    std::size_t done = 0;
    const qreal wanted = wantedBottom();
    const std::size_t most = atLeast * kMostFirstPassSlices;
    FlowState at = state_;
    std::size_t t = laidOut_;
    while (t < count) {
        if (done >= atLeast && (at.y > wanted || done >= most)) break;
        const QSizeF size = tokenSize(t, metrics);
        // A token wraps only when the row already holds something, so a token wider than the row
        // sits alone on its own row.
        if (right < at.x + size.width() && at.x > left) {
            at.x = left;
            at.y += at.rowHeight + flow.lineSpacing;
            at.rowHeight = 0;
            // The rows from here on start where they started before and hold the same tokens.
            // Up to the row of the next changed token, or to the end of the old places.
            if (t < reuseEnd_ && t >= reuseFrom_ && rects_[t].left() == left && rects_[t].top() == at.y) {
                const auto next = std::lower_bound(changed_.begin(), changed_.end(), t);
                // No more changed tokens among the old places: the rest of the old layout is kept,
                // and the pass resumes where that layout had stopped.
                if (next == changed_.end() || *next >= reuseEnd_) {
                    at = reuseState_;
                    t = reuseEnd_;
                    reuseEnd_ = 0;
                    continue;
                }
                std::size_t start = 0;
                const FlowState row = rowOf(*next, start);
                // The next changed token's row lies further on, so the rows up to it are skipped.
                if (start > t) {
                    at = row;
                    t = start;
                    continue;
                }
            }
        }
        rects_[t] = QRectF(QPointF(at.x, at.y), size);
        at.rowHeight = std::max(at.rowHeight, size.height());
        at.bottom = std::max(at.bottom, at.y + size.height());
        at.x += size.width() + flow.spacing;
        ++placed_;
        ++done;
        ++t;
    }
    state_ = at;
    laidOut_ = t;
    // Once the pass has gone past the old layout's end, nothing of it can be reused.
    if (laidOut_ >= reuseEnd_) reuseEnd_ = 0;
    // Changed tokens before here are placed with their new widths.
    changed_.erase(changed_.begin(), std::lower_bound(changed_.begin(), changed_.end(), laidOut_));
    int height = int(std::ceil(at.bottom + kInset));
    if (laidOut_ < count) {
        // Room for the rest at the height per token so far, so the scroll range does not jump.
        const qreal top = kLegendTop + legendHeight() + kInset;
        // Extrapolates the height per token placed so far. With a top of 40 and 4096 of 40,960
        // tokens reaching 2040, the estimate is 40 + 2000 × 10 = 20,040. The height never shrinks
        // while layout is unfinished.
        const qreal estimate = top + (at.bottom - top) * qreal(count) / qreal(std::max<std::size_t>(laidOut_, 1));
        height = std::max(height_, int(std::ceil(estimate + kInset)));
        sliceTimer_.start();
    }
    height_ = height;
    if (size() != QSize(width_, height_)) resize(width_, height_);
}

// Makes sure the word's token is placed, for scrolling to it or anchoring the editor. It asks for
// exactly as many tokens as remain up to it. It does nothing when the flow is behind, the index is
// out of range, or the token is already placed.
void TranscriptFlow::layOutThrough(int word) {
    if (behind_ || word < 0 || std::size_t(word) >= tokenOfWord_.size()) return;
    const auto token = std::size_t(tokenOfWord_[std::size_t(word)]);
    if (token < laidOut_) return;
    layoutSlice(token + 1 - laidOut_);
    update();
}

void TranscriptFlow::setLayoutWidth(int width) {
    // A width of at least 1 keeps the row span derived from it meaningful. An unchanged width is
    // skipped unless a full layout is pending.
    width = std::max(width, 1);
    if (width == width_ && !needsLayout_) return;
    width_ = width;
    if (behind_) {
        // Laid out for this width once the words are read again.
        needsLayout_ = true;
        return;
    }
    layoutTokens();
    update();
}

QSize TranscriptFlow::sizeHint() const { return {width_, height_}; }

std::optional<QRectF> TranscriptFlow::wordRect(int word) const {
    if (word < 0 || std::size_t(word) >= tokenOfWord_.size()) return std::nullopt;
    const int token = tokenOfWord_[std::size_t(word)];
    // A word whose token has not been placed yet has no rect.
    if (token < 0 || std::size_t(token) >= laidOut_) return std::nullopt;
    return rects_[std::size_t(token)];
}

std::optional<std::size_t> TranscriptFlow::tokenAt(QPointF point) const {
    // Rows go down the widget in token order: only the tokens near the point's height are tried.
    const auto end = rects_.begin() + std::ptrdiff_t(laidOut_);
    // Rects are placed row by row in token order, so their tops only grow. The search starts at
    // the first rect whose top is at most 64 px above the point and stops at the first top below
    // it. For y = 500 it tries tops from 436 to 500.
    auto first = std::lower_bound(rects_.begin(), end, point.y() - 64,
                                  [](const QRectF& rect, qreal y) { return rect.top() < y; });
    for (auto it = first; it != end && it->top() <= point.y(); ++it) {
        if (it->contains(point)) return std::size_t(it - rects_.begin());
    }
    return std::nullopt;
}

// A linear scan of all placed words. A rect holding the point wins at once. Next comes the word
// horizontally closest among those whose centre lies within one rect height vertically, and last
// the vertically closest word anywhere. This lets a drag between words or past a row's end still
// reach a word.
std::optional<int> TranscriptFlow::nearestWord(QPointF point) const {
    std::optional<int> onLine, anywhere;
    qreal onLineDistance = INFINITY, anywhereDistance = INFINITY;
    for (std::size_t word = 0; word < tokenOfWord_.size(); ++word) {
        const int token = tokenOfWord_[word];
        if (token < 0 || std::size_t(token) >= laidOut_) continue;
        const QRectF& rect = rects_[std::size_t(token)];
        if (rect.contains(point)) return int(word);
        const qreal dy = std::abs(rect.center().y() - point.y());
        if (dy < rect.height()) {
            const qreal dx = std::abs(rect.center().x() - point.x());
            if (dx < onLineDistance) {
                onLineDistance = dx;
                onLine = int(word);
            }
        }
        if (dy < anywhereDistance) {
            anywhereDistance = dy;
            anywhere = int(word);
        }
    }
    return onLine ? onLine : anywhere;
}

void TranscriptFlow::tapWord(int word, Qt::KeyboardModifiers modifiers) {
    const auto& selection = session_.selection();
    // Shift with an existing selection widens it to include the word and leaves the playhead where
    // it is.
    if (modifiers.testFlag(Qt::ShiftModifier) && selection) {
        session_.setSelection(WordRange{std::min(selection->lower, word), std::max(selection->upper, word)});
        return;
    }
    session_.setSelection(WordRange{word, word});
    session_.seekToWord(word);
}

void TranscriptFlow::applyPendingClick() {
    clickTimer_.stop();
    const auto click = pendingClick_;
    pendingClick_.reset();
    // The words may have changed meanwhile (a transcription stored its result), also unread
    // while the flow was out of view.
    if (click && readVersion_ == session_.textVersion() && click->word >= 0 && std::size_t(click->word) < texts_.size())
        tapWord(click->word, click->modifiers);
}

void TranscriptFlow::tapPause(const TranscriptToken& pause) {
    // A pause is cut or restored as a whole span, marked as a pause cut.
    session_.toggleCut(pause.start, pause.end, Cut::Reason::pause);
}

QMenu* TranscriptFlow::wordMenu(int word, QWidget* parent) {
    auto* menu = new QMenu(parent);
    // An index outside the read looks gets an empty menu.
    if (word < 0 || std::size_t(word) >= looks_.size()) return menu;
    const WordLook look = looks_[std::size_t(word)];
    const QUuid id = session_.project().words[std::size_t(word)].id;
    EditSession* session = &session_;
    // The label follows the look when the menu is built. The action asks isWordCut when it runs
    // and selects the word first, because restoreSelection and deleteSelection act on the
    // selection.
    menu->addAction(look.cut ? QStringLiteral("Вернуть слово") : QStringLiteral("Вырезать слово"), [session, word] {
        session->setSelection(WordRange{word, word});
        if (session->isWordCut(word)) {
            session->restoreSelection();
        } else {
            session->deleteSelection();
        }
    });
    menu->addAction(look.keyword ? QStringLiteral("Убрать акцент") : QStringLiteral("Ключевое слово в субтитрах"),
                    [session, id, on = !look.keyword] { session->setEmphasis(id, on); });
    menu->addAction(
        look.hasBreak ? QStringLiteral("Убрать разрыв строки") : QStringLiteral("Новая строка субтитров после"),
        [session, id, on = !look.hasBreak] { session->setBreak(id, on); });
    menu->addAction(session_.hasJoin(word) ? QStringLiteral("Не держать со следующим")
                                           : QStringLiteral("Держать со следующим словом на экране"),
                    [session, id, word] { session->setJoin(id, !session->hasJoin(word)); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Сделать титром за спиной"), [session, word] {
        session->setSelection(WordRange{word, word});
        session->addTitleFromSelection();
    });
    // The menu may outlive the flow, so the edit action checks that the flow still exists.
    QPointer<TranscriptFlow> self(this);
    menu->addAction(QStringLiteral("Исправить слово…"), [self, word] {
        if (self) self->openEditor(word);
    });
    return menu;
}

void TranscriptFlow::openEditor(int word) {
    // The word needs a placed rect to anchor the popover below it.
    layOutThrough(word);
    const auto rect = wordRect(word);
    if (!rect) return;
    // Only one editor is open at a time. popover_ is replaced below, so the old popover's closed
    // handler finds a different popover and leaves the new editor's state alone.
    if (popover_) popover_->close();
    editingIndex_ = word;

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(
        plainLabel(QStringLiteral("Исправить слово"), uiFont(11, QFont::DemiBold), Theme::textSecondary()));
    editField_ = new QLineEdit(texts_[std::size_t(word)]);
    editField_->setObjectName(QStringLiteral("wordEditor"));
    editField_->setFixedWidth(220);
    column->addWidget(editField_);

    auto* popover = new Popover(this);
    popover->setAttribute(Qt::WA_DeleteOnClose, true);
    popover->setContent(content);
    popover_ = popover;
    QPointer<TranscriptFlow> self(this);
    connect(popover, &Popover::closed, this, [self, popover] {
        if (!self || self->popover_ != popover) return;
        self->editingIndex_.reset();
        self->editField_ = nullptr;
    });
    QLineEdit* field = editField_;
    // Return stores the text for this word index and closes the popover, which deletes itself on
    // close.
    connect(field, &QLineEdit::returnPressed, this, [this, field, popover, word] {
        const std::string text = field->text().toStdString();
        session_.setWordText(word, text);
        popover->close();
    });
    editAnchor_->setGeometry(rect->toAlignedRect());
    popover->openBelow(editAnchor_);
    editField_->setFocus();
    editField_->selectAll();
}

// Draws one sample word per mark, each followed by its caption: a strike line for cut, an
// underline for keyword, an accent bar for a line break, an outlined box for title, and a tinted
// box for the words on screen. label moves x past each caption.
void TranscriptFlow::paintLegend(QPainter& painter) const {
    const QFont font = legendFont();
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    const QString sample = QStringLiteral("слово");
    const qreal sampleWidth = metrics.horizontalAdvance(sample);
    const qreal top = kLegendTop;
    const qreal height = metrics.height();
    const qreal baseline = top + metrics.ascent();
    const qreal line = std::max<qreal>(1, metrics.lineWidth());
    qreal x = kInset;
    auto label = [&](const QString& text) {
        x += 5;
        painter.setPen(secondaryTextAt(0.7));
        painter.drawText(QPointF(x, baseline), text);
        x += metrics.horizontalAdvance(text) + 14;
    };
    // Cut.
    painter.setPen(Theme::textSecondary());
    painter.drawText(QPointF(x, baseline), sample);
    painter.fillRect(QRectF(x, baseline - metrics.strikeOutPos(), sampleWidth, line),
                     Theme::withOpacity(Theme::record(), 0.8));
    x += sampleWidth;
    label(QStringLiteral("вырезано"));
    // Keyword.
    painter.setPen(Theme::warning());
    painter.drawText(QPointF(x, baseline), sample);
    painter.fillRect(QRectF(x, baseline + metrics.underlinePos(), sampleWidth, line), Theme::warning());
    x += sampleWidth;
    label(QStringLiteral("ключевое"));
    // Caption break.
    painter.setPen(Theme::textSecondary());
    painter.drawText(QPointF(x, baseline), sample);
    x += sampleWidth + 2;
    painter.fillRect(QRectF(x, top + height / 2 - 7, 2, 14), Theme::accent());
    x += 2;
    label(QStringLiteral("новая строка"));
    // Title.
    painter.setRenderHint(QPainter::Antialiasing, true);
    QRectF box(x, top, sampleWidth + 6, height);
    painter.setPen(QPen(Theme::white(0.6), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(continuousRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 3));
    painter.setPen(Theme::textSecondary());
    painter.drawText(QPointF(x + 3, baseline), sample);
    x += box.width();
    label(QStringLiteral("титр"));
    // On screen now.
    box = QRectF(x, top, sampleWidth + 6, height);
    painter.fillPath(continuousRoundedRect(box, 3), Theme::withOpacity(Theme::accent(), 0.12));
    painter.setPen(Theme::textSecondary());
    painter.drawText(QPointF(x + 3, baseline), sample);
    x += box.width();
    label(QStringLiteral("в кадре сейчас"));
}

void TranscriptFlow::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect visible = event->rect();
    painter.fillRect(visible, Theme::bg());
    // The legend is drawn only when the exposed area reaches up into it.
    if (visible.top() < kLegendTop + legendHeight()) paintLegend(painter);
    // Marks reach a little outside their labels (the title badge 7 px up): start a row early.
    const auto end = rects_.begin() + std::ptrdiff_t(laidOut_);
    // Starts with rects whose top is up to 48 px above the exposed area and stops 8 px below it,
    // so marks drawn outside their labels are repainted too.
    auto first = std::lower_bound(rects_.begin(), end, qreal(visible.top()) - 48,
                                  [](const QRectF& rect, qreal y) { return rect.top() < y; });
    for (auto it = first; it != end && it->top() <= visible.bottom() + 8; ++it) {
        const std::size_t t = std::size_t(it - rects_.begin());
        const TranscriptToken& token = tokens_[t];
        if (token.isPause()) {
            PauseChip::paint(painter, *it, chipTexts_[t], chipCut_[t]);
        } else {
            const auto word = std::size_t(token.word);
            WordLabel::paint(painter, *it, texts_[word], looks_[word]);
        }
    }
}

void TranscriptFlow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // A press that is no double click: the click before it was a single one.
    if (pendingClick_) applyPendingClick();
    pressAt_ = event->position();
    dragging_ = false;
}

void TranscriptFlow::mouseMoveEvent(QMouseEvent* event) {
    if (!pressAt_ || !(event->buttons() & Qt::LeftButton)) return;
    const QPointF at = event->position();
    // Below the threshold the press may still become a click. Once a drag starts, it stays a drag
    // until release.
    if (!dragging_ && QLineF(*pressAt_, at).length() < kDragThreshold) return;
    dragging_ = true;
    if (!dragAnchor_) {
        // The anchor is the word nearest the press point, found once per drag. The selection then
        // runs from it to the word nearest the pointer, in either direction.
        dragAnchor_ = nearestWord(*pressAt_);
        if (!dragAnchor_) return;
    }
    const auto reached = nearestWord(at);
    if (!reached) return;
    session_.setSelection(WordRange{std::min(*dragAnchor_, *reached), std::max(*dragAnchor_, *reached)});
}

void TranscriptFlow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressAt_) return;
    const bool wasDrag = dragging_;
    pressAt_.reset();
    dragging_ = false;
    dragAnchor_.reset();
    // A drag ends without a click.
    if (wasDrag) return;
    const auto token = tokenAt(event->position());
    if (!token) return;
    const TranscriptToken hit = tokens_[*token];
    if (hit.isPause()) {
        tapPause(hit);
    } else {
        pendingClick_ = PendingClick{hit.word, event->modifiers()};
        // A word click waits the double-click interval, so a double click can cancel it. A pause
        // chip toggles at once, as it has no double-click action.
        clickTimer_.start(QApplication::doubleClickInterval());
    }
}

void TranscriptFlow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // The first click of the pair was no single click.
    clickTimer_.stop();
    pendingClick_.reset();
    const auto token = tokenAt(event->position());
    if (token && !tokens_[*token].isPause()) openEditor(tokens_[*token].word);
}

void TranscriptFlow::contextMenuEvent(QContextMenuEvent* event) {
    const auto token = tokenAt(event->pos());
    if (!token || tokens_[*token].isPause()) return;
    QMenu* menu = wordMenu(tokens_[*token].word, this);
    // The menu deletes itself when closed, since nothing else keeps it.
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    menu->popup(event->globalPos());
}

bool TranscriptFlow::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const auto token = tokenAt(help->pos());
        if (token && tokens_[*token].isPause()) {
            // Only pause chips get a tip, naming what a click will do. The tip stays only while
            // the pointer is inside the chip's rect.
            QToolTip::showText(help->globalPos(),
                               chipCut_[*token] ? QStringLiteral("Вернуть паузу") : QStringLiteral("Вырезать паузу"),
                               this, rects_[*token].toAlignedRect());
        } else {
            QToolTip::hideText();
        }
        // Tooltip events are always consumed, so no default tip appears over words.
        return true;
    }
    return QWidget::event(event);
}

void TranscriptFlow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        // Acts on the session's selection, even when it was made elsewhere.
        session_.deleteSelection();
        return;
    }
    QWidget::keyPressEvent(event);
}

// --- TranscriptPane ------------------------------------------------------------------------

TranscriptPane::TranscriptPane(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::bg());
    setPalette(palette);

    // Page 0 is the placeholder and page 1 is the scrolling transcript; showState picks between
    // them.
    stack_ = new QStackedLayout(this);

    placeholder_ = new QWidget;
    auto* center = new QVBoxLayout(placeholder_);
    center->setSpacing(10);
    center->addStretch(1);
    hint_ = new QWidget;
    auto* hintColumn = new QVBoxLayout(hint_);
    hintColumn->setContentsMargins(0, 0, 0, 0);
    hintColumn->setSpacing(10);
    auto* title = plainLabel(QStringLiteral("Текста ещё нет"), uiFont(14, QFont::Medium), Theme::textPrimary());
    auto* help =
        plainLabel(QStringLiteral("Нажми «Распознать речь» справа — слова появятся здесь с привязкой ко времени."),
                   uiFont(12), Theme::textSecondary());
    title->setAlignment(Qt::AlignCenter);
    help->setAlignment(Qt::AlignCenter);
    help->setWordWrap(true);
    hintColumn->addWidget(title);
    hintColumn->addWidget(help);
    center->addWidget(hint_);
    progressBox_ = new QWidget;
    auto* progressColumn = new QVBoxLayout(progressBox_);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    progressColumn->setSpacing(10);
    progress_ = new QProgressBar;
    // A range of 0 to 1000 shows progress to a tenth of a percent.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(240);
    QPalette tint = progress_->palette();
    tint.setColor(QPalette::Highlight, Theme::accent());
    progress_->setPalette(tint);
    status_ = plainLabel(QString(), uiFont(12), Theme::textSecondary());
    status_->setAlignment(Qt::AlignCenter);
    progressColumn->addWidget(progress_, 0, Qt::AlignHCenter);
    progressColumn->addWidget(status_);
    progressBox_->hide();
    center->addWidget(progressBox_);
    center->addStretch(1);
    stack_->addWidget(placeholder_);

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not resizable: the flow sets its own size as layout proceeds, and only its width comes from
    // the viewport.
    scroll_->setWidgetResizable(false);
    scroll_->viewport()->setAutoFillBackground(true);
    scroll_->viewport()->setPalette(palette);
    flow_ = new TranscriptFlow(session_);
    scroll_->setWidget(flow_);
    // The viewport's resizes reach the event filter, which passes their width on as the flow's
    // layout width.
    scroll_->viewport()->installEventFilter(this);
    stack_->addWidget(scroll_);

    // Animates the vertical scroll bar's value so following the current word scrolls smoothly.
    scrollAnimation_ = new QPropertyAnimation(scroll_->verticalScrollBar(), "value", this);
    scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);

    links_.follow(&session_, &EditSession::projectChanged, [this] { showState(); });
    // Each change of the current word may scroll the transcript to keep that word in view.
    links_.request(&session_, &EditSession::currentWordIndexChanged, [this] { followCurrentWord(); });
}

bool TranscriptPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize)
        flow_->setLayoutWidth(scroll_->viewport()->width());
    return QWidget::eventFilter(watched, event);
}

bool TranscriptPane::showsPlaceholder() const { return stack_->currentWidget() == placeholder_; }

void TranscriptPane::showState() {
    // The placeholder stays up until the project has words.
    stack_->setCurrentWidget(session_.project().words.empty() ? placeholder_ : static_cast<QWidget*>(scroll_));
}

void TranscriptPane::setTranscriptionProgress(bool running, double progress, const QString& status) {
    hint_->setVisible(!running);
    progressBox_->setVisible(running);
    // A non-finite progress shows as 0, and values are clamped to 0..1. 0.4567 sets the bar to 456
    // and the default text to 45%, both truncated.
    if (!std::isfinite(progress)) progress = 0;
    progress = std::clamp(progress, 0.0, 1.0);
    progress_->setValue(int(progress * 1000));
    status_->setText(!status.isEmpty() ? status : QStringLiteral("Распознаём речь… %1%").arg(int(progress * 100)));
}

void TranscriptPane::followCurrentWord() {
    const auto& index = session_.currentWordIndex();
    // Scrolls only while playing, with the transcript in view and the flow up to date.
    if (!index || !session_.clock().isPlaying() || showsPlaceholder() || flow_->isBehind()) return;
    flow_->layOutThrough(*index);
    const auto rect = flow_->wordRect(*index);
    if (!rect) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    // Centres the word in the viewport: a centre at 2400 in a 600 px viewport gives 2100, clamped
    // to the scroll range.
    const int target =
        std::clamp(int(rect->center().y() - scroll_->viewport()->height() / 2.0), bar->minimum(), bar->maximum());
    // A running animation is stopped first, so the new one starts from where the bar is now.
    scrollAnimation_->stop();
    const int duration = Animations::duration(200);
    // A zero duration moves the bar at once without animating.
    if (duration == 0) {
        bar->setValue(target);
        return;
    }
    scrollAnimation_->setDuration(duration);
    scrollAnimation_->setStartValue(bar->value());
    scrollAnimation_->setEndValue(target);
    scrollAnimation_->start();
}

}  // namespace qev
