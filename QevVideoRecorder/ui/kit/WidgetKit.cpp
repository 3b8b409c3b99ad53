/*
 * Holds the panel widgets, which all draw with Theme colours and shapes and fade to half opacity
 * when disabled. Composite widgets wire their children's click or drag signals into their own
 * signals. Their setters called from code (setSelection, setCorner, setValue, setOn) change state
 * without emitting. Animated widgets take their durations from Animations, and when animations are
 * off or the widget is hidden they jump straight to the final state. Several widgets share the
 * same digit-width text layout.
 */
#include "WidgetKit.h"

#include "Icons.h"

#include <QBoxLayout>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QVariantAnimation>

#include <cmath>
#include <limits>

namespace qev {

// Guards the cast to long long, which cannot hold values near 9.2e18 or above. 3725.9 truncates to
// 3725 and gives 01:02:05.
QString formatElapsed(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return QStringLiteral("00:00:00");
    const long long s = static_cast<long long>(std::trunc(seconds));
    return QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

// 0.125 gives 12.5, which rounds to 13%. A non-finite value or one too large to convert gives a
// dash.
QString formatPercent(double value) {
    const double percent = value * 100;
    if (!std::isfinite(percent) || std::fabs(percent) >= 9.2e18) return QStringLiteral("—");
    return QString::number(static_cast<long long>(std::round(percent))) + QLatin1Char('%');
}

namespace {

// The widest advance of the ten digits, used as the width of every digit slot.
qreal digitWidth(const QFontMetricsF& metrics) {
    qreal widest = 0;
    for (char d = '0'; d <= '9'; ++d) widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(d)));
    return widest;
}

// Plain-text format keeps any markup characters in a title literal. The colour is set through the
// palette's WindowText role, which is the role QLabel draws its text with.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// How long an eased change takes, or 0 when animations are off.
int duration(int milliseconds) { return Animations::enabled() ? milliseconds : 0; }

// The kit's controls show a disabled state (a whole panel is disabled while recording) by
// fading to half their opacity.
constexpr qreal kDisabledOpacity = 0.5;
// setOpacity affects everything painted after it, so this must run before any drawing in a paint
// event.
void fadeWhenDisabled(QPainter& painter, const QWidget& widget) {
    if (!widget.isEnabled()) painter.setOpacity(kDisabledOpacity);
}

}  // namespace

// Sums one slot per digit plus each other character's own advance.
qreal tabularTextWidth(const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    const qreal digit = digitWidth(metrics);
    qreal width = 0;
    for (QChar ch : text) width += ch.isDigit() ? digit : metrics.horizontalAdvance(ch);
    return width;
}

// Digits and runs of other characters are drawn in text order. A pending run is flushed before
// each digit so that the order is kept.
void drawTabularText(QPainter& painter, const QPointF& baselineOrigin, const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    const qreal digit = digitWidth(metrics);
    painter.setFont(font);
    qreal x = baselineOrigin.x();
    // Runs of non-digits are drawn whole so their kerning and shaping stay intact.
    QString run;
    // Draws the gathered run at the current x and moves x by the run's whole advance.
    auto flush = [&] {
        if (run.isEmpty()) return;
        painter.drawText(QPointF(x, baselineOrigin.y()), run);
        x += metrics.horizontalAdvance(run);
        run.clear();
    };
    for (QChar ch : text) {
        if (!ch.isDigit()) {
            run += ch;
            continue;
        }
        flush();
        const qreal advance = metrics.horizontalAdvance(ch);
        // A narrower digit is centred in its slot: with a slot of 8 and an advance of 5, it is
        // drawn 1.5 px right of x.
        painter.drawText(QPointF(x + (digit - advance) / 2, baselineOrigin.y()), QString(ch));
        x += digit;
    }
    flush();
}

// ---------------------------------------------------------------- ToolbarButton

namespace {
// The height is fixed. Padding sits on each side of the content, and the spacing lies between the
// icon and the title.
constexpr int kToolbarHeight = 34;
constexpr int kToolbarPadding = 14;
constexpr int kLabelSpacing = 6;
// The icon's strokes match the title's medium weight.
constexpr qreal kMediumWeight = 1.1;
}  // namespace

