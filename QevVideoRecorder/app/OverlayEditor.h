#pragma once

#ifndef Q_MOC_RUN
#include "settings/NormPoint.h"
#include "settings/OverlayKind.h"
#endif

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>

class QVariantAnimation;

namespace qev {

// Edits the programme right on the stage: a box over each overlay the last frame drew
// (screen, avatar, logo, name plate) that moves it, corner dots that resize it with its
// aspect kept and the opposite corner fixed, and in the participant scenes a handle on each
// call tile that swaps two tiles when dropped on another one. It lies exactly over the
// displayed picture (the preview card, the "editor" space), keeps no settings, and writes
// every change through the studio's operations, given as Actions. Pointer only: it never
// takes the keyboard focus. Clicks outside its handles reach what lies under it. Main thread.
class OverlayEditor : public QWidget {
    Q_OBJECT
public:
    enum class Corner { topLeft, topRight, bottomLeft, bottomRight };
    static constexpr double kMoveThreshold = 1;  // px before a drag starts
    static constexpr double kTileThreshold = 3;
    static constexpr int kReleaseDelayMs = 150;  // the edited rectangle stays this long after release

    // The studio's geometry operations, in normalised programme coordinates.
    struct Actions {
        std::function<void(OverlayKind, NormPoint, std::optional<QSizeF>)> move;
        std::function<double(OverlayKind, double)> resize;  // returns the width applied
        std::function<void(const QUuid&, const QUuid&)> swapTiles;
    };

    explicit OverlayEditor(QWidget* parent = nullptr);

    void setActions(Actions actions);
    // What the compositor drew in the last frame.
    void setOverlayLayout(std::map<OverlayKind, QRectF> layout);
    void setTileLayout(std::map<QUuid, QRectF> layout);
    // Whether the scene shows call participants (only then tiles get handles).
    void setParticipantsShown(bool shown);
    // The participants' names; the local camera's tile is called "Я", a tile without a name
    // "Гость".
    void setTileNames(std::map<QUuid, QString> names, QUuid localTileID);

    // The rectangle shown for an overlay (the one being edited, else the reported one).
    std::optional<QRectF> shownRect(OverlayKind kind) const;
    bool isHovering() const { return hovering_; }
    std::optional<OverlayKind> activeOverlay() const { return active_; }
    bool isHighlighted(OverlayKind kind) const { return hovering_ || active_ == kind; }
    bool tileHandlesShown() const;
    std::optional<QUuid> draggingTile() const { return draggingTile_; }
    std::optional<QUuid> dropTarget() const { return dropTarget_; }
    // How strongly a tile shows the drop target's outline now, 0 to 1 (it eases in and out).
    qreal targetOutline(const QUuid& id) const {
        auto it = targetLook_.find(id);
        return it == targetLook_.end() ? 0.0 : it->second;
    }
    QString tileName(const QUuid& id) const;
    // Where, in the editor's coordinates, a corner dot of an overlay lies (its centre).
    QPointF cornerPoint(OverlayKind kind, Corner corner) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    // What a press caught, and the drag it may become.
    struct Grab {
        enum class Part { box, corner, tile } part;
        OverlayKind kind = OverlayKind::screen;
        Corner corner = Corner::topLeft;
        QUuid tile;
        QPointF start;
        bool dragging = false;
    };
    std::optional<Grab> hitTest(const QPointF& at) const;
    QRectF viewRect(const QRectF& normalised) const;
    QRectF labelRect(OverlayKind kind, const QRectF& box) const;
    std::optional<QRectF> dragStartRect(OverlayKind kind);
    void moveChanged(OverlayKind kind, QPointF translation);
    void resizeChanged(OverlayKind kind, Corner corner, QPointF translation);
    void finish(OverlayKind kind);
    void tileChanged(const QUuid& id, QPointF translation, QPointF location);
    void tileEnded(const QUuid& id, QPointF location);
    std::optional<QUuid> tileAt(const QUuid& except, QPointF location) const;
    void setHovering(bool hovering);
    void updateMask();
    void setDropTarget(std::optional<QUuid> target);

    Actions actions_;
    std::map<OverlayKind, QRectF> overlays_;
    std::map<QUuid, QRectF> tiles_;
    std::map<QUuid, QString> names_;
    QUuid localTileID_;
    bool participants_ = false;

    bool hovering_ = false;
    std::map<OverlayKind, QRectF> dragStart_;
    std::optional<OverlayKind> active_;
    std::optional<QUuid> draggingTile_;
    QPointF tileDragOffset_;
    std::optional<QUuid> dropTarget_;
    // The drop target's outline eases in and out: how strongly each tile shows it now.
    std::map<QUuid, qreal> targetLook_;
    std::map<QUuid, qreal> targetFrom_;
    QVariantAnimation* targetAnimation_ = nullptr;
    std::map<OverlayKind, QRectF> liveRect_;
    std::optional<Grab> grab_;
};

}  // namespace qev
