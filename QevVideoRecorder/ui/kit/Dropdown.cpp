/*
 * Provides a picker button that shows the selected option, or a placeholder, beside an icon and a
 * chevron, and opens a Popover holding a DropdownList with every option row. Dropdown owns the
 * options and the selection. The list reads them through owner_ and reports mouse releases back
 * through choose(), the single path by which a choice is made: choose() sets the selection, closes
 * the popover and emits chosen. On the keyboard, keyPressEvent opens the list and places the
 * keyboard row. While the list is open, an event filter on both the popover and the list handles
 * the arrows, Space/Enter and Escape. rebuild() must run whenever the options change, before the
 * list paints or is hit-tested.
 */
#include "Dropdown.h"

#include "Icons.h"
#include "Popover.h"
#include "Theme.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

// The button.
constexpr int kPadding = 12;
constexpr int kIconFrame = 18;
constexpr int kSpacing = 10;
constexpr int kMinimumSpacer = 8;
constexpr int kMinimumHeight = 42;
constexpr int kSubtitlePadding = 4;

// The list.
constexpr int kListPadding = 8;
constexpr int kRowSpacing = 2;
constexpr int kRowHPadding = 10;
constexpr int kRowVPadding = 7;
constexpr int kCheckFrame = 14;
constexpr int kHeaderTop = 10;
constexpr int kHeaderBottom = 4;
// With kListWidth 300 this is 300 − 16 = 284 px.
constexpr int kRowWidth = Dropdown::kListWidth - 2 * kListPadding;
// 284 − 20 − 14 − 10 = 240 px left for the wrapped text, after the check-mark frame and the gap.
constexpr int kTextWidth = kRowWidth - 2 * kRowHPadding - kCheckFrame - kSpacing;

QFont titleFont() { return uiFont(13, QFont::Medium); }
QFont subtitleFont() { return uiFont(11); }
QFont headerFont() {
    QFont font = uiFont(10, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    return font;
}

constexpr int kWrap = Qt::TextWordWrap;

qreal wrappedHeight(const QFont& font, const QString& text) {
    // The 1e6-tall box never limits the height, so the result is the full height after wrapping at
    // 240 px. rebuild and paintEvent both use it, so row heights and the drawn text agree.
    return QFontMetricsF(font).boundingRect(QRectF(0, 0, kTextWidth, 1e6), kWrap, text).height();
}

bool choosable(const DropdownOption& option) { return option.enabled && !option.isHeader; }

}  // namespace

// ---------------------------------------------------------------- button

Dropdown::Dropdown(const QString& icon, QWidget* parent) : QAbstractButton(parent), icon_(icon) {
    // Reached by Tab; a click leaves the focus where it was, so the window's bare-key
    // shortcuts keep working after a choice.
    setFocusPolicy(Qt::TabFocus);
    // The button stays disabled until setOptions brings at least one option.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setEnabled(false);
    popover_ = new Popover(this);
    popover_->setPadding(kListPadding);
    list_ = new DropdownList(this);
    popover_->setContent(list_);
    // Both objects are filtered, so the list keys reach eventFilter whether the popover or the
    // list has the focus.
    popover_->installEventFilter(this);
    list_->installEventFilter(this);
    connect(this, &QAbstractButton::clicked, this, &Dropdown::toggle);
    // A closed list forgets its keyboard row, so reopening it with the mouse shows no keyboard
    // outline.
    connect(popover_, &Popover::closed, this, [this] { list_->setKeyboardRow(-1); });
}

Dropdown::~Dropdown() = default;

void Dropdown::setOptions(std::vector<DropdownOption> options) {
    options_ = std::move(options);
    setEnabled(!options_.empty());
    // An empty option list also closes an open popover, since setOpen refuses to open on no
    // options.
    if (options_.empty()) setOpen(false);
    list_->rebuild();
    // rebuild may change the list's height, so an open popover is resized to match.
    if (isOpen()) popover_->adjustSize();
    updateGeometry();
    update();
}

void Dropdown::setSelection(const QString& id) {
    selection_ = id;
    list_->update();
    // sizeHint depends on the current title and subtitle, so the layout is asked again.
    updateGeometry();
    update();
}

void Dropdown::setPlaceholder(const QString& text) {
    placeholder_ = text;
    update();
}

const DropdownOption* Dropdown::current() const {
    // A header's id equals its title, so a selection matching a header's title finds that header.
    for (const DropdownOption& option : options_)
        if (option.id == selection_) return &option;
    return nullptr;
}

QString Dropdown::shownTitle() const {
    const DropdownOption* option = current();
    return option ? option->title : placeholder_;
}

QColor Dropdown::titleColor() const { return current() ? Theme::textPrimary() : Theme::textSecondary(); }

bool Dropdown::isOpen() const { return popover_->isVisible(); }

