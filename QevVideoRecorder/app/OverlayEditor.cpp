/*
 * Maps the compositor's normalised overlay and tile rectangles to the widget's pixels and turns
 * left-button drags into studio calls. A press is hit-tested into a Grab (box, corner dot or
 * tile). Once the pointer passes a threshold, each move builds a live rectangle in liveRect_ from
 * the rectangle captured in dragStart_ at the drag's first change, and calls Actions::move, with
 * Actions::resize first for corners. A tile drag follows a drop target and calls swapTiles on
 * release. The input mask is rebuilt on every layout, size or grab change, so while idle only
 * handle areas take the pointer.
 */
#include "OverlayEditor.h"

#include "ui/kit/Theme.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <array>
#include <cmath>

namespace qev {

namespace {

// Drawing order of the overlay handles; hit testing walks it backwards, so a later kind wins where
// handles overlap.
constexpr std::array<OverlayKind, 4> kOrder{OverlayKind::screen, OverlayKind::avatar, OverlayKind::logo,
                                            OverlayKind::plate};
// Hit testing walks this backwards, so where two dots overlap the bottom-right one is caught
// first.
constexpr std::array<OverlayEditor::Corner, 4> kCorners{OverlayEditor::Corner::topLeft, OverlayEditor::Corner::topRight,
                                                        OverlayEditor::Corner::bottomLeft,
                                                        OverlayEditor::Corner::bottomRight};
constexpr qreal kDotSide = 9;
// Diameter of the circle that catches a press on a dot, twice the drawn dot's side; hitTest uses
// half of it, 9 px, as the radius.
constexpr qreal kDotHit = 18;
constexpr qreal kLabelHeight = 16;
// The label rises 20 px above the box top and is 16 px high, leaving a 4 px gap over the box's
// edge.
constexpr qreal kLabelLift = 20;
constexpr qreal kTileRadius = 10;

QString overlayLabel(OverlayKind kind) {
    switch (kind) {
    case OverlayKind::screen: return QStringLiteral("Экран");
    case OverlayKind::avatar: return QStringLiteral("Аватар");
    case OverlayKind::logo: return QStringLiteral("Логотип");
    case OverlayKind::plate: return QStringLiteral("Плашка");
    }
    // Reached only for a value outside the enum.
    return {};
}

bool isLeft(OverlayEditor::Corner c) {
    return c == OverlayEditor::Corner::topLeft || c == OverlayEditor::Corner::bottomLeft;
}
bool isTop(OverlayEditor::Corner c) {
    return c == OverlayEditor::Corner::topLeft || c == OverlayEditor::Corner::topRight;
}

QFont labelFont() { return uiFont(10, QFont::DemiBold); }
QFont nameFont() { return uiFont(13, QFont::DemiBold); }

// A soft glow or shadow: the shape stroked a few times, wider and fainter each time.
void paintGlow(QPainter& painter, const QPainterPath& shape, const QColor& color, qreal radius) {
    painter.setBrush(Qt::NoBrush);
    const int steps = 6;
    // The widest stroke is drawn first. For radius 12 the pen widths run 24, 20, 16, 12, 8, 4, so
    // the faint strokes pile up and the glow is strongest next to the path.
    for (int i = steps; i >= 1; --i) {
        QColor c = color;
        // Each stroke gets an eighth of the colour's alpha (steps + 2 = 8).
        c.setAlphaF(float(color.alphaF() / (steps + 2)));
        painter.setPen(QPen(c, radius * 2 * i / steps, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(shape);
    }
}

}  // namespace

OverlayEditor::OverlayEditor(QWidget* parent) : QWidget(parent) {
    // Pointer only: the toolbar's bare-key shortcuts keep the keyboard.
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_TranslucentBackground);
    // The parent's Enter and Leave events drive the hover state (see eventFilter).
    if (parent) parent->installEventFilter(this);
    // With nothing laid out yet the region is empty, so the widget starts transparent to the
    // mouse.
    updateMask();
}

void OverlayEditor::setActions(Actions actions) { actions_ = std::move(actions); }

void OverlayEditor::setOverlayLayout(std::map<OverlayKind, QRectF> layout) {
    // Live rectangles of an edit in progress still override the new layout in shownRect.
    overlays_ = std::move(layout);
    updateMask();
    update();
}

void OverlayEditor::setTileLayout(std::map<QUuid, QRectF> layout) {
    tiles_ = std::move(layout);
    updateMask();
    update();
}

void OverlayEditor::setParticipantsShown(bool shown) {
    participants_ = shown;
    updateMask();
    update();
}

void OverlayEditor::setTileNames(std::map<QUuid, QString> names, QUuid localTileID) {
    names_ = std::move(names);
    localTileID_ = localTileID;
    // Names only change painting, so the mask stays as it is.
    update();
}

std::optional<QRectF> OverlayEditor::shownRect(OverlayKind kind) const {
    // A kind the compositor did not report has no rectangle, even if a live one is still waiting
    // for its timer.
    if (!overlays_.count(kind)) return std::nullopt;
    auto live = liveRect_.find(kind);
    return live != liveRect_.end() ? live->second : overlays_.at(kind);
}

// A swap needs two tiles, so a single tile gets no handle.
bool OverlayEditor::tileHandlesShown() const { return participants_ && tiles_.size() >= 2; }

QString OverlayEditor::tileName(const QUuid& id) const {
    if (id == localTileID_) return QStringLiteral("Я");
    auto it = names_.find(id);
    return it != names_.end() ? it->second : QStringLiteral("Гость");
}

QRectF OverlayEditor::viewRect(const QRectF& r) const {
    const qreal W = width(), H = height();
    // Normalised to pixels: (0.5, 0.25, 0.2, 0.1) on an 800×400 editor gives (400, 100, 160, 40).
    return QRectF(r.x() * W, r.y() * H, r.width() * W, r.height() * H);
}

QPointF OverlayEditor::cornerPoint(OverlayKind kind, Corner corner) const {
    // An unreported overlay gives a null box, so its corners fall at (0, 0).
    const QRectF box = viewRect(shownRect(kind).value_or(QRectF()));
    return {isLeft(corner) ? box.left() : box.right(), isTop(corner) ? box.top() : box.bottom()};
}

QRectF OverlayEditor::labelRect(OverlayKind kind, const QRectF& box) const {
    // Text advance plus 12 px of padding.
    const qreal width = QFontMetricsF(labelFont()).horizontalAdvance(overlayLabel(kind)) + 12;
    return QRectF(box.left(), box.top() - kLabelLift, width, kLabelHeight);
}

// ---------------------------------------------------------------- pointer

void OverlayEditor::setHovering(bool hovering) {
    // Skips the repaint when nothing changes.
    if (hovering == hovering_) return;
    hovering_ = hovering;
    update();
}

bool OverlayEditor::eventFilter(QObject* watched, QEvent* event) {
    // The editor lets clicks outside its handles through, so the pointer over the picture is
    // told by the card under it, which sees every entry and exit.
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Enter) setHovering(true);
        // During a grab the pointer may leave the card; mouseReleaseEvent settles the hover state
        // then.
        if (event->type() == QEvent::Leave && !grab_) setHovering(false);
    }
    // The parent's events are only observed, never consumed.
    return QWidget::eventFilter(watched, event);
}

