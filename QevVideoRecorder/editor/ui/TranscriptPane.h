#pragma once

#include "WordFlow.h"
#include "editor/core/CaptionGroup.h"
#include "ui/kit/Bindings.h"
#include "ui/kit/Popover.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPropertyAnimation;
class QScrollArea;
class QStackedLayout;

namespace qev {

class EditSession;
struct EditProject;

// One element of the running text: a word (its index into the project's words) or a silence
// long enough for a chip.
struct TranscriptToken {
    int word = -1;  // -1: a pause
    double start = 0;
    double end = 0;
    bool isPause() const { return word < 0; }
    bool operator==(const TranscriptToken&) const = default;
};

// The running text: a chip before every word that follows a silence of at least the pause
// threshold, measured from the latest end so far (from 0 before the first word).
std::vector<TranscriptToken> transcriptTokens(const EditProject& project);

// The caption screen shown at source time t among screens built once for a project, by the
// session's own rule: the first whose span, lengthened by 0.15 s, holds t.
const CaptionGroup* captionGroupAt(const std::vector<CaptionGroup>& groups, double t);

// The whole transcript as one painted widget: the legend, then every word and pause chip placed
// by the flow. It keeps the words' rectangles for hit tests and paints only the rows in view,
// so a two-hour transcript costs no widget per word. Main thread.
class TranscriptFlow : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kInset = 20;
    static constexpr qreal kLegendTop = 12;

    explicit TranscriptFlow(EditSession& session, QWidget* parent = nullptr);
    ~TranscriptFlow() override;

    // Lays the text out for a width: the widget takes that width and the height the text needs.
    void setLayoutWidth(int width);
    // Re-reads the project, the selection and the playhead and lays out again when needed.
    void refresh();
    // Whether the flow went out of view: it then holds no caption screens and reads nothing per
    // change of the session, keeping what it read before, and catches up when it is shown.
    bool isBehind() const { return behind_; }

    const std::vector<TranscriptToken>& tokens() const { return tokens_; }
    // How often the words were read from the project and laid out, since this was made.
    int readings() const { return readings_; }
    int layouts() const { return layouts_; }
    // The text is laid out from the top a slice at a time, the part in view first and the rest
    // from the event loop, so a long transcript never holds the window's thread for all of it.
    // How many tokens hold their place so far, whether all do, and how many tokens were placed
    // since this was made (a change of one word's width places only the rows it moves).
    std::size_t laidOutTokens() const { return laidOut_; }
    bool layoutDone() const { return laidOut_ == tokens_.size(); }
    std::size_t placedTokens() const { return placed_; }
    // How many word texts were read from the project since this was made.
    std::size_t textsRead() const { return textsRead_; }
    // Lays out at once everything up to a word (one about to be scrolled to or edited).
    void layOutThrough(int word);
    const WordLook& look(int word) const { return looks_[std::size_t(word)]; }
    // Whether a pause chip shows its silence cut.
    bool chipCut(std::size_t token) const { return chipCut_[token]; }
    // The text of a word laid out.
    const QString& wordText(int word) const { return texts_[std::size_t(word)]; }
    // A word's rectangle in this widget; none for an index without a word.
    std::optional<QRectF> wordRect(int word) const;
    QRectF tokenRect(std::size_t token) const { return rects_[token]; }
    // The word a drag at `point` reaches: the word under it, else the nearest on its line by the
    // horizontal centre, else the word whose line is nearest.
    std::optional<int> nearestWord(QPointF point) const;
    // The token under a point, if any.
    std::optional<std::size_t> tokenAt(QPointF point) const;

