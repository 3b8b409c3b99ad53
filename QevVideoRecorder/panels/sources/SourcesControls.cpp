/*
 * Paints the sources panel's small custom buttons and the row of equal-width text segments. Each
 * class draws itself in paintEvent on top of QAbstractButton or QWidget, so click, press and
 * enabled state come from Qt, while the chosen or selected flag is plain state that the owner sets
 * and that only schedules a repaint. TextSegments owns one private Segment per item, in item
 * order, and keeps items_ and buttons_ parallel so setSelection can mark the segment whose value
 * matches. A click only emits the item's value and changes nothing itself, so the owner must call
 * setSelection back for the choice to show.
 */
#include "SourcesControls.h"

#include "ui/kit/Icons.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

// One segment of a TextSegments row.
class Segment : public QAbstractButton {
public:
    // Expanding width with a fixed height, together with the stretch factor 1 TextSegments gives
    // each segment, makes the segments share the row's width equally.
    Segment(const QString& title, QWidget* parent) : QAbstractButton(parent) {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Only stores the flag and repaints, emitting nothing, which is why TextSegments::setSelection
    // can call it without echoing a selectionChanged.
    void setChosen(bool chosen) {
        chosen_ = chosen;
        update();
    }
    bool chosen() const { return chosen_; }
    // Preferred width is the title's advance in the size-12 medium font plus 12 px of padding: a
    // title 48 px wide asks for 60 × 26. The height is always 26.
    QSize sizeHint() const override {
        return {QFontMetrics(uiFont(12, QFont::Medium)).horizontalAdvance(text()) + 12, 26};
    }
    // A 20 px minimum lets a crowded row shrink segments below their title width instead of
    // widening the row.
    QSize minimumSizeHint() const override { return {20, 26}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        fadeWhenDisabled(painter, *this);
        // The chosen fill is inset 1 px on every side, so the light background stays off the row's
        // edge.
        if (chosen_)
            painter.fillPath(continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6), Theme::white(0.16));
        painter.setFont(uiFont(12, chosen_ ? QFont::DemiBold : QFont::Medium));
        painter.setPen(chosen_ ? Theme::textPrimary() : Theme::textSecondary());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    bool chosen_ = false;
};

}  // namespace

// The Maximum horizontal policy makes sizeHint the widest the button gets, so in a column it hugs
// its icon and text instead of stretching across.
LinkButton::LinkButton(const QString& title, const QString& icon, const QColor& color, int fontSize, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), color_(color), fontSize_(fontSize) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

// updateGeometry is needed because a new title or icon changes the width sizeHint reports. Without
// it the layout would keep the old width and cut or pad the new text.
void LinkButton::setLook(const QString& title, const QString& icon, const QColor& color) {
    setText(title);
    icon_ = icon;
    color_ = color;
    updateGeometry();
    update();
}

// The space reserved before the title: the icon's size for this font size plus a 6 px gap, or 0
// when the icon name is empty, so the text then starts at the left edge.
qreal LinkButton::iconWidth() const { return icon_.isEmpty() ? 0 : Icons::sizeForFont(fontSize_) + 6; }

