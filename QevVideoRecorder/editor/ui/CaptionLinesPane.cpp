/*
 * Shows the edit session's caption screens as a virtualised list: rows are laid by hand on the
 * viewport of a scroll area whose scroll bars are hidden, and a row exists only for a screen in
 * view. Each row in rows_ holds a screen index or none. layoutRows() works out the visible range
 * from the scroll value, frees rows that have left the view and binds free rows, or new ones, to
 * screens without a row. bind() fills a row from the session's current screens, preferring any
 * draft typed for that screen. Drafts are kept in drafts_ by the screen's start time until Return
 * passes them to replaceText(). projectChanged() rebinds after a new text version, showCurrent()
 * highlights the current screen and follow() scrolls to it during playback.
 */
#include "CaptionLinesPane.h"
#include "ui/kit/ValueFormat.h"

#include "SecondaryText.h"
#include "EditorControls.h"
#include "FormatClock.h"
#include "editor/core/EditSession.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPropertyAnimation>
#include <QAbstractScrollArea>
#include <QEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace qev {

ScreenTimeButton::ScreenTimeButton(QWidget* parent) : QAbstractButton(parent) {
    // Two lines fit in the fixed size: the start clock above the duration.
    setFixedSize(56, 32);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void ScreenTimeButton::setTimes(double start, double duration, bool current) {
    start_ = formatClock(start);
    // The duration is printed to one decimal with the seconds mark, so 2.34 s shows as "2.3".
    duration_ = printfText("%.1f с", duration);
    current_ = current;
    update();
}

void ScreenTimeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(monospaceFont(11, QFont::Medium));
    painter.setPen(current_ ? Theme::accent() : Theme::textSecondary());
    // The start takes the top 15 pixels and turns to the accent colour on the current screen; the
    // duration sits from 17 pixels down in a dimmer colour.
    painter.drawText(QRectF(0, 0, width(), 15), Qt::AlignLeft | Qt::AlignVCenter, start_);
    painter.setFont(monospaceFont(10));
    painter.setPen(secondaryTextAt(0.7));
    painter.drawText(QRectF(0, 17, width(), 14), Qt::AlignLeft | Qt::AlignVCenter, duration_);
}

namespace {

QString wordsText(const CaptionGroup& group) {
    QStringList texts;
    for (const Word& word : group.words) texts << QString::fromStdString(word.text);
    // The words of the screen joined by single spaces, as the field shows them when no draft
    // exists.
    return texts.join(u' ');
}

QString lineStyle(bool current) {
    return QStringLiteral(
               "QLineEdit { background: transparent; color: %1; border: none; font-size: 14px; "
               "font-weight: %2; }")
        .arg(cssColor(Theme::textPrimary()), current ? QStringLiteral("600") : QStringLiteral("400"));
}

}  // namespace

CaptionLinesPane::CaptionLinesPane(EditSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::bg());
    // The scroll area's viewport fills with the base colour.
    palette.setColor(QPalette::Base, Theme::bg());
    setPalette(palette);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    noteBox_ = new QWidget;
    auto* noteColumn = new QVBoxLayout(noteBox_);
    // The note has padding above and on both sides, but none below, where the list begins.
    noteColumn->setContentsMargins(padding, padding, padding, 0);
    note_ = plainLabel(QString(), uiFont(12), Theme::textSecondary());
    note_->setContentsMargins(20, 20, 20, 20);
    noteColumn->addWidget(note_);
    // Stays hidden until projectChanged() finds no screens to show.
    noteBox_->hide();
    outer->addWidget(noteBox_);
    // The rows are laid by hand over the scroll area's viewport: a screen's row sits at a place
    // that follows from its index, so only the screens in view need a row at all.
    scroll_ = new QAbstractScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bars are hidden, but the vertical bar still holds the scroll position: its value drives
    // layoutRows(), and a single step moves by one row and its spacing.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(true);
    scroll_->viewport()->setPalette(palette);
    // The filter relays the rows whenever the viewport is resized.
    scroll_->viewport()->installEventFilter(this);
    scroll_->verticalScrollBar()->setSingleStep(rowHeight + rowSpacing);
    outer->addWidget(scroll_, 1);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { layoutRows(); });
    // Animates the bar's value, which in turn relays the rows through valueChanged; follow()
    // drives it.
    scrollAnimation_ = new QPropertyAnimation(scroll_->verticalScrollBar(), "value", this);
    scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);

    // Project changes rebind the rows, time and play-state changes move the highlight, and word
    // changes scroll to the current screen.
    links_.follow(&session_, &EditSession::projectChanged, [this] { projectChanged(); });
    links_.request(&session_.clock(), &EditClock::currentTimeChanged, [this] { showCurrent(); });
    links_.request(&session_.clock(), &EditClock::isPlayingChanged, [this] { showCurrent(); });
    links_.request(&session_, &EditSession::currentWordIndexChanged, [this] { follow(); });
}

void CaptionLinesPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A change that arrived while the pane was hidden is applied now.
    if (stale_) projectChanged();
}

void CaptionLinesPane::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden pane shows no screens.
    for (CaptionLineRow& row : rows_) row.screen = CaptionLineRow::none;
    shownVersion_.reset();
    stale_ = true;
}

bool CaptionLinesPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) layoutRows();
    // Returns the base class's answer, so the viewport still gets its resize.
    return QWidget::eventFilter(watched, event);
}

void CaptionLinesPane::projectChanged() {
    // A hidden pane catches up when it is shown.
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    stale_ = false;
    // With the same text version only the highlight can have changed.
    if (shownVersion_ == session_.textVersion()) {
        showCurrent();
        return;
    }
    const std::optional<std::uint64_t> before = shownVersion_;
    shownVersion_ = session_.textVersion();
    // The rows before the screens the change made again show what they showed; the row just
    // before them may have become the last one.
    const EditSession::ScreenChange change = session_.screenChange();
    // Rows can be kept only when the change is exactly one version past the shown one. For
    // example, with version 7 shown, version 8 current, the change at 8 and its stretch starting
    // at screen 5, keptBelow is 4: rows for screens 0 to 3 stay as they are, and screen 4 and
    // later are rebound. A stretch starting at 0 gives 0, and so does any other jump in versions.
    const std::size_t keptBelow = before && change.version == *shownVersion_ && change.version == *before + 1
                                      ? std::max<std::size_t>(change.stretch.first, 1) - 1
                                      : 0;
    const auto current = session_.currentGroup();
    // Set before binding so that bind() can highlight the current screen.
    currentStart_ = current ? std::optional<double>(current->start()) : std::nullopt;
    const std::size_t count = screenCount();
    noteBox_->setVisible(count == 0);
    // One note when the project has no words at all, another when every word has been cut.
    note_->setText(session_.project().words.empty() ? QStringLiteral("Сначала распознай речь.")
                                                    : QStringLiteral("Все слова вырезаны."));
    for (CaptionLineRow& row : rows_) {
        // Free rows stay free here; layoutRows() binds rows for the screens in view.
        if (row.screen == CaptionLineRow::none || row.screen < keptBelow) continue;
        if (row.screen < count)
            bind(row, row.screen);
        else
            row.screen = CaptionLineRow::none;
    }
    layoutRows();
    showCurrent();
}

// 0 until a version is shown, so no row reads the session's screens before the first
// projectChanged().
std::size_t CaptionLinesPane::screenCount() const { return shownVersion_ ? session_.sharedCaptionGroups()->size() : 0; }

const CaptionGroup& CaptionLinesPane::screen(std::size_t index) const {
    // The session keeps the screens of its text version.
    return (*session_.sharedCaptionGroups())[index];
}

int CaptionLinesPane::contentHeight() const {
    const auto count = static_cast<long long>(screenCount());
    if (count == 0) return 0;
    // Computed in long long and capped at the int maximum: 3 screens take 2 paddings, 3 row
    // heights and 2 spacings.
    const long long height = 2LL * padding + count * rowHeight + (count - 1) * rowSpacing;
    return int(std::min<long long>(height, std::numeric_limits<int>::max()));
}