ToolbarButton::ToolbarButton(const QString& title, const QString& icon, bool enabled, bool active, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), active_(active) {
    setText(title);
    setEnabled(enabled);
    setFont(uiFont(13, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // NoFocus keeps the button out of the tab chain, and clicking it does not take focus from the
    // stage.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
}

// Changing the title changes fullWidth, so the layout is asked to recompute. An unchanged title
// returns early.
void ToolbarButton::setTitle(const QString& title) {
    if (title == text()) return;
    setText(title);
    updateGeometry();
    update();
}

void ToolbarButton::setIconName(const QString& icon) {
    icon_ = icon;
    updateGeometry();
    update();
}

// Being active changes only the colours, never the size, so a repaint is enough.
void ToolbarButton::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    update();
}

// Switching modes swaps between compactWidth and fullWidth, so the geometry is updated.
void ToolbarButton::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    updateGeometry();
    update();
}

// Padding on both sides, the icon, the gap and the title's advance, rounded up. An icon side of 16
// and a 40.3 px title give 28 + 16 + 6 + 40.3 = 90.3, reported as 91.
int ToolbarButton::fullWidth() const {
    const QFontMetricsF metrics(font());
    return int(std::ceil(kToolbarPadding * 2 + Icons::sizeForFont(13) + kLabelSpacing + metrics.horizontalAdvance(text())));
}

int ToolbarButton::compactWidth() const { return int(std::ceil(kToolbarPadding * 2 + Icons::sizeForFont(13))); }

QSize ToolbarButton::sizeHint() const { return {compact_ ? compactWidth() : fullWidth(), kToolbarHeight}; }

// A compact button without its own tooltip shows its title as the tooltip. Returning true consumes
// the event.
bool ToolbarButton::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && compact_ && toolTip().isEmpty()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        return true;
    }
    return QAbstractButton::event(event);
}

// Active wins over enabled, so a disabled active button still draws in accent.
QColor ToolbarButton::foreground() const {
    if (active_) return Theme::accent();
    return isEnabled() ? Theme::textPrimary() : Theme::textSecondary();
}

// The fill and outline are tinted accent when active and neutral white otherwise. The icon and
// title block is then centred horizontally.
void ToolbarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paintCapsule(painter, rect(), active_ ? Theme::withOpacity(Theme::accent(), 0.16) : Theme::white(0.06),
                 active_ ? Theme::withOpacity(Theme::accent(), 0.7) : Theme::white(0.1));

    const QColor color = foreground();
    const QFontMetricsF metrics(font());
    const qreal iconSide = Icons::sizeForFont(13);
    if (compact_) {
        Icons::paint(painter, icon_, QRectF((width() - iconSide) / 2, (height() - iconSide) / 2, iconSide, iconSide), color,
                     kMediumWeight);
        return;
    }
    const qreal contentWidth = iconSide + kLabelSpacing + metrics.horizontalAdvance(text());
    qreal x = (width() - contentWidth) / 2;
    Icons::paint(painter, icon_, QRectF(x, (height() - iconSide) / 2, iconSide, iconSide), color, kMediumWeight);
    x += iconSide + kLabelSpacing;
    painter.setPen(color);
    painter.setFont(font());
    // With height 34, line height 16 and ascent 12, the baseline lands at 9 + 12 = 21, which
    // centres the line box.
    const qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    painter.drawText(QPointF(x, baseline), text());
}

// Only points inside the capsule outline count as a press, not the rounded-off corners.
bool ToolbarButton::hitButton(const QPoint& pos) const {
    return capsulePath(QRectF(rect())).contains(QPointF(pos));
}

// ---------------------------------------------------------------- PanelSection