void Dropdown::setOpen(bool open) {
    // Closing is always allowed. Opening is refused with no options or while disabled, so callers
    // must check isOpen() afterwards.
    if (open == isOpen()) return;
    if (!open) {
        popover_->hide();
        return;
    }
    if (options_.empty() || !isEnabled()) return;
    // The rows are laid out before openBelow, so the popover takes its size from the current
    // options.
    list_->rebuild();
    popover_->openBelow(this);
    // The list takes the focus so the following key presses pass through eventFilter.
    list_->setFocus(Qt::PopupFocusReason);
}

void Dropdown::toggle() { setOpen(!isOpen()); }

void Dropdown::choose(int row) {
    // A row of −1 (no keyboard row), a header, a disabled row or an index past the end is ignored
    // without closing.
    if (row < 0 || row >= int(options_.size()) || !choosable(options_[size_t(row)])) return;
    const QString id = options_[size_t(row)].id;
    setSelection(id);
    // The popover is closed before the signal, so handlers already see isOpen() false.
    setOpen(false);
    emit chosen(id);
}

int Dropdown::textHeight() const {
    const DropdownOption* option = current();
    qreal height = QFontMetricsF(titleFont()).height();
    // A subtitle adds a 1 px gap and its own line height, matching the offset used in paintEvent.
    if (option && option->subtitle) height += 1 + QFontMetricsF(subtitleFont()).height();
    return int(std::ceil(height));
}

QSize Dropdown::sizeHint() const {
    const DropdownOption* option = current();
    qreal text = QFontMetricsF(titleFont()).horizontalAdvance(shownTitle());
    if (option && option->subtitle)
        text = std::max(text, QFontMetricsF(subtitleFont()).horizontalAdvance(*option->subtitle));
    // The width is padding, icon frame, a gap, the text, a gap, the spacer, the chevron and
    // padding, with the text as the wider of title and subtitle.
    const qreal width =
        kPadding + kIconFrame + kSpacing + text + kSpacing + kMinimumSpacer + Icons::sizeForFont(11) + kPadding;
    const int padding = option && option->subtitle ? kSubtitlePadding : 0;
    // The height is at least 42 px. With a subtitle it is the two lines plus 4 px above and below,
    // when that is taller.
    return {int(std::ceil(width)), std::max(kMinimumHeight, textHeight() + 2 * padding)};
}

QSize Dropdown::minimumSizeHint() const {
    // This is the button with no room for text: 12 + 18 + 10 + 8 + chevron + 12.
    return {kPadding + kIconFrame + kSpacing + kMinimumSpacer + int(Icons::sizeForFont(11)) + kPadding,
            sizeHint().height()};
}

qreal Dropdown::titleWidth() const {
    const qreal chevronX = width() - kPadding - Icons::sizeForFont(11);
    // The text starts at x = 40 and stops 8 px before the chevron. For example, at width 200 with
    // chevron size c the width is 200 − 12 − c − 8 − 40 = 140 − c. Narrow buttons clamp it to 0.
    return std::max(0.0, chevronX - kMinimumSpacer - (kPadding + kIconFrame + kSpacing));
}

QStringList Dropdown::titleLines() const {
    const QString title = shownTitle();
    const QFontMetricsF metrics(titleFont());
    const qreal width = titleWidth();
    const DropdownOption* option = current();
    // A title too long for the button takes a second line where the button has the height
    // for it (no subtitle), broken at a space; only beyond that it is cut.
    if (metrics.horizontalAdvance(title) <= width || (option && option->subtitle) || 2 * metrics.height() > height())
        return {metrics.elidedText(title, Qt::ElideRight, width)};
    // The split is the last space whose preceding text still fits. It stays −1 when no space
    // qualifies, and then the title falls back to one cut line.
    qsizetype split = -1;
    for (qsizetype at = title.indexOf(QLatin1Char(' ')); at >= 0; at = title.indexOf(QLatin1Char(' '), at + 1)) {
        // Each later prefix is longer, so the first one that is too wide ends the search.
        if (metrics.horizontalAdvance(title.left(at)) > width) break;
        split = at;
    }
    if (split < 0) return {metrics.elidedText(title, Qt::ElideRight, width)};
    // The first line is the fitting prefix without the space, and the remainder is cut on the
    // second line if it is still too wide.
    return {title.left(split), metrics.elidedText(title.mid(split + 1), Qt::ElideRight, width)};
}

QString Dropdown::drawnTitle() const { return titleLines().join(QLatin1Char(' ')); }

