/*
 * Implements the mini preview window itself: a frameless top-level that never takes focus, shows
 * the programme picture with a status badge and hover buttons, and reports its moves, resizes and
 * clicks to the MiniPreviewWindow that owns it. A left press near an edge starts a resize,
 * computed by miniResizedFrame; any other left press goes to MiniDragTracker, whose release tells
 * the owner to settle with a throw velocity or treats the gesture as a click. setFrame moves the
 * window and animates towards moveTarget_ when it can. On X11 the window-manager hints are sent
 * both before and after each map.
 */
#include "MiniPreviewPanel.h"

#include "ProgramPreview.h"
#include "StudioBinding.h"
#include "ui/kit/Theme.h"
#include "ui/kit/RoundIconButton.h"

#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVariantAnimation>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qev {

// The checks run in order: not recording gives the preview badge, recording while paused gives the
// pause badge, and only active recording gets the record colour.
MiniBadge miniBadge(const MiniOverlay& overlay) {
    if (!overlay.recording) return {QStringLiteral("ПРЕВЬЮ"), Theme::accent()};
    if (overlay.paused) return {QStringLiteral("ПАУЗА"), Theme::warning()};
    return {QStringLiteral("ЗАПИСЬ"), Theme::record()};
}

// --- Dragging -------------------------------------------------------------------------------------

void MiniDragTracker::press(QPointF pointer, QPointF windowOrigin, double time) {
    // The pointer and window origin are global positions; the throw velocity starts again from
    // zero on each press.
    dragOrigin_ = pointer;
    windowOrigin_ = windowOrigin;
    lastPoint_ = pointer;
    lastTime_ = time;
    velocity_ = QPointF();
    moved_ = false;
}

std::optional<QPointF> MiniDragTracker::drag(QPointF pointer, double time) {
    // Without a press there is nothing to drag, so a move with no press before it returns nothing
    // and the window stays put.
    if (!dragOrigin_ || !windowOrigin_) return std::nullopt;
    if (lastPoint_) {
        // dt is floored at kMinimumStep, so two events with the same timestamp never divide by
        // zero.
        const double dt = std::max(time - lastTime_, kMinimumStep);
        // The velocity is smoothed half old, half new: starting from (0, 0), a 10 px move in 0.01
        // s gives (500, 0) px/s.
        velocity_ = velocity_ * 0.5 + (pointer - *lastPoint_) / dt * 0.5;
    }
    lastPoint_ = pointer;
    lastTime_ = time;
    moved_ = true;
    // The window moves by exactly as much as the pointer has moved since the press.
    return *windowOrigin_ + (pointer - *dragOrigin_);
}

std::optional<MiniDragTracker::Release> MiniDragTracker::release() {
    if (!dragOrigin_) return std::nullopt;
    // The release reports whether any drag happened, together with the last smoothed velocity.
    // Clearing the origins makes a second release return nothing.
    Release r{moved_, velocity_};
    dragOrigin_.reset();
    windowOrigin_.reset();
    lastPoint_.reset();
    return r;
}

// --- Resizing -------------------------------------------------------------------------------------

Qt::Edges miniResizeEdgesAt(QPointF pos, QSizeF size) {
    const double e = MiniPreviewPanelWindow::kResizeEdge;
    Qt::Edges edges;
    // The band is kResizeEdge wide on each side, and a corner sets two flags.
    if (pos.x() < e) edges |= Qt::LeftEdge;
    if (pos.x() >= size.width() - e) edges |= Qt::RightEdge;
    if (pos.y() < e) edges |= Qt::TopEdge;
    if (pos.y() >= size.height() - e) edges |= Qt::BottomEdge;
    return edges;
}