void CaptionLinesPane::layoutRows() {
    const std::size_t count = screenCount();
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int viewHeight = scroll_->viewport()->height();
    const int viewWidth = scroll_->viewport()->width();
    // The range follows the content and the viewport, and setRange() pulls the value back within
    // it.
    bar->setRange(0, std::max(0, contentHeight() - viewHeight));
    bar->setPageStep(std::max(1, viewHeight));
    const int top = bar->value();
    const int step = rowHeight + rowSpacing;
    // The screens whose rows reach into the view.
    std::size_t first = 0;
    std::size_t last = 0;
    const bool any = count > 0;
    if (any) {
        // Row i reaches below the top when padding + i * step + rowHeight > top.
        const int above = top - padding - rowHeight;
        first = std::min<std::size_t>(above < 0 ? 0 : std::size_t(above / step + 1), count - 1);
        // Suppose padding were 10, rows 40 high and the step 50. Then top 100 gives `above` 50 and
        // first = 50 / 50 + 1 = 2, because row 1 spans 60–100 and ends at the top. A 200-pixel
        // view gives last = (300 − 10) / 50 = 5, because row 5 starts at 260 and row 6 at 310.
        // Both are clamped to count − 1.
        last = std::min<std::size_t>(std::size_t(std::max(0, (top + viewHeight - padding) / step)), count - 1);
    }
    // Rows out of view wait for another screen; the one being typed in keeps its screen, so the
    // text goes on where it was typed (out of view, as in any scrolled list).
    const QWidget* focused = window()->focusWidget();
    // Marks which screens in the view already have a row bound to them.
    std::vector<bool> placed(any ? last - first + 1 : 0, false);
    for (CaptionLineRow& row : rows_) {
        if (row.screen == CaptionLineRow::none) continue;
        if (row.screen >= count) {
            row.screen = CaptionLineRow::none;
        } else if (row.screen >= first && row.screen <= last) {
            placed[row.screen - first] = true;
        } else if (focused != row.text) {
            // A row out of view is freed unless its field has the focus.
            row.screen = CaptionLineRow::none;
        }
    }
    std::size_t spare = 0;
    for (std::size_t k = 0; k < placed.size(); ++k) {
        if (placed[k]) continue;
        while (spare < rows_.size() && rows_[spare].screen != CaptionLineRow::none) ++spare;
        if (spare == rows_.size()) makeRow();
        bind(rows_[spare], first + k);
    }
    for (CaptionLineRow& row : rows_) {
        if (row.screen == CaptionLineRow::none) {
            row.card->hide();
            continue;
        }
        const long long y = padding + static_cast<long long>(row.screen) * step - top;
        // The offset is clamped to ±2^24, so a focused row far out of view still gets an int
        // position.
        row.card->setGeometry(padding, int(std::clamp<long long>(y, -(1 << 24), 1 << 24)),
                              std::max(0, viewWidth - 2 * padding), rowHeight);
        row.card->show();
    }
}