PanelSection::PanelSection(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    // An 11 px demibold caption with 1.1 px of added letter spacing.
    QFont font = uiFont(11, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.1);
    // The caption is stored uppercased, so caption() returns the uppercased title.
    caption_ = plainLabel(title.toUpper(), font, Theme::textSecondary(), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(caption_, 0, Qt::AlignLeft);
    // A null content leaves the section with only its caption.
    if (content_) layout->addWidget(content_);
}

QString PanelSection::caption() const { return caption_->text(); }

// ---------------------------------------------------------------- Switch and SettingToggle

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    // Checkable makes each click toggle isChecked and emit toggled.
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

QSize Switch::sizeHint() const { return {36, 20}; }

// The knob is a circle inset 2 px inside the half-pixel track. On a 36×20 switch the track is 19
// px tall, so the knob is 15 px and sits at x 2.5 when off and 18.5 when on.
void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    paintCapsule(painter, rect(), isChecked() ? Theme::accent() : Theme::white(0.16), Theme::white(0.08));
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// The labels and the switch are created without a parent. Adding them through the row layout
// installed on this widget makes them its children.
SettingToggle::SettingToggle(const QString& title, const std::optional<QString>& subtitle, bool isOn, QWidget* parent)
    : CardFrame(parent) {
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    QLabel* titleLabel = plainLabel(title, uiFont(13, QFont::Medium), Theme::textPrimary());
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    if (subtitle) {
        subtitle_ = plainLabel(*subtitle, uiFont(11), Theme::textSecondary());
        subtitle_->setWordWrap(true);
        texts->addWidget(subtitle_);
    }
    switch_ = new Switch;
    switch_->setChecked(isOn);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    row->addLayout(texts, 1);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // Forwards the switch's toggled signal, which a click raises. setOn blocks it, so changes made
    // in code stay silent.
    connect(switch_, &QAbstractButton::toggled, this, &SettingToggle::toggled);
}

bool SettingToggle::isOn() const { return switch_->isChecked(); }

void SettingToggle::setOn(bool on) {
    // Blocking the switch's signals stops toggled, and so this widget's toggled, from firing for a
    // change made in code.
    QSignalBlocker block(switch_);
    switch_->setChecked(on);
    switch_->update();
}

// ---------------------------------------------------------------- SegmentedIcons

namespace {

// An icon segment whose highlight is its own flag rather than the checked state. It expands to
// share the row's width and has a fixed height of 32.
class SegmentButton : public QAbstractButton {
public:
    SegmentButton(const QString& icon, QWidget* parent) : QAbstractButton(parent), icon_(icon) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(32);
        setFocusPolicy(Qt::NoFocus);
    }
    void setHighlighted(bool on) {
        if (on == highlighted_) return;
        highlighted_ = on;
        update();
    }
    bool highlighted() const { return highlighted_; }
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        fadeWhenDisabled(painter, *this);
        // Only a highlighted segment gets the rounded background. Others draw the icon on the card
        // alone.
        if (highlighted_) painter.fillPath(continuousRoundedRect(rect(), 8), Theme::white(0.12));
        const qreal side = Icons::sizeForFont(14);
        Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                     highlighted_ ? Theme::textPrimary() : Theme::textSecondary(), kMediumWeight);
    }

private:
    QString icon_;
    bool highlighted_ = false;
};

}  // namespace

// Each button's lambda captures its index. A click first highlights the chosen item and then emits
// its value, so receivers already see the new highlight.
SegmentedIcons::SegmentedIcons(std::vector<Item> items, const QVariant& selection, QWidget* parent)
    : CardFrame(parent), items_(std::move(items)), selection_(selection) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(4);
    for (size_t i = 0; i < items_.size(); ++i) {
        auto* button = new SegmentButton(items_[i].icon, this);
        button->setToolTip(items_[i].help);
        row->addWidget(button, 1);
        buttons_.push_back(button);
        connect(button, &QAbstractButton::clicked, this, [this, i] {
            setSelection(items_[i].value);
            emit selectionChanged(items_[i].value);
        });
    }
    // The buttons exist only now, so the selection is applied again to highlight the starting
    // item.
    setSelection(selection);
}

// Highlights every item whose value equals the selection, so equal values light together and an
// unknown value lights none. It never emits selectionChanged.
void SegmentedIcons::setSelection(const QVariant& selection) {
    selection_ = selection;
    for (size_t i = 0; i < buttons_.size(); ++i)
        static_cast<SegmentButton*>(buttons_[i])->setHighlighted(items_[i].value == selection_);
}