QRectF miniResizedFrame(const QRectF& start, Qt::Edges edges, QPointF delta, double aspect, QSizeF minimum,
                        const QRectF& visible) {
    // The !(aspect > 0) form also rejects NaN. Without a usable aspect, or with no edges, the
    // start frame comes back unchanged.
    if (!(aspect > 0) || !edges) return start;
    double w = start.width();
    std::optional<double> fromX, fromY;
    // Each grabbed edge proposes a new width. Horizontal edges use the pointer's x offset
    // directly, with left drags growing as the pointer moves left; vertical edges turn the new
    // height into a width through the aspect.
    if (edges & Qt::LeftEdge) fromX = start.width() - delta.x();
    if (edges & Qt::RightEdge) fromX = start.width() + delta.x();
    if (edges & Qt::TopEdge) fromY = (start.height() - delta.y()) * aspect;
    if (edges & Qt::BottomEdge) fromY = (start.height() + delta.y()) * aspect;
    // At a corner the direction that asks for the bigger change leads.
    if (fromX && fromY)
        w = std::abs(*fromX - start.width()) >= std::abs(*fromY - start.width()) ? *fromX : *fromY;
    else
        w = fromX ? *fromX : *fromY;
    // The smallest width that satisfies both the minimum width and the minimum height at this
    // aspect.
    const double least = std::max(minimum.width(), minimum.height() * aspect);
    // No larger than fits in a screen corner with its margins.
    const double margins = 2 * MiniPreviewWindow::kScreenMargin;
    // most is raised to at least least so that std::clamp always gets a valid range, even on a
    // screen smaller than the minimum.
    const double most = std::max(least, std::min(visible.width() - margins, (visible.height() - margins) * aspect));
    w = std::clamp(w, least, most);
    // The height is derived from the clamped width, so the aspect holds exactly.
    const double h = w / aspect;
    // The grabbed edges move; along an edge without a grabbed neighbour the window keeps the
    // side nearer its screen edge, so a window in a corner grows out of that corner.
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge), vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    // When only the top edge is dragged on a window right of the screen's centre, horizontal is
    // false and moveLeft is true, so the right side stays fixed and the width grows leftwards.
    const bool moveLeft = (edges & Qt::LeftEdge) || (!horizontal && start.center().x() > visible.center().x());
    const bool moveTop = (edges & Qt::TopEdge) || (!vertical && start.center().y() > visible.center().y());
    const double x = moveLeft ? start.right() - w : start.left();
    const double y = moveTop ? start.bottom() - h : start.top();
    return QRectF(x, y, w, h);
}

namespace {

Qt::CursorShape resizeCursor(Qt::Edges edges) {
    const bool h = edges & (Qt::LeftEdge | Qt::RightEdge), v = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (h && v) {
        // Left-top and right-bottom corners lie on the falling diagonal.
        const bool falling = bool(edges & Qt::LeftEdge) == bool(edges & Qt::TopEdge);
        return falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    }
    return h ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

// Each component is rounded to the nearest pixel, and the size is kept at least 1 by 1.
QRect pixelRect(const QRectF& r) {
    return QRect(int(std::lround(r.x())), int(std::lround(r.y())), std::max(1, int(std::lround(r.width()))),
                 std::max(1, int(std::lround(r.height()))));
}

// --- X11 window manager hints ---------------------------------------------------------------------

xcb_connection_t* x11Connection() {
    // The result is null when the application is not on X11, so every X11 helper below does
    // nothing there.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
}

// Asks the window manager, before the window is mapped, to keep it on every desktop, above
// the others and out of the taskbar, the pager and the window cycle. The toolkit merges its
// own states into these when it maps the window.
void requestFloatingStates(QWidget& window) {
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    const auto id = xcb_window_t(window.winId());
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    std::vector<xcb_atom_t> states;
    // Up to 64 atoms already in the state are read back so that they are kept. The value length is
    // in bytes, hence the division by the atom size.
    const xcb_get_property_cookie_t cookie = xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 64);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
        const auto* existing = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        states.assign(existing, existing + xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t)));
        free(reply);
    }
    for (const char* name :
         {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        const xcb_atom_t a = atom(c, name);
        // Atoms that could not be interned and ones already present are skipped, so the property
        // never holds duplicates.
        if (a != XCB_ATOM_NONE && std::find(states.begin(), states.end(), a) == states.end()) states.push_back(a);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()), states.data());
    // In the window-manager specification, desktop 0xFFFFFFFF means every desktop.
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    xcb_flush(c);
}

// The same asks as messages to the window manager, for a window it manages already. A window
// hidden and shown again at once can be mapped before the window manager has handled its
// withdrawal, which clears the properties set before the map; these messages come after the
// map, so they win either way.
void sendFloatingRequests(QWidget& window) {
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    const auto id = xcb_window_t(window.winId());
    // Per the window-manager specification, these client messages go to the root window with the
    // substructure redirect and notify masks.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto send = [&](xcb_atom_t type, std::array<uint32_t, 5> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = type;
        std::copy(data.begin(), data.end(), event.data.data32);
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    };
    // In these messages, action 1 means add and source 1 means a normal application.
    constexpr uint32_t kAdd = 1, kFromApplication = 1;
    send(atom(c, "_NET_WM_DESKTOP"), {0xFFFFFFFF, kFromApplication, 0, 0, 0});
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    // Each state message carries at most two properties, so four states need two messages.
    send(state, {kAdd, atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_ABOVE"), kFromApplication, 0});
    send(state,
         {kAdd, atom(c, "_NET_WM_STATE_SKIP_TASKBAR"), atom(c, "_NET_WM_STATE_SKIP_PAGER"), kFromApplication, 0});
    xcb_flush(c);
}

// Without a compositing manager translucent pixels come out black, so the rounded corners
// are cut by a window shape instead.
bool compositedDesktop() {
    xcb_connection_t* c = x11Connection();
    // With no X11 connection the desktop counts as composited, so resizeEvent sets no shape mask.
    if (!c) return true;
    const xcb_atom_t selection = atom(c, "_NET_WM_CM_S0");
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    // A compositor is present when someone owns the _NET_WM_CM_S0 selection.
    const bool owned = reply && reply->owner != XCB_NONE;
    free(reply);
    return owned;
}

}  // namespace