void OverlayEditor::resizeEvent(QResizeEvent*) { updateMask(); }

bool OverlayEditor::event(QEvent* event) {
    // Moves the event filter along with the widget: it leaves the old parent before the change and
    // is added to the new one after it.
    if (event->type() == QEvent::ParentAboutToChange && parentWidget()) parentWidget()->removeEventFilter(this);
    if (event->type() == QEvent::ParentChange && parentWidget()) parentWidget()->installEventFilter(this);
    return QWidget::event(event);
}

void OverlayEditor::updateMask() {
    // While a drag runs the editor holds the pointer anyway; otherwise it takes only the
    // places where a handle is.
    if (grab_) {
        // With no mask the whole widget takes the moves, even far outside the handles.
        clearMask();
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
        return;
    }
    QRegion region;
    for (OverlayKind kind : kOrder) {
        const std::optional<QRectF> r = shownRect(kind);
        if (!r) continue;
        const QRectF box = viewRect(*r);
        // The box grown by a dot's hit radius on each side covers the box and all four hit
        // circles.
        region += box.adjusted(-kDotHit / 2, -kDotHit / 2, kDotHit / 2, kDotHit / 2).toAlignedRect();
        region += labelRect(kind, box).toAlignedRect();
    }
    if (tileHandlesShown())
        for (const auto& [id, r] : tiles_) region += viewRect(r).toAlignedRect();
    // Handles that reach past the edges are cut to the widget.
    region &= rect();
    // With no handles the widget lets every click through and drops the mask.
    setAttribute(Qt::WA_TransparentForMouseEvents, region.isEmpty());
    if (region.isEmpty())
        clearMask();
    else
        setMask(region);
}