// An index out of range reads as not highlighted rather than failing.
bool SegmentedIcons::isHighlighted(int index) const {
    return index >= 0 && size_t(index) < buttons_.size() && static_cast<SegmentButton*>(buttons_[index])->highlighted();
}

QAbstractButton* SegmentedIcons::button(int index) const {
    return index >= 0 && size_t(index) < buttons_.size() ? buttons_[index] : nullptr;
}

// ---------------------------------------------------------------- sliders

// One line of text with digits of equal width, right-aligned: a value that runs while a
// slider is dragged keeps its place.
class ValueText : public QWidget {
public:
    // The size policy is fixed and the size hint follows the text width, so each text change
    // relays out to the new width.
    ValueText(const QString& text, const QFont& font, const QColor& color) : text_(text), color_(color) {
        setFont(font);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setText(const QString& text) {
        if (text == text_) return;
        text_ = text;
        updateGeometry();
        update();
    }
    const QString& text() const { return text_; }
    // Rounds the tabular width and the line height up to whole pixels.
    QSize sizeHint() const override {
        return {int(std::ceil(tabularTextWidth(font(), text_))), int(std::ceil(QFontMetricsF(font()).height()))};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(color_);
        const QFontMetricsF metrics(font());
        // Right-aligns the text by starting at the widget width minus its tabular width. Its right
        // edge stays put while the digits change.
        const qreal x = width() - tabularTextWidth(font(), text_);
        drawTabularText(painter, QPointF(x, (height() - metrics.height()) / 2 + metrics.ascent()), font(), text_);
    }

private:
    QString text_;
    QColor color_;
};

// Bounds given in reverse order are swapped, and the value starts at the lower bound.
ContinuousSlider::ContinuousSlider(double minimum, double maximum, QWidget* parent)
    : QWidget(parent), min_(std::min(minimum, maximum)), max_(std::max(minimum, maximum)), value_(min_) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(20);
}

QSize ContinuousSlider::sizeHint() const { return {120, 20}; }

QRectF ContinuousSlider::track() const {
    const qreal knob = 8;  // half the knob: the track ends where the knob's centre can go
    // On a 120×20 slider the track runs from x 8 for 104 px and from y 8 for 4 px.
    return QRectF(knob, height() / 2.0 - 2, std::max(0.0, width() - 2 * knob), 4);
}

// No clamping and no signal. Painting clamps the knob into the track.
void ContinuousSlider::setValue(double value) {
    if (value == value_) return;
    value_ = value;
    update();
}

// Maps x onto the range: with track left 8, width 104 and a range of 0 to 2, x = 60 gives a
// fraction of 0.5 and a value of 1. A track with no width maps every x to the minimum.
void ContinuousSlider::setFromPosition(qreal x) {
    const QRectF t = track();
    const double fraction = t.width() > 0 ? std::clamp((x - t.left()) / t.width(), 0.0, 1.0) : 0.0;
    const double value = min_ + fraction * (max_ - min_);
    // A drag that lands on the same value neither repaints nor emits.
    if (value == value_) return;
    value_ = value;
    update();
    emit valueChanged(value_);
}

void ContinuousSlider::mousePressEvent(QMouseEvent* event) {
    // Only a left press moves the knob. Other buttons are ignored.
    if (event->button() == Qt::LeftButton) setFromPosition(event->position().x());
}

void ContinuousSlider::mouseMoveEvent(QMouseEvent* event) {
    // The button mask is checked because move events keep arriving while the left button is held,
    // even after the press.
    if (event->buttons() & Qt::LeftButton) setFromPosition(event->position().x());
}

void ContinuousSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    const QRectF t = track();
    const double span = max_ - min_;
    // An empty range puts the knob at the track's left end. Out-of-range values are clamped to the
    // ends.
    const double fraction = span > 0 ? std::clamp((value_ - min_) / span, 0.0, 1.0) : 0.0;
    const qreal x = t.left() + fraction * t.width();
    painter.fillPath(capsulePath(t), Theme::white(0.14));
    // The accent part runs from the track's start to the knob's centre.
    painter.fillPath(capsulePath(QRectF(t.left(), t.top(), x - t.left(), t.height())), Theme::accent());
    painter.setPen(QPen(Theme::black(0.25), 0.5));
    painter.setBrush(QColor(Qt::white));
    // The knob's 7.5 px radius fits the 8 px inset, so at either end it stays inside the widget.
    painter.drawEllipse(QPointF(x, t.center().y()), 7.5, 7.5);
}

LabeledSlider::LabeledSlider(const QString& title, double value, double minimum, double maximum, Format format,
                             QWidget* parent)
    : QWidget(parent), value_(value), format_(format ? std::move(format) : Format(formatPercent)) {
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(8);
    top->addWidget(plainLabel(title, uiFont(12, QFont::Medium), Theme::textPrimary()));
    top->addStretch(1);
    valueLabel_ = new ValueText(format_(value_), uiFont(11), Theme::textSecondary());
    top->addWidget(valueLabel_, 0, Qt::AlignVCenter);
    slider_ = new ContinuousSlider(minimum, maximum);
    // ContinuousSlider::setValue does not emit, so construction raises no valueChanged.
    slider_->setValue(value_);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addLayout(top);
    column->addWidget(slider_);
    // Only user drags come through here. They update the stored value and the label, then re-emit.
    connect(slider_, &ContinuousSlider::valueChanged, this, [this](double v) {
        value_ = v;
        valueLabel_->setText(format_(v));
        emit valueChanged(v);
    });
}

// Moves the knob and the label without emitting, because the slider's setValue is silent.
void LabeledSlider::setValue(double value) {
    value_ = value;
    slider_->setValue(value);
    valueLabel_->setText(format_(value));
}

QString LabeledSlider::valueText() const { return valueLabel_->text(); }

// ---------------------------------------------------------------- CornerGrid

namespace {

class CornerCell : public QAbstractButton {
public:
    explicit CornerCell(QWidget* parent) : QAbstractButton(parent) {
        // A fixed 30×20 cell, so the grid keeps its size.
        setFixedSize(30, 20);
        setFocusPolicy(Qt::NoFocus);
    }
    void setChosen(bool on) {
        if (on == chosen_) return;
        chosen_ = on;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        fadeWhenDisabled(painter, *this);
        painter.fillPath(continuousRoundedRect(rect(), 6), chosen_ ? Theme::accent() : Theme::white(0.08));
    }

private:
    bool chosen_ = false;
};

}  // namespace

// The cells are laid out row by row: index 0 at row 0, column 0, up to index 3 at row 1, column 1.
CornerGrid::CornerGrid(Corner corner, QWidget* parent) : QWidget(parent), corner_(corner) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setSpacing(4);
    const Corner order[] = {Corner::topLeft, Corner::topRight, Corner::bottomLeft, Corner::bottomRight};
    for (int i = 0; i < 4; ++i) {
        auto* cell = new CornerCell(this);
        grid->addWidget(cell, i / 2, i % 2);
        cells_.push_back(cell);
        // The clicked lambda captures the corner by value. A click first marks the cell and then
        // emits.
        const Corner c = order[i];
        connect(cell, &QAbstractButton::clicked, this, [this, c] {
            setCorner(c);
            emit cornerChanged(c);
        });
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCorner(corner);
}

void CornerGrid::setCorner(Corner corner) {
    corner_ = corner;
    // Cells are matched by int(corner) == i, which requires Corner's values to count 0 to 3 in the
    // order of the array above.
    for (int i = 0; i < 4; ++i) static_cast<CornerCell*>(cells_[size_t(i)])->setChosen(int(corner) == i);
}

// Indexes without a bounds check, so the corner must be one of the four.
QAbstractButton* CornerGrid::cell(Corner corner) const { return cells_[size_t(int(corner))]; }

void CornerGrid::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(rect(), 10), Theme::black(0.35));
}

// ---------------------------------------------------------------- Checkerboard

Checkerboard::Checkerboard(QWidget* parent) : QWidget(parent) {}