    // The click rule: Shift with a selection grows it to the word; otherwise the word alone is
    // selected and the playhead goes to it.
    void tapWord(int word, Qt::KeyboardModifiers modifiers);
    // Whether a click on a word waits to learn whether it becomes a double click; the click
    // rule applies once the double-click interval has passed without a second click.
    bool hasPendingClick() const { return pendingClick_.has_value(); }
    // Cuts or restores a silence (a pause chip's click).
    void tapPause(const TranscriptToken& pause);
    // The word's menu: cut/restore, keyword, caption break, keep with next, title, correct.
    QMenu* wordMenu(int word, QWidget* parent);
    // The correction popover of a word.
    void openEditor(int word);
    std::optional<int> editingIndex() const { return editingIndex_; }
    QLineEdit* editorField() const { return editField_; }
    Popover* editorPopover() const { return popover_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Out of view, a change only marks the flow behind (reading and laying out 620,000 words
    // would hold the window for nothing); true then.
    bool fallBehind();
    void goBehind();
    void readProject();
    // Reads what the session's text version holds now: after a change of the cuts alone only
    // the cut of the words and pauses it may have touched, else the whole project.
    void catchUp();
    void readLooks();
    void layoutTokens();
    void relayoutChanged();
    void layoutSlice(std::size_t atLeast);
    qreal wantedBottom() const;
    void paintLegend(QPainter& painter) const;
    qreal legendHeight() const;
    QSizeF tokenSize(std::size_t token, const std::array<QFontMetricsF, 2>& metrics);

    EditSession& session_;
    Bindings links_;
    std::vector<TranscriptToken> tokens_;
    std::vector<QString> texts_;                  // per word, read when first laid out
    std::vector<std::array<qreal, 2>> advances_;  // per word: regular, bold; < 0 until measured
    std::vector<WordLook> projectLooks_;          // per word: the flags the project alone decides
    std::vector<WordLook> looks_;                 // per word
    std::vector<bool> textRead_;                  // per word: texts_ holds the project's text
    std::vector<int> tokenOfWord_;                // per word
    std::vector<QRectF> rects_;                   // per token
    std::vector<QString> chipTexts_;              // per token, empty for words
    std::vector<bool> chipCut_;                   // per token
    // The index of the screen the looks were worked out for, among the session's screens of the
    // text version read. The screens are asked for each time, not held: the session then brings
    // them up to date in place after a change instead of making all of them again.
    std::optional<std::size_t> shownGroup_;
    // The session's text version the words were read at: other changes of the project (the
    // engine, the language) need no new reading.
    std::optional<std::uint64_t> readVersion_;
    // Advances by text, regular and bold: a transcript says the same words over and over, and
    // measuring a word costs more than the rest of its layout.
    std::array<QHash<QString, qreal>, 2> advanceOfText_;
    QHash<QString, QSizeF> chipSizeOfText_;
    int width_ = 600;
    int height_ = 0;
    int readings_ = 0;
    int layouts_ = 0;
    bool needsLayout_ = true;
    bool behind_ = false;
    // Where the flow stands after the tokens laid out so far.
    struct FlowState {
        qreal x = 0;
        qreal y = 0;
        qreal rowHeight = 0;
        qreal bottom = 0;
    };
    // Where the row of a placed token starts, and the flow there.
    FlowState rowOf(std::size_t token, std::size_t& start) const;
    std::size_t laidOut_ = 0;  // rects_[0, laidOut_) hold
    FlowState state_;
    std::size_t placed_ = 0;
    std::size_t textsRead_ = 0;
    // After a change of some tokens' widths the flow is laid out again from the row of the first
    // one; the old places in [laidOut_, reuseEnd_) (and the state after them) hold again once a
    // row past the last changed token starts where it started before.
    std::vector<std::size_t> changed_;  // sorted
    std::size_t reuseFrom_ = 0;
    std::size_t reuseEnd_ = 0;
    FlowState reuseState_;
    QTimer sliceTimer_;

    std::optional<QPointF> pressAt_;
    bool dragging_ = false;
    // A word click held back for the double-click interval, with the modifiers at the click.
    struct PendingClick {
        int word;
        Qt::KeyboardModifiers modifiers;
    };
    std::optional<PendingClick> pendingClick_;
    QTimer clickTimer_;
    void applyPendingClick();
    std::optional<int> dragAnchor_;

    std::optional<int> editingIndex_;
    QPointer<Popover> popover_;
    QLineEdit* editField_ = nullptr;
    QWidget* editAnchor_ = nullptr;
};

// The "Текст · резать" tab: a placeholder while the recording has no words (with the
// recognition's progress while it runs), else the transcript in a scroll area that follows the
// current word while the preview plays.
class TranscriptPane : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptPane(EditSession& session, QWidget* parent = nullptr);

    // Hook for the recogniser: while it runs, the placeholder shows its progress (0 to 1) and
    // status line instead of the hint.
    void setTranscriptionProgress(bool running, double progress, const QString& status);

    TranscriptFlow* flow() const { return flow_; }
    QScrollArea* scrollArea() const { return scroll_; }
    bool showsPlaceholder() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showState();
    void followCurrentWord();

    EditSession& session_;
    Bindings links_;
    QStackedLayout* stack_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QWidget* hint_ = nullptr;
    QWidget* progressBox_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    TranscriptFlow* flow_ = nullptr;
    QPropertyAnimation* scrollAnimation_ = nullptr;
};

}  // namespace qev