// Width is the icon space rounded up, plus the text's advance, plus 2 px. Height is the taller of
// the icon and the line height, plus 4, so an icon bigger than the text still fits.
QSize LinkButton::sizeHint() const {
    const QFontMetrics metrics(uiFont(fontSize_, QFont::Medium));
    const int icon = int(Icons::sizeForFont(fontSize_));
    return {int(std::ceil(iconWidth())) + metrics.horizontalAdvance(text()) + 2, std::max(icon, metrics.height()) + 4};
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    // While pressed, icon and text are drawn at 70 % opacity of the colour, which is the button's
    // only press feedback.
    const QColor color = isDown() ? Theme::withOpacity(color_, 0.7) : color_;
    const qreal icon = Icons::sizeForFont(fontSize_);
    if (!icon_.isEmpty())
        Icons::paint(painter, icon_, QRectF(0, (height() - icon) / 2, icon, icon), color, Icons::kMediumWeight);
    painter.setFont(uiFont(fontSize_, QFont::Medium));
    painter.setPen(color);
    const qreal left = iconWidth();
    painter.drawText(QRectF(left, 0, width() - left, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// The title is the rate rounded to a whole number (29.97 shows "30"). rate_ keeps the exact value,
// which rateButton looks up and setFrameRates compares against.
RateButton::RateButton(double rate, QWidget* parent) : QAbstractButton(parent), rate_(rate) {
    setText(QString::number(qRound(rate)));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(40, 26);
}

void RateButton::setSelected(bool selected) {
    selected_ = selected;
    update();
}

// Selected wins over disabled, so a selected rate keeps the primary colour even when its button is
// disabled. This paintEvent has no fadeWhenDisabled call, so the 35 % secondary colour is the only
// disabled look a rate button has.
QColor RateButton::textColor() const {
    if (selected_) return Theme::textPrimary();
    return isEnabled() ? Theme::textSecondary() : Theme::withOpacity(Theme::textSecondary(), 0.35);
}

void RateButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (selected_) painter.fillPath(continuousRoundedRect(QRectF(rect()), 7), Theme::white(0.12));
    painter.setFont(uiFont(12, QFont::DemiBold));
    painter.setPen(textColor());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// The title also serves as the tooltip, because the painted title is elided to the swatch's width.
FilterSwatch::FilterSwatch(const QString& id, const QString& title, const QImage& picture, QWidget* parent)
    : QAbstractButton(parent), id_(id), picture_(picture) {
    setText(title);
    setToolTip(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FilterSwatch::setSelected(bool selected) {
    selected_ = selected;
    update();
}

// Height is the 40 px picture band, a 4 px gap and one line of the size-10 title; with a 14 px
// line the hint is 64 × 58.
QSize FilterSwatch::sizeHint() const { return {64, 40 + 4 + QFontMetrics(uiFont(10, QFont::Medium)).height()}; }
// The 10 px minimum width lets the grid's three equal columns squeeze swatches, while the height
// never drops below the hint, so the title row is kept.
QSize FilterSwatch::minimumSizeHint() const { return {10, sizeHint().height()}; }

void FilterSwatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    fadeWhenDisabled(painter, *this);
    // The frame is inset 1 px from the widget's edges, so the up-to-2 px outline is not cut off,
    // and it is 38 px high, leaving the title to start at y = 44.
    const QRectF frame(1, 1, width() - 2, 38);
    const QPainterPath shape = continuousRoundedRect(frame, 8);
    if (!picture_.isNull()) {
        // Filled, not fitted: the picture is cut to the frame's shape.
        const QSizeF scaled = QSizeF(picture_.size()).scaled(frame.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(frame.center().x() - scaled.width() / 2, frame.center().y() - scaled.height() / 2,
                            scaled.width(), scaled.height());
        // save and restore keep the clip path from also clipping the outline and title drawn
        // afterwards.
        painter.save();
        painter.setClipPath(shape);
        painter.drawImage(target, picture_);
        painter.restore();
    }
    // A selected swatch gets a 2 px accent outline; otherwise a 1 px border-coloured one.
    painter.setPen(QPen(selected_ ? Theme::accent() : Theme::border(), selected_ ? 2 : 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
    painter.setFont(uiFont(10, QFont::Medium));
    painter.setPen(selected_ ? Theme::textPrimary() : Theme::textSecondary());
    const QRect title(0, 44, width(), height() - 44);
    painter.drawText(title, Qt::AlignHCenter | Qt::AlignTop,
                     QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, width()));
}

// Each segment's lambda captures a copy of its item's value and only emits it, so selection_ and
// the painted choice stay as they are until the owner calls setSelection. Segments are created in
// item order, which setSelection relies on when it pairs items_[i] with buttons_[i].
TextSegments::TextSegments(std::vector<Item> items, QWidget* parent) : QWidget(parent), items_(std::move(items)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    for (const Item& item : items_) {
        auto* segment = new Segment(item.title, this);
        layout->addWidget(segment, 1);
        const QVariant value = item.value;
        connect(segment, &QAbstractButton::clicked, this, [this, value] { emit selectionChanged(value); });
        buttons_.push_back(segment);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Every item's value is compared with QVariant equality. A value no item has leaves all segments
// unchosen, and equal values would mark several. The static_cast holds because the constructor
// only puts Segment objects into buttons_.
void TextSegments::setSelection(const QVariant& value) {
    selection_ = value;
    for (size_t i = 0; i < items_.size(); ++i) static_cast<Segment*>(buttons_[i])->setChosen(items_[i].value == value);
}

}  // namespace qev
