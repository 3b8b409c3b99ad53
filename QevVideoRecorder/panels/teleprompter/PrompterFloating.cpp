/*
 * Shows the teleprompter panel floating over the stage, together with a drag strip along its top
 * and a resize grip in its lower right corner. Each drag step is turned into position or size
 * fractions through prompter_geometry and written into the Prompter's settings. settingsChanged
 * then calls place(), which sets this widget's geometry from those fractions plus the shadow
 * margins, and resizeEvent lays the children out inside. The start of a drag or resize is captured
 * on its first step and cleared when it ends or the prompter is hidden. Mouse presses on the
 * shadow margin are sent on to the widget beneath.
 */
#include "PrompterFloating.h"

#include "PrompterPanel.h"

#include "studio/Teleprompter.h"
#include "ui/kit/Icons.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace qev {

namespace geo = prompter_geometry;

PrompterDragArea::PrompterDragArea(qreal threshold, Qt::CursorShape cursor, Moved moved, Ended ended, QWidget* parent)
    : QWidget(parent), threshold_(threshold), moved_(std::move(moved)), ended_(std::move(ended)) {
    // The area draws nothing but its optional icon and never takes focus, so keyboard shortcuts
    // keep reaching the window during a drag.
    setCursor(cursor);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

void PrompterDragArea::mousePressEvent(QMouseEvent* event) {
    // Only the left button starts a drag; dragging_ is cleared so each press must pass the
    // threshold again.
    if (event->button() != Qt::LeftButton) return event->ignore();
    pressed_ = event->globalPosition();
    dragging_ = false;
    event->accept();
}

void PrompterDragArea::mouseMoveEvent(QMouseEvent* event) {
    // Moves without a press seen here are ignored and go to the parent.
    if (!pressed_) return event->ignore();
    // Global positions: the panel moves under the pointer while it is dragged, the stage does not.
    const QPointF translation = event->globalPosition() - *pressed_;
    // With threshold 2, a travel of (1, 1) gives about 1.41 and reports nothing; a travel of (2,
    // 0) reaches 2 and starts the drag. After that, every move is reported, even one that comes
    // back within the threshold.
    if (!dragging_ && std::hypot(translation.x(), translation.y()) < threshold_) return;
    dragging_ = true;
    moved_(translation);
}

void PrompterDragArea::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressed_ || event->button() != Qt::LeftButton) return event->ignore();
    pressed_.reset();
    // A press released without passing the threshold reports no end, so a plain click changes
    // nothing.
    if (dragging_) ended_();
    dragging_ = false;
}

void PrompterDragArea::paintEvent(QPaintEvent*) {
    if (icon_.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The icon is centred in the area at the side Icons gives for a 9 px font.
    const qreal side = Icons::sizeForFont(9);
    Icons::paint(painter, icon_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), Theme::white(0.7),
                 1.3);
}

PrompterFloating::PrompterFloating(Prompter& prompter, QWidget* parent)
    // Black at 50 %, a radius of 24 px, 10 px down, under the panel's 16 px corners.
    : QWidget(parent), prompter_(prompter), shadow_(24, 10, 0.5, 16) {
    setAttribute(Qt::WA_TranslucentBackground);
    panel_ = new PrompterPanel(prompter, this);
    handle_ = new PrompterDragArea(
        geo::kDragThreshold, Qt::OpenHandCursor, [this](const QPointF& t) { dragHandleBy(t); }, [this] { endDrag(); },
        this);
    grip_ = new PrompterDragArea(
        geo::kResizeThreshold, Qt::SizeFDiagCursor, [this](const QPointF& t) { resizeBy(t); }, [this] { endResize(); },
        this);
    grip_->setIcon(QStringLiteral("arrow.up.left.and.arrow.down.right"));
    // Raising keeps the handle and grip above the panel, so presses on the panel's top strip and
    // corner reach them rather than the panel.
    handle_->raise();
    grip_->raise();

    // Any settings change, including each drag step written below, moves and resizes the widget.
    links_.follow(&prompter_, &Prompter::settingsChanged, [this] { place(); });
    // Each showing fits the panel again until the user has placed it; a drag that was under
    // way when it was hidden is forgotten.
    links_.follow(&prompter_, &Prompter::visibleChanged, [this] {
        const bool shown = prompter_.visible();
        // The panel is refitted only on the change from hidden to shown, not on every
        // visibleChanged.
        if (shown && !wasVisible_) fitAboveVideoIfUntouched();
        if (!shown) {
            dragStart_.reset();
            resizeStart_.reset();
        }
        wasVisible_ = shown;
    });
}

// For example, a 1000×600 stage with position (0.15, 0), width 0.7 and height 0.2 gives (150, 0,
// 700, 120).
QRectF PrompterFloating::panelRect() const { return geo::panelRect(prompter_.settings(), stage_); }

void PrompterFloating::setStage(const QSizeF& stage, qreal videoHeight) {
    // The exact-equality check skips re-placing when the stage reports the same size again.
    if (stage == stage_ && videoHeight == videoHeight_) return;
    stage_ = stage;
    videoHeight_ = videoHeight;
    place();
}

// This widget's geometry less the shadow margins is the panel's frame in the parent's coordinates.
QRect PrompterFloating::panelGeometry() const { return geometry() - shadowMargins(); }