std::optional<OverlayEditor::Grab> OverlayEditor::hitTest(const QPointF& at) const {
    // Top first: tile handles lie above every overlay handle; among overlays the later kinds
    // lie above the earlier ones, and each one's dots above its box.
    if (tileHandlesShown()) {
        std::optional<QUuid> found;
        for (const auto& [id, r] : tiles_)
            if (viewRect(r).contains(at)) found = id;  // the last drawn is on top
        // The kind and corner are fillers for a tile grab.
        if (found) return Grab{Grab::Part::tile, OverlayKind::screen, Corner::topLeft, *found, at};
    }
    for (auto it = kOrder.rbegin(); it != kOrder.rend(); ++it) {
        const std::optional<QRectF> r = shownRect(*it);
        if (!r) continue;
        const QRectF box = viewRect(*r);
        // A press always comes with the pointer over the picture, so every dot shows and takes it.
        for (auto c = kCorners.rbegin(); c != kCorners.rend(); ++c) {
            const QPointF d = at - cornerPoint(*it, *c);
            // Caught when the press lies within 9 px of the dot's centre.
            if (std::hypot(d.x(), d.y()) <= kDotHit / 2) return Grab{Grab::Part::corner, *it, *c, {}, at};
        }
        // The label above the box moves the overlay just like the box itself.
        if (box.contains(at) || labelRect(*it, box).contains(at))
            return Grab{Grab::Part::box, *it, Corner::topLeft, {}, at};
    }
    return std::nullopt;
}

void OverlayEditor::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        // Other buttons go on to whatever lies below.
        event->ignore();
        return;
    }
    // The press itself proves the pointer is over the picture.
    setHovering(true);
    grab_ = hitTest(event->position());
    if (!grab_) {
        // A press inside the mask can still miss, for example in the square corners of the grown
        // box outside a dot's circle; it then passes on.
        event->ignore();
        return;
    }
    // With the grab set, the mask is cleared so the drag keeps the pointer.
    updateMask();
}

void OverlayEditor::mouseMoveEvent(QMouseEvent* event) {
    if (!grab_) return;
    // Measured from the press point, not from the previous move.
    const QPointF translation = event->position() - grab_->start;
    const double threshold = grab_->part == Grab::Part::tile ? kTileThreshold : kMoveThreshold;
    // The threshold applies only until the drag starts; after that every move applies, even back
    // at the start.
    if (!grab_->dragging && std::hypot(translation.x(), translation.y()) < threshold) return;
    grab_->dragging = true;
    switch (grab_->part) {
    case Grab::Part::box: moveChanged(grab_->kind, translation); break;
    case Grab::Part::corner: resizeChanged(grab_->kind, grab_->corner, translation); break;
    case Grab::Part::tile: tileChanged(grab_->tile, translation, event->position()); break;
    }
}

void OverlayEditor::mouseReleaseEvent(QMouseEvent* event) {
    if (!grab_ || event->button() != Qt::LeftButton) return;
    // The grab is copied and cleared before the callbacks, so the updateMask below sees no grab
    // and puts the handle mask back.
    const Grab grab = *grab_;
    grab_.reset();
    // A press released without dragging changes nothing.
    if (grab.dragging) {
        if (grab.part == Grab::Part::tile)
            tileEnded(grab.tile, event->position());
        else
            finish(grab.kind);
    }
    // The Leave event was held back during the grab, so the hover state is settled here from the
    // release point.
    if (!rect().contains(event->position().toPoint())) setHovering(false);
    updateMask();
    update();
}

// ---------------------------------------------------------------- edits

// Where the overlay stood when the drag began: taken at its first change and kept until it ends.
std::optional<QRectF> OverlayEditor::dragStartRect(OverlayKind kind) {
    // Captured once per drag and erased in finish, so every step of the drag is measured from the
    // same rectangle.
    if (!dragStart_.count(kind)) {
        const std::optional<QRectF> current = shownRect(kind);
        if (!current) return std::nullopt;
        dragStart_[kind] = *current;
    }
    return dragStart_[kind];
}