// Fills light grey, then dark 6 px squares stepping by 12, with odd rows starting 6 px in: row 1
// begins at x 6 and y 6. The clip trims squares at the edges, and save/restore keeps the clip off
// the caller's painter.
void Checkerboard::paint(QPainter& painter, const QSizeF& size) {
    painter.save();
    painter.setClipRect(QRectF(QPointF(0, 0), size));
    painter.fillRect(QRectF(QPointF(0, 0), size), QColor::fromRgbF(0.82f, 0.82f, 0.82f));
    const QColor dark = QColor::fromRgbF(0.68f, 0.68f, 0.68f);
    // A row is drawn while its top, 6 × r, is above the bottom.
    for (int r = 0; 6.0 * r < size.height(); ++r) {
        for (qreal x = (r % 2) ? 6 : 0; x < size.width(); x += 12) painter.fillRect(QRectF(x, 6.0 * r, 6, 6), dark);
    }
    painter.restore();
}

void Checkerboard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, size());
}

// ---------------------------------------------------------------- Collapsible

Collapsible::Collapsible(bool open, QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignTop);
    if (content_) layout->addWidget(content_);
    // Starting from the opposite state lets the setOpen call below pass its no-change check and
    // apply the height, mouse and visibility settings.
    open_ = !open;
    setOpen(open);
}

void Collapsible::setOpen(bool open) {
    if (open == open_) return;
    open_ = open;
    // Closed, the height is capped at 0. Open, the cap is lifted so the content's own height
    // shows.
    setMaximumHeight(open ? QWIDGETSIZE_MAX : 0);
    // A closed section lets mouse events pass through to what lies under it.
    setAttribute(Qt::WA_TransparentForMouseEvents, !open);
    // Hidden, the content keeps its own state and leaves the tab chain while closed.
    if (content_) content_->setVisible(open);
    updateGeometry();
}

// ---------------------------------------------------------------- LevelMeter

LevelMeter::LevelMeter(int segments, QWidget* parent) : QWidget(parent), segments_(std::max(0, segments)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(6);
    // Level 0 lights no segment, so every segment starts unlit.
    for (int i = 0; i < segments_; ++i) to_.push_back(segmentColor(0, i, segments_));
    // With from_ equal to to_, shownColor returns the target at once, so no fade happens before
    // the first setLevel.
    from_ = to_;
    animation_ = new QVariantAnimation(this);
    animation_->setEasingCurve(QEasingCurve::Linear);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        progress_ = v.toReal();
        update();
    });
}

bool LevelMeter::isLit(float level, int index, int segments) {
    // Segment i lights when the level exceeds i / segments. With 10 segments and level 0.25,
    // segments 0, 1 and 2 light. With no segments nothing lights.
    return segments > 0 && level > float(index) / float(segments);
}

QColor LevelMeter::segmentColor(float level, int index, int segments) {
    if (!isLit(level, index, segments)) return Theme::white(0.08);
    // The top three lit segments use the record colour, the five below them warning, and the rest
    // accent. With 20 segments that is 17 to 19, 12 to 16, and 0 to 11.
    if (index >= segments - 3) return Theme::record();
    if (index >= segments - 8) return Theme::warning();
    return Theme::accent();
}

QColor LevelMeter::shownColor(int index) const {
    // An index out of range gives an invalid colour.
    if (index < 0 || index >= segments_) return {};
    const QColor& a = from_[size_t(index)];
    const QColor& b = to_[size_t(index)];
    if (progress_ >= 1 || a == b) return b;
    // Mixed premultiplied, so an unlit (nearly transparent) segment fades into the lit
    // colour instead of passing through a washed-out white.
    const qreal t = progress_;
    // From white at alpha 0.08 to an accent red of 0.19 at alpha 1, halfway: alpha is 0.54 and red
    // is (0.04 + 0.095) / 0.54 ≈ 0.25, where a plain mix would give 0.595.
    const qreal alpha = a.alphaF() * (1 - t) + b.alphaF() * t;
    if (alpha <= 0) return Qt::transparent;
    auto channel = [&](qreal ca, qreal cb) {
        return std::clamp((ca * a.alphaF() * (1 - t) + cb * b.alphaF() * t) / alpha, 0.0, 1.0);
    };
    return QColor::fromRgbF(float(channel(a.redF(), b.redF())), float(channel(a.greenF(), b.greenF())),
                            float(channel(a.blueF(), b.blueF())), float(alpha));
}