void Dropdown::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    paintCard(painter, rect());
    if (hasFocus()) {
        painter.setPen(QPen(Theme::withOpacity(Theme::accent(), 0.7), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11));
    }

    const qreal iconSide = Icons::sizeForFont(13);
    Icons::paint(painter, icon_,
                 QRectF(kPadding + (kIconFrame - iconSide) / 2, (height() - iconSide) / 2, iconSide, iconSide),
                 Theme::accent());
    const qreal chevron = Icons::sizeForFont(11);
    const qreal chevronX = width() - kPadding - chevron;
    Icons::paint(painter, "chevron.up.chevron.down", QRectF(chevronX, (height() - chevron) / 2, chevron, chevron),
                 Theme::textSecondary(), 1.3);

    const qreal x = kPadding + kIconFrame + kSpacing;
    const qreal textWidth = titleWidth();
    const DropdownOption* option = current();
    const QFontMetricsF title(titleFont());
    const QStringList lines = titleLines();
    // The whole block is centred vertically. textHeight counts one title line plus the subtitle,
    // and every extra title line adds one more line height.
    qreal y = (height() - textHeight() - (lines.size() - 1) * title.height()) / 2.0;
    painter.setFont(titleFont());
    painter.setPen(titleColor());
    for (const QString& line : lines) {
        painter.drawText(QPointF(x, y + title.ascent()), line);
        y += title.height();
    }
    // After the loop y is one line past the last title line. Stepping back lets the subtitle sit 1
    // px below the last line, as textHeight assumes.
    y -= title.height();
    if (option && option->subtitle) {
        const QFontMetricsF sub(subtitleFont());
        y += title.height() + 1;
        painter.setFont(subtitleFont());
        painter.setPen(Theme::textSecondary());
        painter.drawText(QPointF(x, y + sub.ascent()), sub.elidedText(*option->subtitle, Qt::ElideRight, textWidth));
    }
}

namespace {
bool isOpenKey(int key) {
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Down ||
           key == Qt::Key_Up;
}
}  // namespace

bool Dropdown::event(QEvent* event) {
    // With the focus here, the keys that open the list are ours, not a window shortcut's.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Only bare keys are taken. Accepting the override turns the key into a KeyPress for
        // keyPressEvent instead of firing a window shortcut bound to the same key.
        if (key->modifiers() == Qt::NoModifier && isOpenKey(key->key())) {
            event->accept();
            return true;
        }
    }
    return QAbstractButton::event(event);
}

void Dropdown::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() != Qt::NoModifier || !isOpenKey(event->key())) {
        QAbstractButton::keyPressEvent(event);
        return;
    }
    event->accept();
    setOpen(true);
    // setOpen may have refused to open (disabled or no options), and then no keyboard row is set.
    if (!isOpen()) return;
    // The keyboard starts on the chosen row, else on the first one that can be chosen.
    int row = -1;
    for (int i = 0; i < int(options_.size()); ++i)
        if (options_[size_t(i)].id == selection_ && choosable(options_[size_t(i)])) {
            row = i;
            break;
        }
    // With nothing choosable, nextChoosable(−1, 1) gives −1 and the list opens with no keyboard
    // row.
    list_->setKeyboardRow(row >= 0 ? row : list_->nextChoosable(-1, 1));
}

bool Dropdown::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == popover_ || watched == list_) && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Escape: setOpen(false); return true;
        case Qt::Key_Down:
        case Qt::Key_Up: {
            const int step = key->key() == Qt::Key_Down ? 1 : -1;
            int from = list_->keyboardRow();
            // With no keyboard row, the start is placed just outside the list, so Down lands on
            // the first choosable row and Up on the last. For example, with 5 options Up starts
            // from 5 and checks 4, 3, and so on.
            if (from < 0) from = step > 0 ? -1 : int(options_.size());
            list_->setKeyboardRow(list_->nextChoosable(from, step));
            return true;
        }
        case Qt::Key_Space:
        case Qt::Key_Return:
        // With no keyboard row this passes −1, which choose ignores, and the list stays open.
        case Qt::Key_Enter: choose(list_->keyboardRow()); return true;
        default: break;
        }
    }
    // Handled keys return true above, so they never reach the popover or the list themselves.
    return QAbstractButton::eventFilter(watched, event);
}

// ---------------------------------------------------------------- list

DropdownList::DropdownList(Dropdown* owner) : QWidget(nullptr), owner_(owner) {
    setFocusPolicy(Qt::StrongFocus);
    // The list has a fixed width and its height is set in rebuild; the popover adds kListPadding
    // around it.
    setFixedWidth(kRowWidth);
}