void OverlayEditor::moveChanged(OverlayKind kind, QPointF t) {
    const std::optional<QRectF> start = dragStartRect(kind);
    if (!start) return;
    active_ = kind;
    const QRectF s = *start;
    // At least 1 px, so a zero-size widget never divides by zero.
    const qreal W = std::max(1, width()), H = std::max(1, height());
    double x = s.left() + t.x() / W;
    if (x <= 0) x = 0;
    // The box stays inside the programme: with left 0.6 and width 0.3 the furthest x is 0.7. A box
    // wider than the whole programme stays at 0.
    x = std::min(x, std::max(0.0, 1 - s.width()));
    double y = s.top() + t.y() / H;
    if (y <= 0) y = 0;
    y = std::min(y, std::max(0.0, 1 - s.height()));
    liveRect_[kind] = QRectF(x, y, s.width(), s.height());
    update();
    // A plain move sends no size.
    if (actions_.move) actions_.move(kind, NormPoint{x, y}, std::nullopt);
}

void OverlayEditor::resizeChanged(OverlayKind kind, Corner corner, QPointF t) {
    const std::optional<QRectF> start = dragStartRect(kind);
    if (!start) return;
    active_ = kind;
    const QRectF s = *start;
    // A zero or NaN width has no aspect to keep, so nothing happens.
    if (!(s.width() > 0)) return;
    const qreal W = std::max(1, width());
    // Only the horizontal movement counts; the aspect at the start of the drag is kept.
    const double requested = isLeft(corner) ? s.width() - t.x() / W : s.width() + t.x() / W;
    // The request never drops below 0.01, and the width the studio returns, possibly clamped, is
    // the one used.
    const double a = actions_.resize ? actions_.resize(kind, std::max(requested, 0.01)) : std::max(requested, 0.01);
    // The height keeps the start aspect: a 0.2×0.1 box resized to 0.3 becomes 0.15 high.
    const double h = a * s.height() / s.width();
    // The opposite corner stays where it was.
    const double x = isLeft(corner) ? s.right() - a : s.left();
    const double y = isTop(corner) ? s.bottom() - h : s.top();
    liveRect_[kind] = QRectF(x, y, a, h);
    update();
    // A resize sends the new origin and size together.
    if (actions_.move) actions_.move(kind, NormPoint{x, y}, QSizeF(a, h));
}

void OverlayEditor::finish(OverlayKind kind) {
    // The next drag of this overlay captures a fresh start rectangle.
    dragStart_.erase(kind);
    active_.reset();
    update();
    // The edited rectangle stays a moment, until the compositor has drawn the change.
    QTimer::singleShot(kReleaseDelayMs, this, [this, kind] {
        // An edit of the same overlay that began meanwhile keeps its rectangle.
        if (active_ == kind) return;
        // From now on the rectangle the compositor reported is shown again.
        liveRect_.erase(kind);
        updateMask();
        update();
    });
}

std::optional<QUuid> OverlayEditor::tileAt(const QUuid& except, QPointF location) const {
    // Pointer to normalised coordinates; a point outside every tile finds none.
    const QPointF p(location.x() / std::max(1, width()), location.y() / std::max(1, height()));
    // The first tile in id order that holds the point, never the dragged tile itself.
    for (const auto& [id, r] : tiles_)
        if (id != except && r.contains(p)) return id;
    return std::nullopt;
}

void OverlayEditor::tileChanged(const QUuid& id, QPointF translation, QPointF location) {
    draggingTile_ = id;
    // The ghost is painted at the tile's box shifted by this offset.
    tileDragOffset_ = translation;
    setDropTarget(tileAt(id, location));
    update();
}

void OverlayEditor::tileEnded(const QUuid& id, QPointF location) {
    // A swap happens only on a drop over another tile, and only if a swapTiles action is set.
    if (std::optional<QUuid> target = tileAt(id, location))
        if (actions_.swapTiles) actions_.swapTiles(id, *target);
    draggingTile_.reset();
    tileDragOffset_ = QPointF();
    setDropTarget(std::nullopt);
    update();
}