void LevelMeter::setLevel(float level) {
    // Compared exactly, so only an unchanged level skips the fade.
    if (level == level_) return;
    level_ = level;
    std::vector<QColor> now(static_cast<size_t>(segments_)), target(static_cast<size_t>(segments_));
    for (int i = 0; i < segments_; ++i) {
        // Starting from the colours on screen now lets a level arriving mid-fade continue from
        // there without a jump.
        now[size_t(i)] = shownColor(i);
        target[size_t(i)] = segmentColor(level, i, segments_);
    }
    from_ = std::move(now);
    to_ = std::move(target);
    animation_->stop();
    const int ms = duration(60);
    // With animations off, or while hidden, the meter jumps to the new colours.
    if (ms == 0 || !isVisible()) {
        progress_ = 1;
        update();
        return;
    }
    progress_ = 0;
    animation_->setDuration(ms);
    animation_->start();
}

// Nine pixels per segment, 6 tall.
QSize LevelMeter::sizeHint() const { return {segments_ * 9, 6}; }

void LevelMeter::paintEvent(QPaintEvent*) {
    if (segments_ <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal spacing = 3;
    // With width 180 and 20 segments, each segment is (180 − 57) / 20 = 6.15 px. Too little width
    // draws nothing.
    const qreal segmentWidth = (width() - spacing * (segments_ - 1)) / segments_;
    if (segmentWidth <= 0) return;
    const qreal y = (height() - 6) / 2.0;
    for (int i = 0; i < segments_; ++i) {
        const QRectF box(i * (segmentWidth + spacing), y, segmentWidth, 6);
        painter.fillPath(capsulePath(box), shownColor(i));
    }
}

// ---------------------------------------------------------------- RecordPill

namespace {
// The pill's height, side padding, gap between indicator and text, and the indicator's box side.
constexpr int kPillHeight = 34;
constexpr int kPillPadding = 14;
constexpr int kPillSpacing = 8;
constexpr int kIndicator = 18;
}  // namespace

RecordPill::RecordPill(QWidget* parent) : QAbstractButton(parent) {
    setFont(uiFont(13, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    // A button's shortcut clicks it, so Ctrl+R acts like clicking the pill.
    setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(1200);
    // The standard ease-out: a cubic Bézier through (0, 0), (0.58, 1).
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    pulse_->setEasingCurve(easeOut);
    // A loop count of -1 repeats the 1.2 s pulse until it is stopped.
    pulse_->setLoopCount(-1);
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toReal();
        update();
    });
    // Not recording yet, so this only resets the phase and leaves the pulse stopped.
    restartPulse();
}

void RecordPill::setRecordingState(bool isRecording, bool isPaused) {
    const bool recordingChanged = isRecording != recording_;
    // The pulse restarts only when the recording flag changes. A change of pause alone just alters
    // the label, whose width may differ.
    if (!recordingChanged && isPaused == paused_) return;
    recording_ = isRecording;
    paused_ = isPaused;
    if (recordingChanged) restartPulse();
    updateGeometry();
    update();
}

void RecordPill::setElapsed(double seconds) {
    if (seconds == elapsed_) return;
    // Only a change in the displayed whole seconds while recording relays out. 12.3 to 12.8 both
    // show 00:00:12 and are only stored.
    const bool shown = recording_ && formatElapsed(seconds) != formatElapsed(elapsed_);
    elapsed_ = seconds;
    if (shown) {
        updateGeometry();
        update();
    }
}

QString RecordPill::labelText() const {
    if (!recording_) return QStringLiteral("Записывать");
    // While recording, the label is a pause or stop word followed by the elapsed time.
    return (paused_ ? QStringLiteral("Пауза · ") : QStringLiteral("Стоп · ")) + formatElapsed(elapsed_);
}

std::optional<qreal> RecordPill::ringPhase() const {
    // No phase when not recording, so paintEvent draws no ring.
    if (!recording_) return std::nullopt;
    return phase_;
}

void RecordPill::restartPulse() {
    pulse_->stop();
    phase_ = 0;
    // With animations off, a recording pill keeps phase 0, which shows a still ring at scale 0.8
    // and opacity 0.6.
    if (recording_ && Animations::enabled()) pulse_->start();
    update();
}

QSize RecordPill::sizeHint() const {
    // The tabular width keeps the pill from resizing as the seconds tick. It grows only when the
    // text gains characters.
    const qreal width = kPillPadding * 2 + kIndicator + kPillSpacing + tabularTextWidth(font(), labelText());
    return {int(std::ceil(width)), kPillHeight};
}

bool RecordPill::hitButton(const QPoint& pos) const {
    return capsulePath(QRectF(rect())).contains(QPointF(pos));
}

void RecordPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paintCapsule(painter, rect(), recording_ ? Theme::withOpacity(Theme::record(), 0.9) : Theme::white(0.1),
                 recording_ ? Theme::record() : Theme::white(0.12));

    const QString text = labelText();
    // The dot and the text form one block that is centred in the pill.
    const qreal contentWidth = kIndicator + kPillSpacing + tabularTextWidth(font(), text);
    const qreal x = (width() - contentWidth) / 2;
    const QPointF centre(x + kIndicator / 2.0, height() / 2.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::record());
    painter.drawEllipse(centre, 5, 5);
    if (auto phase = ringPhase()) {
        // Over each pulse the ring grows from 0.8 to 1.2 scale and fades from 0.6 to 0 opacity.
        // Its radius goes from 7.2 to 10.8 and its line from 1.6 to 2.4 px.
        const qreal scale = 0.8 + 0.4 * *phase;
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Theme::withOpacity(Theme::record(), 0.6 * (1.0 - *phase)), 2 * scale));
        // The 18 px circle is stroked on its outline, half the line outside the frame.
        const qreal r = kIndicator / 2.0 * scale;
        painter.drawEllipse(centre, r, r);
    }
    painter.setPen(QColor(Qt::white));
    const QFontMetricsF metrics(font());
    const qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    drawTabularText(painter, QPointF(x + kIndicator + kPillSpacing, baseline), font(), text);
}