// --- The overlay ------------------------------------------------------------------------------------

// The picture's border and the status badge, drawn over the picture; it takes no clicks.
class MiniPreviewPanelWindow::OverlayView : public QWidget {
public:
    explicit OverlayView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

    void setBadge(const MiniBadge& badge) {
        badge_ = badge;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::white(0.15), 1));
        painter.setBrush(Qt::NoBrush);
        // The half-pixel inset puts the 1 px border on pixel centres, so it stays sharp.
        painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius));

        const QFont font = uiFont(10, QFont::Bold);
        const int textWidth = QFontMetrics(font).horizontalAdvance(badge_.label);
        // The capsule sits 8 px from the top-left corner. Its width is 8 px padding, the 7 px dot,
        // a 5 px gap, the text and 8 px padding.
        const QRectF capsule(8, 8, 8 + 7 + 5 + textWidth + 8, 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::black(0.55));
        painter.drawPath(capsulePath(capsule));
        painter.setBrush(badge_.dot);
        painter.drawEllipse(QRectF(capsule.left() + 8, capsule.center().y() - 3.5, 7, 7));
        painter.setFont(font);
        painter.setPen(Qt::white);
        // The text starts at 8 + 7 + 5 = 20 px into the capsule; the extra pixel of width keeps
        // the last glyph from being clipped.
        painter.drawText(QRectF(capsule.left() + 20, capsule.top(), textWidth + 1, capsule.height()), Qt::AlignVCenter,
                         badge_.label);
    }

private:
    MiniBadge badge_;
};

// --- The window -------------------------------------------------------------------------------------

QEasingCurve MiniPreviewPanelWindow::moveCurve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // Control points this close to the end make the motion start fast and settle slowly.
    curve.addCubicBezierSegment(QPointF(0.2, 0.9), QPointF(0.3, 1.0), QPointF(1, 1));
    return curve;
}

MiniPreviewPanelWindow::MiniPreviewPanelWindow(MiniPreviewWindow& owner)
    // Never takes the focus: a click on it must not bring the studio to the front, which
    // would hide it.
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      owner_(owner),
      layer_(owner.layer()),
      aspect_(owner.aspect()) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Translucency lets the rounded corners show what is behind them when a compositor runs;
    // without one, resizeEvent masks them instead.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Qev Recorder"));
    setMouseTracking(true);

    picture_ = new ProgramPreview(layer_, this);
    picture_->setCornerRadius(kCornerRadius);
    // Drags start on the picture too.
    picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlayView_ = new OverlayView(this);

    controls_ = new QWidget(this);
    auto* row = new QHBoxLayout(controls_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const auto control = [this, row](const char* icon, const QString& help, auto action) {
        auto* button = new RoundIconButton(QString::fromLatin1(icon), 26, 11, 1.3, controls_);
        button->setCursor(Qt::ArrowCursor);
        button->setToolTip(help);
        QObject::connect(button, &QAbstractButton::clicked, this, action);
        row->addWidget(button);
        return button;
    };
    move_ = control("arrow.up.left.and.arrow.down.right", QStringLiteral("В другой угол"),
                    [this] { owner_.moveToNextCorner(); });
    close_ = control("xmark", QStringLiteral("Выключить мини-окно (Ctrl+M включает обратно)"),
                     [this] { owner_.closeByUser(); });
    // Sizing the row now lets resizeEvent align it to the right edge.
    controls_->adjustSize();
    controlsOpacity_ = new QGraphicsOpacityEffect(controls_);
    // The controls start hidden, fully transparent and click-through; setOverlay at the end of the
    // constructor sets their real state.
    controlsOpacity_->setOpacity(0);
    controls_->setGraphicsEffect(controlsOpacity_);
    controls_->setAttribute(Qt::WA_TransparentForMouseEvents);
    controls_->hide();
    controlsFade_ = new QVariantAnimation(this);
    controlsFade_->setDuration(kHoverFadeMs);
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    controlsFade_->setEasingCurve(easeOut);
    QObject::connect(controlsFade_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& v) { controlsOpacity_->setOpacity(v.toReal()); });
    // Hiding only when not hovering means a finished fade-out ends hidden, while a finished
    // fade-in stays up.
    QObject::connect(controlsFade_, &QVariantAnimation::finished, this, [this] {
        if (!overlay_.hovering) controls_->hide();
    });

    moveAnimation_ = new QVariantAnimation(this);
    moveAnimation_->setDuration(MiniPreviewWindow::kMoveDurationMs);
    moveAnimation_->setEasingCurve(moveCurve());
    QObject::connect(moveAnimation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& v) { setGeometry(v.toRect()); });
    // Clearing the target when the animation ends is what makes isMoving and frame report the
    // settled geometry.
    QObject::connect(moveAnimation_, &QVariantAnimation::finished, this, [this] { moveTarget_.reset(); });

    // A screen that changes its usable area or goes away takes the window back into view.
    const auto watch = [this](QScreen* screen) {
        QObject::connect(screen, &QScreen::availableGeometryChanged, this, [this] { screensChanged(); });
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    // Screens added later are watched the same way.
    QObject::connect(qGuiApp, &QGuiApplication::screenAdded, this, watch);
    QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this] {
        // The toolkit moves the window to a remaining screen after this signal.
        QMetaObject::invokeMethod(
            this, [this] { screensChanged(); }, Qt::QueuedConnection);
    });

    setOverlay(MiniOverlay{});
}

