/*
 * Small editor widgets and helpers used by the tool panels: style-sheet colours, fonts, wrapped
 * labels, bar-less scroll panes, accent progress bars, and buttons and cards that paint
 * themselves. Each button works out its size hint with the same font, icon size and gaps that its
 * paintEvent uses, so the hinted width fits the drawn text; changing a font or gap in one place
 * means changing it in the other. The progress bars run from 0 to 1000, and showProgress maps a
 * 0–1 share onto that range.
 */
#include "EditorControls.h"

#include "ui/kit/ColorWell.h"
#include "ui/kit/LabeledSlider.h"
#include "ui/kit/LabeledSwitch.h"
#include "ui/kit/SegmentedText.h"
#include "ui/kit/Icons.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/TabularText.h"
#include "ui/kit/Theme.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cmath>

namespace qev {

// The alpha is written as QColor's 0–255 integer, the same as the three channels.
QString cssColor(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// Starting from uiFont keeps the size and weight of the other text; only the family changes, and
// the style hint lets Qt fall back to some monospaced face if the family name matches none.
QFont monospaceFont(int pixelSize, QFont::Weight weight) {
    QFont font = uiFont(pixelSize, weight);
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return font;
}

void setSlider(LabeledSlider* slider, double value) {
    // The blocker restores the previous blocking state when it leaves scope, so only this one
    // setValue is silent.
    const QSignalBlocker quiet(slider);
    slider->setValue(value);
}

QLabel* wrappedLabel(const QString& text, const QFont& font, const QColor& color) {
    QLabel* label = plainLabel(text, font, color);
    label->setWordWrap(true);
    // The Minimum vertical policy lets the label grow taller as it wraps instead of being squeezed
    // to one line.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// The returned content is not placed in the scroll area here; the caller fills it and must give it
// to the area for it to appear.
QWidget* scrollingContent(QWidget& pane, const QColor& fill, QScrollArea*& scroll) {
    pane.setAutoFillBackground(true);
    QPalette palette = pane.palette();
    palette.setColor(QPalette::Window, fill);
    pane.setPalette(palette);
    auto* outer = new QVBoxLayout(&pane);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // With resizing on and the horizontal bar off, the content follows the viewport's width, and
    // anything wider is clipped.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The viewport does not paint, so the pane's fill shows through; the content paints the same
    // colour itself.
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    content->setPalette(palette);
    return content;
}

QProgressBar* accentProgressBar() {
    auto* bar = new QProgressBar;
    // A range of 1000 gives steps of a tenth of a percent.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    QPalette tint = bar->palette();
    tint.setColor(QPalette::Highlight, Theme::accent());
    tint.setColor(QPalette::Base, Theme::white(0.1));
    tint.setColor(QPalette::Window, Theme::white(0.1));
    bar->setPalette(tint);
    return bar;
}

void showProgress(QProgressBar* bar, double fraction) {
    // NaN or infinite shares show an empty bar and others are clamped: 0.4567 becomes 457, 1.3
    // becomes 1000, and −0.2 becomes 0.
    const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    bar->setValue(int(std::lround(clamped * 1000)));
}

// --- ToolButton ----------------------------------------------------------------------------

ToolButton::ToolButton(const QString& title, const QString& icon, int height, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
    setText(title);
    setFixedHeight(height);
    // The button is expanding horizontally so it stretches across its row.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // With NoFocus, a click does not take keyboard focus from the editor.
    setFocusPolicy(Qt::NoFocus);
}

QColor ToolButton::titleColor() const { return isEnabled() ? Theme::textPrimary() : Theme::textSecondary(); }

QSize ToolButton::sizeHint() const {
    // The width is measured in the 12 px medium font that paintEvent draws in; the extra 30 is the
    // 6 px gap plus the 24 px paintEvent keeps free, so at this width the title is not elided.
    const qreal text = QFontMetricsF(uiFont(12, QFont::Medium)).horizontalAdvance(this->text());
    return {int(std::ceil(text + Icons::sizeForFont(12) + 30)), height()};
}

// A 40 px minimum lets rows shrink well below the hint; paintEvent then elides the title.
QSize ToolButton::minimumSizeHint() const { return {40, height()}; }

void ToolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    paintCard(painter, rect());
    const QColor color = titleColor();
    const QFont font = uiFont(12, QFont::Medium);
    const QFontMetricsF metrics(font);
    const qreal icon = Icons::sizeForFont(12);
    // The title gets the width minus the icon and 24 px. For example, a 120 px button with a 14 px
    // icon leaves 82 px for the title before "…" is added.
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, width() - icon - 24);
    const qreal content = icon + 6 + metrics.horizontalAdvance(shown);
    // The icon, the gap and the shown title are centred as one group.
    const qreal x = (width() - content) / 2;
    Icons::paint(painter, icon_, QRectF(x, (height() - icon) / 2, icon, icon), color, Icons::kMediumWeight);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRectF(x + icon + 6, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
}

// --- AccentButton --------------------------------------------------------------------------

AccentButton::AccentButton(const QString& title, const QString& icon, int height, qreal radius, bool fullWidth,
                           QWidget* parent)
    : QAbstractButton(parent), icon_(icon), radius_(radius) {
    setText(title);
    setFixedHeight(height);
    // A button that is not full width keeps its hinted width.
    setSizePolicy(fullWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

QSize AccentButton::sizeHint() const {
    const qreal text = QFontMetricsF(uiFont(12, QFont::DemiBold)).horizontalAdvance(this->text());
    // This is 12 px of padding on each side around the icon, the 6 px gap and the title.
    return {int(std::ceil(12 + Icons::sizeForFont(12) + 6 + text + 12)), height()};
}

void AccentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    fadeWhenDisabled(painter, *this);
    painter.fillPath(continuousRoundedRect(rect(), radius_), Theme::accent());
    const QFont font = uiFont(12, QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const qreal icon = Icons::sizeForFont(12);
    const qreal content = icon + 6 + metrics.horizontalAdvance(text());
    // Unlike ToolButton, the title is not elided. When the content is wider than the button, x
    // stops at 6, so the icon stays off the left edge and the text is cut at the right.
    const qreal x = std::max<qreal>(6, (width() - content) / 2);
    Icons::paint(painter, icon_, QRectF(x, (height() - icon) / 2, icon, icon), Qt::black, 1.3);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRectF(x + icon + 6, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// --- SymbolButton --------------------------------------------------------------------------

SymbolButton::SymbolButton(const QString& icon, const QString& text, const QFont& font, const QColor& color,
                           QWidget* parent)
    : QAbstractButton(parent), icon_(icon), font_(font), color_(color) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // The height follows the icon size for the font's pixel size, plus 6. QFont::pixelSize() gives
    // −1 for a font set in points, so the font should be given in pixels.
    setFixedHeight(int(std::ceil(Icons::sizeForFont(font.pixelSize()))) + 6);
}

// Only update() is needed because the size hint depends on the font and text, not on the icon name
// or colour.
void SymbolButton::setLook(const QString& icon, const QColor& color) {
    icon_ = icon;
    color_ = color;
    update();
}

QSize SymbolButton::sizeHint() const {
    const qreal icon = Icons::sizeForFont(font_.pixelSize());
    qreal width = icon + 4;
    // The icon takes a 2 px margin on each side; the text adds a 5 px gap, so it starts at icon +
    // 7, where paintEvent draws it.
    if (!text().isEmpty()) width += 5 + QFontMetricsF(font_).horizontalAdvance(text());
    return {int(std::ceil(width)), height()};
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    fadeWhenDisabled(painter, *this);
    const qreal icon = Icons::sizeForFont(font_.pixelSize());
    Icons::paint(painter, icon_, QRectF(2, (height() - icon) / 2, icon, icon), color_, Icons::kMediumWeight);
    if (text().isEmpty()) return;
    painter.setFont(font_);
    painter.setPen(color_);
    const QRectF area(icon + 7, 0, width() - icon - 7, height());
    // Eliding in the middle keeps both the beginning and the end of a long text.
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetricsF(font_).elidedText(text(), Qt::ElideMiddle, area.width()));
}

// --- ErrorCard -----------------------------------------------------------------------------

namespace {

class WarningSymbol : public QWidget {
public:
    WarningSymbol() { setFixedSize(14, 14); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        Icons::paint(painter, QStringLiteral("exclamationmark.triangle.fill"), QRectF(rect()), Theme::warning());
    }
};

}  // namespace

ErrorCard::ErrorCard(int inset, int spacing, QWidget* parent) : CardFrame(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(inset, inset, inset, inset);
    row->setSpacing(spacing);
    // Top alignment keeps the symbol beside the first line when the message wraps.
    row->addWidget(new WarningSymbol, 0, Qt::AlignTop);
    // The message stays empty until setMessage is called.
    message_ = wrappedLabel(QString(), uiFont(11), Theme::textPrimary());
    row->addWidget(message_, 1, Qt::AlignTop);
}

void ErrorCard::setMessage(const QString& message) { message_->setText(message); }

QString ErrorCard::message() const { return message_->text(); }

// --- rows ----------------------------------------------------------------------------------

LabeledSwitch* smallSwitch(const QString& title) {
    auto* row = new LabeledSwitch(title);
    // Every QLabel descendant of the row gets the smaller font, including any nested below direct
    // children.
    for (QLabel* label : row->findChildren<QLabel*>()) label->setFont(uiFont(11, QFont::Medium));
    // The small control size, as the title cards ask for.
    row->setSwitchSize(kSmallSwitch);
    return row;
}

// `column` is dereferenced and must be non-null; it receives the layout so the caller can add
// items to the card.
CardFrame* cardColumn(int spacing, int inset, QVBoxLayout** column) {
    auto* card = new CardFrame;
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(inset, inset, inset, inset);
    layout->setSpacing(spacing);
    *column = layout;
    return card;
}

QWidget* segmentedRow(const QString& title, SegmentedText* picker) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(plainLabel(title, uiFont(11), Theme::textSecondary()));
    column->addWidget(picker);
    return box;
}

QWidget* colorRow(const QString& title, ColorWell* well) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(plainLabel(title, uiFont(12, QFont::Medium), Theme::textPrimary()));
    // The stretch pushes the well to the right edge.
    row->addStretch(1);
    row->addWidget(well, 0, Qt::AlignVCenter);
    return box;
}

}  // namespace qev

namespace qev {

TextButton::TextButton(const QFont& font, const QColor& color, QWidget* parent)
    : QAbstractButton(parent), font_(font), color_(color) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void TextButton::setColor(const QColor& color) {
    color_ = color;
    update();
}

void TextButton::setTabularDigits(bool on) {
    tabular_ = on;
    // Tabular digits change the measured width, so the layout is asked to query the size hint
    // again.
    updateGeometry();
    update();
}

QSize TextButton::sizeHint() const {
    const QFontMetricsF metrics(font_);
    // The hint adds 2 px of width and 4 px of height around the measured text.
    const qreal width = tabular_ ? tabularTextWidth(font_, text()) : metrics.horizontalAdvance(text());
    return {int(std::ceil(width)) + 2, int(std::ceil(metrics.height())) + 4};
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(color_);
    if (tabular_) {
        const QFontMetricsF metrics(font_);
        // The baseline centres the line box vertically: with a height of 20, a font height of 14
        // and an ascent of 11, it falls at 3 + 11 = 14.
        drawTabularText(painter, QPointF(0, (height() - metrics.height()) / 2 + metrics.ascent()), font_, text());
        return;
    }
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, text());
}

HighlightCard::HighlightCard(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void HighlightCard::setActive(bool active) {
    // An unchanged state returns early and does not repaint.
    if (active_ == active) return;
    active_ = active;
    update();
}

void HighlightCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The half-pixel inset keeps a stroke centred on the outline inside the widget's bounds.
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_);
    // While active, the card is filled with the accent at 14 % opacity and outlined in the accent;
    // otherwise it uses the elevated fill and the normal border.
    fillAndStroke(painter, shape, active_ ? Theme::withOpacity(Theme::accent(), 0.14) : Theme::elevated(),
                  active_ ? Theme::accent() : Theme::border());
}

}  // namespace qev