// ---------------------------------------------------------------- RecordControl

RecordControl::RecordControl(QWidget* parent) : QWidget(parent), pill_(new RecordPill(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pill_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The signal is chosen from the pill's current recording flag, so a paused pill emits stop.
    // The pill changes state only when setRecordingState is called.
    connect(pill_, &QAbstractButton::clicked, this, [this] {
        if (pill_->isRecording())
            emit stopRecordingRequested();
        else
            emit startRecordingRequested();
    });
}

// Forwards to the pill, which decides whether the label, size and pulse change.
void RecordControl::setRecordingState(bool isRecording, bool isPaused) { pill_->setRecordingState(isRecording, isPaused); }

void RecordControl::setElapsed(double seconds) { pill_->setElapsed(seconds); }

RoundIconButton::RoundIconButton(const QString& icon, int side, int iconFontSize, qreal weight, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), iconFontSize_(iconFontSize), weight_(weight) {
    // A fixed square, so the circle drawn in paintEvent fills the whole widget.
    setFixedSize(side, side);
    setFocusPolicy(Qt::NoFocus);
}

void RoundIconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::black(0.6));
    painter.drawEllipse(QRectF(rect()));
    // The icon is centred, sized for the given font size, and drawn in white on a 60% black disc.
    const qreal side = Icons::sizeForFont(iconFontSize_);
    Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), Qt::white, weight_);
}

bool RoundIconButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    // Only presses within the inscribed circle count: on a 28 px button the corner point is about
    // 19.8 px from the centre, which is beyond the 14 px radius, so it misses.
    return std::hypot(d.x(), d.y()) <= width() / 2.0;
}

}  // namespace qev
