/*
 * Builds the small widgets the call views share. The free functions return ready-made labels,
 * fields, cards and icons in the kit's fonts and colours, and they leave ownership with the Qt
 * parent that is passed in. The three button classes and Dot each paint themselves in paintEvent,
 * size themselves from their text or icon, and never take focus. `clear` and `showText` act on
 * layouts and fields that already exist: one empties a layout, the other updates a field without
 * disturbing typing.
 */
#include "CallWidgets.h"

#include "ui/kit/ElidedLabel.h"
#include "ui/kit/Icons.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace qev {

namespace CallWidgets {

// The frame owns the stack. `column` may be null when the caller adds nothing to the card;
// otherwise it receives the stack to fill.
CardFrame* card(int padding, int spacing, QVBoxLayout** column, QWidget* parent) {
    auto* frame = new CardFrame(parent);
    auto* stack = new QVBoxLayout(frame);
    stack->setContentsMargins(padding, padding, padding, padding);
    stack->setSpacing(spacing);
    if (column) *column = stack;
    return frame;
}

QLabel* text(const QString& text, int size, const QColor& color, QFont::Weight weight, QWidget* parent) {
    return plainLabel(text, uiFont(size, weight), color, parent);
}

QLabel* note(const QString& text, int size, const QColor& color, QWidget* parent) {
    QLabel* label = plainLabel(text, uiFont(size), color, parent);
    label->setWordWrap(true);
    return label;
}

QLabel* caps(const QString& text, int size, qreal spacing, const QColor& color, QWidget* parent) {
    QFont font = uiFont(size, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return plainLabel(text, font, color, parent);
}

ElidedLabel* line(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new ElidedLabel(text, font, color, parent);
    // As wide as the text when there is room, cut when there is not.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    return label;
}

QLineEdit* field(const QString& placeholder, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(placeholder);
    edit->setFont(uiFont(13));
    return edit;
}

// The early return matters because setText would move the cursor and drop any selection in a field
// the user is typing in.
void showText(QLineEdit* field, const QString& text) {
    if (field->text() == text) return;
    field->setText(text);
    // A value shown from outside reads from its start, not scrolled to its end.
    if (!field->hasFocus()) field->setCursorPosition(0);
}

// Steps one pixel at a time and stops at `smallestPixelSize` even if the text is still too wide.
// Example: 12 px, room 200, text 230 wide at 12 px gives 11, then 10, then 9, and stops there. A
// point-sized font has pixelSize() -1, so the loop never runs.
QFont fittedFont(QFont font, const QString& text, int room, int smallestPixelSize) {
    while (font.pixelSize() > smallestPixelSize && QFontMetricsF(font).horizontalAdvance(text) > room)
        font.setPixelSize(font.pixelSize() - 1);
    return font;
}

// Draws at twice the size with a device pixel ratio of 2, so the icon keeps a logical size of
// `size` and stays sharp on high-density screens.
QIcon icon(const QString& name, const QColor& color, int size) {
    QPixmap pixmap(size * 2, size * 2);
    pixmap.fill(Qt::transparent);
    {
        // The painter is scoped so it is finished with the pixmap before the pixmap goes into the
        // QIcon.
        QPainter painter(&pixmap);
        Icons::paint(painter, name, QRectF(0, 0, size * 2, size * 2), color);
    }
    pixmap.setDevicePixelRatio(2);
    return QIcon(pixmap);
}

// Takes items from the front until the layout is empty. Widgets are deleted, and nested box
// layouts are emptied the same way before their item is deleted.
void clear(QBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) delete widget;
        if (QLayout* inner = item->layout()) {
            if (auto* box = qobject_cast<QBoxLayout*>(inner)) clear(box);
        }
        delete item;
    }
}

}  // namespace CallWidgets

BorderedButton::BorderedButton(const QString& title, bool small, QWidget* parent)
    : QAbstractButton(parent), small_(small) {
    setText(title);
    setFont(uiFont(small ? 11 : 13));
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Width is the text's advance rounded up plus padding on both sides. Example: a small button with
// text 60.3 wide gives 61 + 16 = 77 by 22.
QSize BorderedButton::sizeHint() const {
    const int padding = small_ ? 8 : 12;
    return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 2 * padding, small_ ? 22 : 28};
}

void BorderedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    // The half-pixel inset puts the one-pixel outline on pixel centres, so it is not clipped at
    // the widget's edges.
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), small_ ? 5 : 6);
    // A brighter fill while pressed is the only press feedback.
    fillAndStroke(painter, shape, Theme::white(isDown() ? 0.16 : 0.08), Theme::border());
    painter.setPen(Theme::textPrimary());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

IconButton::IconButton(const QString& icon, int fontSize, const QColor& color, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), fontSize_(fontSize), color_(color) {
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void IconButton::setIcon(const QString& icon) {
    if (icon_ == icon) return;
    icon_ = icon;
    update();
}

QSize IconButton::sizeHint() const {
    // The icon's side for this font size plus 4 px of room, square.
    const int side = int(Icons::sizeForFont(fontSize_)) + 4;
    return {side, side};
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    const qreal side = Icons::sizeForFont(fontSize_);
    // The icon is centred in whatever size the layout gives, and darkened while pressed.
    Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                 isDown() ? color_.darker(130) : color_);
}

PlainTextButton::PlainTextButton(const QString& title, const QFont& font, const QColor& color, QWidget* parent)
    : QAbstractButton(parent), color_(color) {
    setText(title);
    setFont(font);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

QSize PlainTextButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Size is the text's rounded-up advance plus 2 px, by the font's full line height.
    return {int(std::ceil(metrics.horizontalAdvance(text()))) + 2, int(std::ceil(metrics.height()))};
}

void PlainTextButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    fadeWhenDisabled(painter, *this);
    painter.setPen(isDown() ? color_.darker(130) : color_);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// The fixed 8×8 size ignores any layout stretch.
Dot::Dot(const QColor& color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(8, 8); }

void Dot::setColor(const QColor& color) {
    color_ = color;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(rect()));
}

}  // namespace qev
