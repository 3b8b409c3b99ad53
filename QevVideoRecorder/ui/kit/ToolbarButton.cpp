/*
 * A capsule toolbar button that draws an icon followed by a title, or the icon alone when compact.
 * Its size hint follows the title's width, so any setter that changes the width calls
 * updateGeometry. Setters that change only the look just repaint. In compact mode the title
 * reappears as a tooltip. Clicks count only inside the capsule outline.
 */
#include "ToolbarButton.h"

#include "Icons.h"
#include "Theme.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <cmath>

namespace qev {

namespace {
// Every toolbar button has this fixed height, whatever its content.
constexpr int kToolbarHeight = 34;
// Narrower than a roomy capsule: the stage toolbar holds seven buttons and the title in
// the stage's width at the window's default size.
constexpr int kToolbarPadding = 10;
constexpr int kLabelSpacing = 6;
}  // namespace

ToolbarButton::ToolbarButton(const QString& title, const QString& icon, bool enabled, bool active, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), active_(active) {
    setText(title);
    setEnabled(enabled);
    setFont(uiFont(13, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
}

void ToolbarButton::setTitle(const QString& title) {
    // An unchanged title returns early, so repeated calls do not force a relayout.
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

void ToolbarButton::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    update();
}

void ToolbarButton::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    updateGeometry();
    update();
}

// Padding on both sides, then the icon, the gap and the title's advance, rounded up. An icon side
// of 16 and a 40.3 px title give 20 + 16 + 6 + 40.3 = 82.3, reported as 83.
int ToolbarButton::fullWidth() const {
    const QFontMetricsF metrics(font());
    return int(
        std::ceil(kToolbarPadding * 2 + Icons::sizeForFont(13) + kLabelSpacing + metrics.horizontalAdvance(text())));
}

int ToolbarButton::compactWidth() const { return int(std::ceil(kToolbarPadding * 2 + Icons::sizeForFont(13))); }

QSize ToolbarButton::sizeHint() const { return {compact_ ? compactWidth() : fullWidth(), kToolbarHeight}; }

bool ToolbarButton::event(QEvent* event) {
    // The title is shown only when the button is compact and has no tooltip of its own. Returning
    // true consumes the event. Every other case falls through to the base class.
    if (event->type() == QEvent::ToolTip && compact_ && toolTip().isEmpty()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        return true;
    }
    return QAbstractButton::event(event);
}

QColor ToolbarButton::foreground() const {
    // Active is checked before enabled, so an active button keeps its accent colour when disabled.
    if (active_) return Theme::accent();
    return isEnabled() ? Theme::textPrimary() : Theme::textSecondary();
}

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
        Icons::paint(painter, icon_, QRectF((width() - iconSide) / 2, (height() - iconSide) / 2, iconSide, iconSide),
                     color, Icons::kMediumWeight);
        return;
    }
    const qreal contentWidth = iconSide + kLabelSpacing + metrics.horizontalAdvance(text());
    qreal x = (width() - contentWidth) / 2;
    Icons::paint(painter, icon_, QRectF(x, (height() - iconSide) / 2, iconSide, iconSide), color, Icons::kMediumWeight);
    x += iconSide + kLabelSpacing;
    painter.setPen(color);
    painter.setFont(font());
    // Centres the font's line box vertically: with height 34, line height 16 and ascent 12, the
    // baseline lands at 9 + 12 = 21.
    const qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    painter.drawText(QPointF(x, baseline), text());
}

// A press in the cut-away corners outside the capsule does not click.
bool ToolbarButton::hitButton(const QPoint& pos) const { return capsulePath(QRectF(rect())).contains(QPointF(pos)); }

}  // namespace qev