void DropdownList::rebuild() {
    rows_.clear();
    qreal y = 0;
    for (const DropdownOption& option : owner_->options()) {
        qreal height;
        if (option.isHeader) {
            // A header is 10 px above and 4 px below one line of the header font.
            height = kHeaderTop + QFontMetricsF(headerFont()).height() + kHeaderBottom;
        } else {
            qreal text = wrappedHeight(titleFont(), option.title);
            if (option.subtitle) text += 2 + wrappedHeight(subtitleFont(), *option.subtitle);
            // A row is 7 px above and below the taller of its text block (title, 2 px, subtitle)
            // and the check icon.
            height = 2 * kRowVPadding + std::max(text, Icons::sizeForFont(11));
        }
        // Heights are rounded up to whole pixels and stacked with 2 px gaps. For example, rows of
        // 30, 24 and 30 px leave y at 90, and the list height is 88 after dropping the trailing
        // gap.
        height = std::ceil(height);
        rows_.emplace_back(0, y, kRowWidth, height);
        y += height + kRowSpacing;
    }
    // A keyboard row past the new row count is dropped, so it never indexes rows_ out of range.
    if (keyboardRow_ >= rowCount()) keyboardRow_ = -1;
    // No options leave y at 0, and the clamp keeps the height at 0 instead of −2.
    height_ = int(std::max(0.0, y - kRowSpacing));
    setFixedHeight(height_);
    updateGeometry();
    update();
}

QSize DropdownList::sizeHint() const { return {kRowWidth, height_}; }

bool DropdownList::checkShown(int row) const {
    const DropdownOption& option = owner_->options()[size_t(row)];
    // Headers never show the check mark, even when their id matches the selection.
    return !option.isHeader && option.id == owner_->selection();
}

QColor DropdownList::rowColor(int row) const {
    const DropdownOption& option = owner_->options()[size_t(row)];
    return option.enabled && !option.isHeader ? Theme::textPrimary() : Theme::textSecondary();
}

void DropdownList::setKeyboardRow(int row) {
    keyboardRow_ = row;
    update();
}

int DropdownList::nextChoosable(int from, int step) const {
    const auto& options = owner_->options();
    // The walk moves in the direction of step and skips headers and disabled rows.
    for (int i = from + step; i >= 0 && i < int(options.size()); i += step)
        if (choosable(options[size_t(i)])) return i;
    // When no row is found the position stays on `from` if that is a real row. Otherwise the
    // result is −1, for example nextChoosable(−1, 1) with nothing choosable.
    return from >= 0 && from < int(options.size()) ? from : -1;
}

void DropdownList::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto& options = owner_->options();
    // The loop stops at the shorter of rows_ and the options.
    for (int i = 0; i < rowCount() && i < int(options.size()); ++i) {
        const DropdownOption& option = options[size_t(i)];
        const QRectF r = rows_[size_t(i)];
        if (option.isHeader) {
            const QFontMetricsF metrics(headerFont());
            painter.setFont(headerFont());
            painter.setPen(Theme::textSecondary());
            painter.drawText(QPointF(r.left() + kRowHPadding, r.top() + kHeaderTop + metrics.ascent()),
                             metrics.elidedText(option.title.toUpper(), Qt::ElideRight, r.width() - 2 * kRowHPadding));
            continue;
        }
        const bool selected = option.id == owner_->selection();
        if (selected) painter.fillPath(continuousRoundedRect(r, 8), Theme::white(0.08));
        if (i == keyboardRow_) {
            painter.setPen(QPen(Theme::withOpacity(Theme::accent(), 0.8), 1));
            painter.setBrush(Qt::NoBrush);
            // The 1 px outline is inset half a pixel, so the stroke falls fully inside the row
            // rect.
            painter.drawPath(continuousRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 7.5));
        }
        const QColor color = rowColor(i);
        qreal textHeight = wrappedHeight(titleFont(), option.title);
        if (option.subtitle) textHeight += 2 + wrappedHeight(subtitleFont(), *option.subtitle);
        const qreal check = Icons::sizeForFont(11);
        if (selected)
            Icons::paint(
                painter, "checkmark",
                QRectF(r.left() + kRowHPadding + (kCheckFrame - check) / 2, r.center().y() - check / 2, check, check),
                color, 1.3);
        const qreal x = r.left() + kRowHPadding + kCheckFrame + kSpacing;
        // The title and subtitle block is centred in the row using the same heights rebuild
        // measured.
        qreal y = r.center().y() - textHeight / 2;
        const qreal titleHeight = wrappedHeight(titleFont(), option.title);
        painter.setFont(titleFont());
        painter.setPen(color);
        painter.drawText(QRectF(x, y, kTextWidth, titleHeight), kWrap, option.title);
        if (option.subtitle) {
            y += titleHeight + 2;
            painter.setFont(subtitleFont());
            painter.setPen(Theme::textSecondary());
            painter.drawText(QRectF(x, y, kTextWidth, wrappedHeight(subtitleFont(), *option.subtitle)), kWrap,
                             *option.subtitle);
        }
    }
}

void DropdownList::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    for (int i = 0; i < rowCount(); ++i)
        if (rows_[size_t(i)].contains(event->position())) {
            owner_->choose(i);
            return;
        }
}

}  // namespace qev