void PrompterFloating::place() {
    // widgetRect cuts out-of-range stored fractions down before the shadow margins are added
    // around the panel.
    setGeometry(geo::widgetRect(panelRect()) + shadowMargins());
    update();  // the shadow follows the panel's opacity
}

void PrompterFloating::resizeEvent(QResizeEvent*) {
    const QRect panel = rect() - shadowMargins();
    panel_->setGeometry(panel);
    handle_->setGeometry(panel.x(), panel.y(), panel.width(), int(geo::kHandleHeight));
    const int grip = int(geo::kGripSide);
    // QRect::right() and bottom() are inclusive, hence the +1. For a panel at x 0 that is 300
    // wide, right() is 299 and the grip starts at 300 − 22 = 278.
    grip_->setGeometry(panel.right() + 1 - grip, panel.bottom() + 1 - grip, grip, grip);
}

void PrompterFloating::paintEvent(QPaintEvent*) {
    // The shadow follows the panel's see-through black, as a shadow of the panel itself would.
    QPainter painter(this);
    // The opacity is clamped to 0…1 for the shadow, so an out-of-range stored value cannot push it
    // past fully opaque or transparent.
    shadow_.paint(painter, panel_->geometry(), std::clamp(prompter_.settings().opacity, 0.0, 1.0));
}

bool PrompterFloating::event(QEvent* event) {
    // A mouse event handed on is consumed here; every other event gets normal handling.
    if (passThrough(event)) return true;
    return QWidget::event(event);
}

bool PrompterFloating::passThrough(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Moves and releases go to the widget that took the press, if the press began on the shadow.
    QWidget* target = pressedBeneath_;
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
        // A press inside the panel's rectangle keeps normal handling, and so does any press when
        // there is no parent to look beneath.
        if (!parentWidget() || panel_->geometry().contains(mouse->position().toPoint())) return false;
        // The widget under this point were this one not there.
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
        // Making this widget transparent to the mouse for the moment of the lookup makes childAt
        // skip it; the attribute is restored straight after.
        target = parentWidget()->childAt(mapToParent(mouse->position().toPoint()));
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
        // With no child under the point, the parent itself takes the press.
        if (!target) target = parentWidget();
        pressedBeneath_ = target;
    }
    if (!target) return false;
    // Routing ends only when the last held button is released, so releasing one of two held
    // buttons still goes to the same target.
    if (type == QEvent::MouseButtonRelease && mouse->buttons() == Qt::NoButton) pressedBeneath_ = nullptr;
    const QPointF local = target->mapFromGlobal(mouse->globalPosition());
    const QPointF inWindow = target->window()->mapFromGlobal(mouse->globalPosition());
    // The event is rebuilt with positions relative to the target and its window, so the target
    // sees coordinates as if it had been hit directly.
    QMouseEvent handed(type, local, inWindow, mouse->globalPosition(), mouse->button(), mouse->buttons(),
                       mouse->modifiers(), mouse->pointingDevice());
    QApplication::sendEvent(target, &handed);
    return true;
}

void PrompterFloating::wheelEvent(QWheelEvent* event) {
    // Outside the panel the wheel is ignored and passes on to the parent.
    if (!panel_->geometry().contains(event->position().toPoint())) return event->ignore();
    // Over the drag strip the script still scrolls.
    panel_->scrollBy(PrompterPanel::wheelDelta(event->pixelDelta(), event->angleDelta()));
    event->accept();
}

void PrompterFloating::dragHandleBy(const QPointF& translation) {
    // Translations are measured from the press, so the position at the drag's start is stored once
    // and each step is computed from it rather than added up.
    if (!dragStart_) dragStart_ = prompter_.settings().position;
    const NormPoint p = geo::draggedPosition(*dragStart_, translation, panel_->size(), stage_);
    prompter_.updateSettings([&](PrompterSettings& s) { s.position = p; });
    // Marking the panel as placed stops later showings from fitting it above the picture.
    prompter_.updateSettings([](PrompterSettings& s) { s.placed = true; });
}

// Clearing the start lets the next drag capture the position it begins from.
void PrompterFloating::endDrag() { dragStart_.reset(); }

void PrompterFloating::resizeBy(const QPointF& translation) {
    // The size at the resize's start is stored once, for the same reason as the drag's start.
    if (!resizeStart_) resizeStart_ = geo::PanelSize{prompter_.settings().width, prompter_.settings().height};
    const geo::PanelSize size = geo::resizedSize(*resizeStart_, translation, stage_);
    prompter_.updateSettings([&](PrompterSettings& s) { s.width = size.width; });
    prompter_.updateSettings([&](PrompterSettings& s) { s.height = size.height; });
    prompter_.updateSettings([](PrompterSettings& s) { s.placed = true; });
}

void PrompterFloating::endResize() { resizeStart_.reset(); }

void PrompterFloating::fitAboveVideoIfUntouched() {
    const PrompterSettings& s = prompter_.settings();
    // Nothing is returned when the user has placed the panel or there is no usable stage height,
    // and the settings are then left alone.
    const std::optional<geo::Fit> fit = geo::fitAboveVideo(s.placed, stage_.height(), videoHeight_);
    if (!fit) return;
    prompter_.updateSettings([&](PrompterSettings& p) { p.height = fit->height; });
    prompter_.updateSettings([&](PrompterSettings& p) { p.width = fit->width; });
    prompter_.updateSettings([&](PrompterSettings& p) { p.position = fit->position; });
}

}  // namespace qev