void OverlayEditor::setDropTarget(std::optional<QUuid> target) {
    // The same target keeps its running animation untouched.
    if (target == dropTarget_) return;
    dropTarget_ = target;
    // The outline of the new target eases in and the old one's out, over 0.15 s.
    if (!targetAnimation_) {
        targetAnimation_ = new QVariantAnimation(this);
        targetAnimation_->setStartValue(0.0);
        targetAnimation_->setEndValue(1.0);
        targetAnimation_->setEasingCurve(QEasingCurve::OutCubic);
        connect(targetAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            const qreal step = v.toReal();
            for (auto it = targetLook_.begin(); it != targetLook_.end();) {
                const qreal goal = dropTarget_ == it->first ? 1.0 : 0.0;
                // Each tile eases from the level it had when the target last changed, toward 1 for
                // the current target and 0 for the others. An old target at 0.6 fades 0.6→0 while
                // the new one rises 0→1.
                const qreal from = targetFrom_.count(it->first) ? targetFrom_[it->first] : 0.0;
                it->second = from + (goal - from) * step;
                // Tiles that have fully faded out are dropped, so the map holds only visible
                // outlines.
                it = (step >= 1 && goal == 0) ? targetLook_.erase(it) : std::next(it);
            }
            update();
        });
    }
    // emplace keeps an existing level, so a target that returns mid-fade goes on from where it
    // was.
    if (dropTarget_) targetLook_.emplace(*dropTarget_, 0.0);
    targetFrom_ = targetLook_;
    targetAnimation_->stop();
    targetAnimation_->setDuration(Animations::duration(150));
    // A zero duration skips the easing: the outlines jump to their end states.
    if (targetAnimation_->duration() == 0) {
        targetLook_.clear();
        if (dropTarget_) targetLook_[*dropTarget_] = 1.0;
        update();
        return;
    }
    targetAnimation_->start();
}

// ---------------------------------------------------------------- drawing

void OverlayEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (OverlayKind kind : kOrder) {
        const std::optional<QRectF> r = shownRect(kind);
        // While hovering every overlay shows its frame; otherwise only the one being edited.
        if (!r || !isHighlighted(kind)) continue;
        const QRectF box = viewRect(*r);
        painter.setPen(QPen(Theme::withOpacity(Theme::accent(), 0.95), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(box, 4));

        const QRectF label = labelRect(kind, box);
        painter.fillPath(capsulePath(label), Theme::accent());
        painter.setFont(labelFont());
        painter.setPen(Qt::black);
        painter.drawText(label, Qt::AlignCenter, overlayLabel(kind));

        for (Corner corner : kCorners) {
            const QPointF c = cornerPoint(kind, corner);
            const QRectF dot(c.x() - kDotSide / 2, c.y() - kDotSide / 2, kDotSide, kDotSide);
            painter.setPen(QPen(Theme::accent(), 1.5));
            painter.setBrush(Qt::white);
            painter.drawEllipse(dot);
        }
    }
    if (!tileHandlesShown()) return;
    for (const auto& [id, r] : tiles_) {
        auto look = targetLook_.find(id);
        // Only tiles with an outline above zero are outlined, never the tile being dragged.
        if (look == targetLook_.end() || look->second <= 0 || draggingTile_ == id) continue;
        const QRectF box = viewRect(r);
        const QPainterPath shape = continuousRoundedRect(box, kTileRadius);
        // The opacity scales the glow and the outline together by the tile's current level.
        painter.setOpacity(look->second);
        paintGlow(painter, shape, Theme::withOpacity(Theme::accent(), 0.8), 12);
        painter.setPen(QPen(Theme::accent(), 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape);
        painter.setOpacity(1);
    }
    // The ghost of the dragged tile, above every other tile.
    if (draggingTile_ && tiles_.count(*draggingTile_)) {
        const QRectF box = viewRect(tiles_.at(*draggingTile_)).translated(tileDragOffset_);
        const QPainterPath shape = continuousRoundedRect(box, kTileRadius);
        // The shadow shows around the translucent ghost, not through it.
        QPainterPath around;
        around.addRect(QRectF(rect()));
        painter.save();
        // The clip leaves out the ghost's own shape, so the shadow, pushed 8 px down, shows only
        // around it.
        painter.setClipPath(around.subtracted(shape));
        paintGlow(painter, shape.translated(0, 8), Theme::black(0.5), 16);
        painter.restore();
        painter.fillPath(shape, Theme::white(0.18));
        painter.setPen(QPen(Theme::white(0.5), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape);
        const QString name = tileName(*draggingTile_);
        const QFontMetricsF metrics(nameFont());
        const qreal w = metrics.horizontalAdvance(name) + 20;
        // A 24 px capsule with 10 px of padding on each side of the name, centred on the ghost.
        const QRectF capsule(box.center().x() - w / 2, box.center().y() - 12, w, 24);
        painter.fillPath(capsulePath(capsule), Theme::black(0.6));
        painter.setFont(nameFont());
        painter.setPen(Qt::white);
        painter.drawText(capsule, Qt::AlignCenter, name);
    }
}

}  // namespace qev