MiniPreviewPanelWindow::~MiniPreviewPanelWindow() = default;

void MiniPreviewPanelWindow::show() {
    // An already visible window is only raised, so the map-time hints and placeOnMap_ are not set
    // again.
    if (isVisible()) {
        raise();
        return;
    }
    // A window being mapped lands on top of its layer by itself.
    requestFloatingStates(*this);
    // The geometry to restore if the first move reported after mapping is wrong.
    placeOnMap_ = geometry();
    QWidget::show();
    sendFloatingRequests(*this);
}

void MiniPreviewPanelWindow::moveEvent(QMoveEvent*) {
    // While the window manager frames a newly mapped window, the toolkit takes the window's
    // place inside its frame for its place on the screen, the screen's corner. Asked again,
    // the window manager answers with where the window really is.
    if (!placeOnMap_ || pos() == placeOnMap_->topLeft()) return;
    const QRect intended = *placeOnMap_;
    placeOnMap_.reset();
    // The correction is reset before setGeometry, so the moveEvent it triggers does not correct
    // again.
    setGeometry(intended);
}

void MiniPreviewPanelWindow::paintEvent(QPaintEvent*) {
    // Painted means exposed, so mapped and framed: from here on moves are real.
    placeOnMap_.reset();
}

void MiniPreviewPanelWindow::orderOut() {
    // It reappears where it was going.
    if (moveTarget_) setGeometry(*moveTarget_);
    stopMoving();
    // Any drag or resize in progress is dropped, so a later release finds no gesture to finish.
    drag_.release();
    resize_.reset();
    hide();
}

// During an animation the destination is reported instead of the current geometry, so the owner
// plans from where the window is going.
QRectF MiniPreviewPanelWindow::frame() const { return QRectF(moveTarget_ ? *moveTarget_ : geometry()); }

std::optional<QRectF> MiniPreviewPanelWindow::visibleFrame() const {
    QScreen* s = screen();
    // A window not yet on any screen falls back to the primary screen.
    if (!s) s = QGuiApplication::primaryScreen();
    if (!s) return std::nullopt;
    return QRectF(s->availableGeometry());
}

void MiniPreviewPanelWindow::setFrame(const QRectF& target, bool animated) {
    const QRect to = pixelRect(target);
    // Each new frame cancels a pending map correction and any running animation before anything
    // else.
    placeOnMap_.reset();
    moveAnimation_->stop();
    moveTarget_.reset();
    // The move is immediate when not animated, when animations are off, when the window is hidden
    // or when it is already there.
    if (!animated || !Animations::enabled() || !isVisible() || to == geometry()) {
        setGeometry(to);
        return;
    }
    moveTarget_ = to;
    moveAnimation_->setStartValue(geometry());
    moveAnimation_->setEndValue(to);
    moveAnimation_->start();
}

bool MiniPreviewPanelWindow::isMoving() const { return moveTarget_.has_value(); }

void MiniPreviewPanelWindow::stopMoving() {
    moveAnimation_->stop();
    moveTarget_.reset();
}