void CaptionLinesPane::makeRow() {
    // The row's slot in rows_, captured by its actions; rows are only ever appended, so the slot
    // never changes.
    const std::size_t index = rows_.size();
    CaptionLineRow row;
    // Parented to the viewport, so the geometry set in layoutRows() is in viewport coordinates.
    row.card = new HighlightCard(10, scroll_->viewport());
    row.card->setFixedHeight(rowHeight);
    auto* line = new QHBoxLayout(row.card);
    line->setContentsMargins(12, 0, 12, 0);
    line->setSpacing(12);
    row.time = new ScreenTimeButton;
    line->addWidget(row.time);
    row.text = new QLineEdit;
    row.text->setFrame(false);
    row.text->setPlaceholderText(QString());
    row.text->setStyleSheet(lineStyle(false));
    line->addWidget(row.text, 1);
    row.keyword = plainLabel(QString(), uiFont(10, QFont::DemiBold), Qt::black);
    row.keyword->setFixedHeight(18);
    row.keyword->setContentsMargins(6, 0, 6, 0);
    row.keyword->setStyleSheet(
        QStringLiteral("QLabel { background: %1; border-radius: 9px; color: black; }").arg(cssColor(Theme::warning())));
    row.keyword->setToolTip(QStringLiteral("Ключевое слово этой строки"));
    line->addWidget(row.keyword);
    row.keywordMenu = new SymbolButton(QStringLiteral("star"), QString(), uiFont(11), Theme::textSecondary());
    row.keywordMenu->setToolTip(QStringLiteral("Выбрать ключевое слово"));
    line->addWidget(row.keywordMenu);
    row.splitMenu =
        new SymbolButton(QStringLiteral("arrow.turn.down.left"), QString(), uiFont(11), Theme::textSecondary());
    row.splitMenu->setToolTip(QStringLiteral("Разбить строку"));
    line->addWidget(row.splitMenu);
    row.join = new SymbolButton(QStringLiteral("arrow.down.to.line"), QString(), uiFont(11), Theme::textSecondary());
    line->addWidget(row.join);

    // Each action asks which screen the row shows at the time it is used.
    auto screenOf = [this, index] { return rows_[index].screen; };
    connect(row.time, &QAbstractButton::clicked, row.card, [this, screenOf] {
        // Each action does nothing when the row's screen is not below screenCount().
        if (screenOf() < screenCount()) session_.seek(screen(screenOf()).start());
    });
    connect(row.text, &QLineEdit::textEdited, row.card, [this, screenOf](const QString& text) {
        // Drafts are keyed by the screen's start time, so a draft outlives the row's rebinding and
        // appears again for the screen that starts at that time.
        if (screenOf() < screenCount()) drafts_[screen(screenOf()).start()] = text;
    });
    connect(row.text, &QLineEdit::returnPressed, row.card, [this, screenOf] { confirm(screenOf()); });
    connect(row.keywordMenu, &QAbstractButton::clicked, row.card, [this, index, screenOf] {
        if (screenOf() >= screenCount()) return;
        QMenu* menu = keywordMenu(screenOf(), this);
        // A menu is built on each click and deleted once it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const SymbolButton* button = rows_[index].keywordMenu;
        // Opens just below the button.
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    });
    connect(row.splitMenu, &QAbstractButton::clicked, row.card, [this, index, screenOf] {
        if (screenOf() >= screenCount()) return;
        QMenu* menu = splitMenu(screenOf(), this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const SymbolButton* button = rows_[index].splitMenu;
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    });
    connect(row.join, &QAbstractButton::clicked, row.card, [this, screenOf] { join(screenOf()); });
    rows_.push_back(row);
}

void CaptionLinesPane::bind(CaptionLineRow& row, std::size_t index) {
    const bool sameScreen = row.screen == index;
    row.screen = index;
    const CaptionGroup& group = screen(index);
    const EditProject& project = session_.project();
    const double start = group.start();
    // A draft wins over the screen's words.
    const QString shown = drafts_.contains(start) ? drafts_.value(start) : wordsText(group);
    // A field being typed in keeps its cursor through a refresh; a row handed to another screen
    // starts afresh (setting the text clears the field's own undo of the screen it showed).
    if (!sameScreen || row.text->text() != shown) row.text->setText(shown);
    const auto keyword = group.keywordIndex();
    if (keyword) row.keyword->setText(QString::fromStdString(group.words[*keyword].text));
    row.keyword->setVisible(keyword.has_value());
    // Splitting needs at least two words, since a break can only follow a word other than the
    // last.
    row.splitMenu->setVisible(group.words.size() >= 2);
    const bool last = index + 1 == screenCount();
    // The last screen has nothing to join with, and an empty screen has no word to mark the join.
    row.join->setVisible(!group.words.empty() && !last);
    if (!group.words.empty() && !last) {
        // A join is recorded by the id of the screen's last word; a joined screen shows the link
        // in the accent colour, and a click unjoins it.
        const bool joined = project.captionJoins.contains(group.words.back().id);
        row.join->setLook(joined ? QStringLiteral("link") : QStringLiteral("arrow.down.to.line"),
                          joined ? Theme::accent() : Theme::textSecondary());
        row.join->setToolTip(joined ? QStringLiteral("Склеено со следующей строкой — нажми, чтобы разъединить")
                                    : QStringLiteral("Склеить со следующей строкой"));
    }
    showAsCurrent(row, currentStart_ == start);
}

const CaptionLineRow* CaptionLinesPane::row(std::size_t index) const {
    for (const CaptionLineRow& row : rows_)
        if (row.screen == index && index != CaptionLineRow::none) return &row;
    return nullptr;
}

const CaptionLineRow* CaptionLinesPane::showRow(std::size_t index) {
    if (index >= screenCount()) return nullptr;
    QScrollBar* bar = scroll_->verticalScrollBar();
    // The range is refreshed first, so the new value is not clamped to a stale range.
    bar->setRange(0, std::max(0, contentHeight() - scroll_->viewport()->height()));
    const long long y = padding + static_cast<long long>(index) * (rowHeight + rowSpacing);
    const int viewHeight = scroll_->viewport()->height();
    if (y < bar->value())
        bar->setValue(int(y) - padding);
    else if (y + rowHeight > bar->value() + viewHeight)
        bar->setValue(int(y) + rowHeight + padding - viewHeight);
    layoutRows();
    return row(index);
}

QMenu* CaptionLinesPane::keywordMenu(std::size_t index, QWidget* parent) {
    auto* menu = new QMenu(parent);
    if (index >= screenCount()) return menu;
    const CaptionGroup group = screen(index);
    for (const Word& word : group.words) {
        const bool marked = session_.project().emphasized.contains(word.id);
        const QString title = (marked ? QStringLiteral("★ ") : QString()) + QString::fromStdString(word.text);
        // The actions capture word ids and the flag as it was when the menu was built, so each one
        // toggles its word even if the screens change while the menu is open.
        menu->addAction(title, this, [this, id = word.id, marked] { session_.setEmphasis(id, !marked); });
    }
    return menu;
}

QMenu* CaptionLinesPane::splitMenu(std::size_t index, QWidget* parent) {
    auto* menu = new QMenu(parent);
    if (index >= screenCount()) return menu;
    const CaptionGroup group = screen(index);
    // Every word except the last, since a break after the last word splits nothing.
    for (std::size_t i = 0; i + 1 < group.words.size(); ++i) {
        const Word& word = group.words[i];
        menu->addAction(QStringLiteral("после «") + QString::fromStdString(word.text) + QStringLiteral("»"), this,
                        [this, id = word.id] { session_.setBreak(id, true); });
    }
    return menu;
}

void CaptionLinesPane::confirm(std::size_t index) {
    if (index >= screenCount()) return;
    // A copy: the change replaces the screens.
    const CaptionGroup group = screen(index);
    const double start = group.start();
    // With no draft (nothing typed since the last Return) the key does nothing.
    if (!drafts_.contains(start)) return;
    const QString draft = drafts_.take(start);
    session_.replaceText(group, draft.toStdString());
    // The field shows the screen's words as they are now (also when nothing changed).
    for (CaptionLineRow& row : rows_)
        if (row.screen == index && index < screenCount()) bind(row, index);
}

void CaptionLinesPane::join(std::size_t index) {
    if (index >= screenCount()) return;
    const CaptionGroup group = screen(index);
    if (group.words.empty()) return;
    const QUuid last = group.words.back().id;
    // When already joined, the id is removed from a copy of the project and the copy is set back;
    // otherwise the screen is merged with the next one.
    if (session_.project().captionJoins.contains(last)) {
        EditProject project = session_.project();
        project.captionJoins.erase(last);
        session_.setProject(project);
    } else {
        session_.mergeWithNext(group);
    }
}

void CaptionLinesPane::showAsCurrent(CaptionLineRow& row, bool current) {
    const CaptionGroup& group = screen(row.screen);
    row.card->setActive(current);
    // From the screen's start to its last word's end; 0 for an empty screen.
    const double duration = group.words.empty() ? 0 : group.words.back().end - group.start();
    row.time->setTimes(group.start(), duration, current);
    const QString style = lineStyle(current);
    // The style sheet is set only when it changes.
    if (row.text->styleSheet() != style) row.text->setStyleSheet(style);
}

void CaptionLinesPane::showCurrent() {
    // Nothing has been shown yet.
    if (!shownVersion_) return;
    const auto current = session_.currentGroup();
    currentStart_ = current ? std::optional<double>(current->start()) : std::nullopt;
    for (CaptionLineRow& row : rows_) {
        // Skips free rows and rows whose index is past the current count.
        if (row.screen == CaptionLineRow::none || row.screen >= screenCount()) continue;
        showAsCurrent(row, currentStart_ == screen(row.screen).start());
    }
}

void CaptionLinesPane::follow() {
    // Only during playback: changes of the current word while paused do not scroll the list.
    if (!session_.clock().isPlaying() || !shownVersion_) return;
    const auto current = session_.currentGroup();
    if (!current) return;
    const double start = current->start();
    const auto groups = session_.sharedCaptionGroups();
    // The current screen is found by its start time among the session's current screens.
    const auto at =
        std::find_if(groups->begin(), groups->end(), [&](const CaptionGroup& group) { return group.start() == start; });
    if (at == groups->end()) return;
    const long long middle =
        padding + static_cast<long long>(at - groups->begin()) * (rowHeight + rowSpacing) + rowHeight / 2;
    QScrollBar* bar = scroll_->verticalScrollBar();
    // Centres the screen's row in the view, clamped to the bar's range.
    const int target = int(std::clamp<long long>(middle - scroll_->viewport()->height() / 2, 0, bar->maximum()));
    scrollAnimation_->stop();
    scrollAnimation_->setDuration(Animations::duration(200));
    scrollAnimation_->setStartValue(bar->value());
    scrollAnimation_->setEndValue(target);
    // A zero duration sets the value at once instead of running the animation.
    if (scrollAnimation_->duration() == 0)
        bar->setValue(target);
    else
        scrollAnimation_->start();
}

}  // namespace qev