void MiniPreviewPanelWindow::setOverlay(const MiniOverlay& overlay) {
    overlay_ = overlay;
    overlayView_->setBadge(miniBadge(overlay));
    setControlsShown(overlay.hovering);
}

bool MiniPreviewPanelWindow::controlsShown() const {
    // A fading-out row is still visible but click-through, so it does not count as shown.
    return controls_->isVisible() && !controls_->testAttribute(Qt::WA_TransparentForMouseEvents);
}

void MiniPreviewPanelWindow::setControlsShown(bool shown) {
    // Only buttons that are up take clicks; a fading one lets them through to the picture.
    controls_->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    const qreal target = shown ? 1 : 0;
    controlsFade_->stop();
    if (shown) {
        // The row is shown and raised before fading in, so the opacity animates on a visible
        // widget above the picture.
        controls_->show();
        controls_->raise();
    }
    // With animations off or the window hidden, the final opacity and visibility are set at once.
    if (!Animations::enabled() || !isVisible()) {
        controlsOpacity_->setOpacity(target);
        controls_->setVisible(shown);
        return;
    }
    // Starting from the current opacity lets a reversed fade carry on from where it is, without
    // jumping.
    controlsFade_->setStartValue(controlsOpacity_->opacity());
    controlsFade_->setEndValue(target);
    controlsFade_->start();
}

bool MiniPreviewPanelWindow::containsMouse(double margin) const {
    // The margin grows the window rectangle on all four sides before it is tested against the
    // global cursor position.
    return QRectF(geometry()).adjusted(-margin, -margin, margin, margin).contains(QCursor::pos());
}

void MiniPreviewPanelWindow::screensChanged() {
    // A screen change during a drag or resize is ignored rather than queued, so the owner never
    // re-places the window under the user's hand.
    if (drag_.active() || resize_) return;
    owner_.screenChanged();
}

void MiniPreviewPanelWindow::resizeEvent(QResizeEvent*) {
    picture_->setGeometry(rect());
    overlayView_->setGeometry(rect());
    // The buttons sit 8 px in from the top-right corner.
    controls_->move(width() - 8 - controls_->width(), 8);
    controls_->raise();
    // Whether a compositor is running is checked again on every resize, and only without one is
    // the rounded shape cut by a mask.
    if (!compositedDesktop()) {
        const QPolygon outline = continuousRoundedRect(QRectF(rect()), kCornerRadius).toFillPolygon().toPolygon();
        setMask(QRegion(outline));
    }
}

void MiniPreviewPanelWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // A press means the user has the window, so no later first-map correction may move it.
    placeOnMap_.reset();
    // Taking hold of the window stops it where it is.
    if (isMoving()) {
        stopMoving();
    }
    const QPointF pointer = event->globalPosition();
    // A press inside the edge band starts a resize instead of a drag.
    if (const Qt::Edges edges = miniResizeEdgesAt(event->position(), size())) {
        resize_ = Resize{edges, QRectF(geometry()), pointer};
        return;
    }
    // Event timestamps are in milliseconds; converting them to seconds makes the throw velocity
    // pixels per second.
    drag_.press(pointer, QPointF(pos()), double(event->timestamp()) / 1000.0);
}

void MiniPreviewPanelWindow::mouseMoveEvent(QMouseEvent* event) {
    const QPointF pointer = event->globalPosition();
    if (resize_) {
        const QRectF visible = visibleFrame().value_or(MiniPreviewWindow::fallbackVisibleFrame());
        // The delta is always measured from the press against the starting frame, so errors do not
        // add up over the move events.
        setGeometry(pixelRect(miniResizedFrame(resize_->start, resize_->edges, pointer - resize_->pointer, aspect_,
                                               owner_.minimumSize(), visible)));
        return;
    }
    if (const auto origin = drag_.drag(pointer, double(event->timestamp()) / 1000.0)) {
        QWidget::move(int(std::lround(origin->x())), int(std::lround(origin->y())));
        return;
    }
    // With no button held, only the cursor shape changes, which hints at the resize band.
    if (event->buttons() == Qt::NoButton) {
        const Qt::Edges edges = miniResizeEdgesAt(event->position(), size());
        if (edges)
            setCursor(resizeCursor(edges));
        else
            unsetCursor();
    }
}

void MiniPreviewPanelWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (resize_) {
        resize_.reset();
        // The owner hears about the end of a resize only after the gesture state is cleared.
        owner_.resizeEnded();
        return;
    }
    if (const auto release = drag_.release()) {
        // A press that never moved counts as a click; otherwise the owner settles the window with
        // the last throw velocity.
        if (release->moved)
            owner_.settle(release->velocity);
        else
            owner_.clicked();
    }
}

}  // namespace qev
