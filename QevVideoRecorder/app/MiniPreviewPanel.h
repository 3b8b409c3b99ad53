#pragma once

#include "platform/DisplayLayer.h"
#include "studio/MiniPreviewWindow.h"

#include <QColor>
#include <QEasingCurve>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>

class QAbstractButton;
class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace qev {

class ProgramPreview;

// The status badge of the mini preview: "ПРЕВЬЮ", "ЗАПИСЬ" or "ПАУЗА" with its dot colour.
struct MiniBadge {
    QString label;
    QColor dot;
};
MiniBadge miniBadge(const MiniOverlay& overlay);

// Follows a drag of the window by the pointer: where the window goes, and how fast the pointer
// moved, smoothed over the drag events, when the button is released. Positions are global
// (px), times in seconds.
class MiniDragTracker {
public:
    static constexpr double kMinimumStep = 1.0 / 240;

    struct Release {
        bool moved = false;  // a drag, not a click
        QPointF velocity;    // px/s; a pointer resting before release keeps the last speed
    };

    void press(QPointF pointer, QPointF windowOrigin, double time);
    // The window's new origin; none without a press in progress.
    std::optional<QPointF> drag(QPointF pointer, double time);
    // How the press ended; none without a press in progress.
    std::optional<Release> release();
    bool active() const { return dragOrigin_.has_value(); }

private:
    std::optional<QPointF> dragOrigin_;
    std::optional<QPointF> windowOrigin_;
    std::optional<QPointF> lastPoint_;
    double lastTime_ = 0;
    QPointF velocity_;
    bool moved_ = false;
};

// Which edges of a window of `size` a press at `pos` (window coordinates) grabs for resizing.
Qt::Edges miniResizeEdgesAt(QPointF pos, QSizeF size);
// The frame a resize gives when the pointer has moved by `delta` since the press on `edges`:
// the opposite edges stay put (for a side alone, also the end nearer the screen's edge), the
// shape stays `aspect`, the size stays at least `minimum` and at most what fits in a corner
// of the usable area `visible`.
QRectF miniResizedFrame(const QRectF& start, Qt::Edges edges, QPointF delta, double aspect, QSizeF minimum,
                        const QRectF& visible);

// The floating mini preview: a frameless tool window above the others on every desktop, kept
// out of the taskbar and pager, that shows without taking the focus. The programme picture
// fills it with rounded corners and a thin border; a badge gives the recording state; while
// the pointer is over it a move and a close button fade in at the top-right. The window is
// dragged or flicked anywhere on the picture and resized at its edges, keeping its shape.
class MiniPreviewPanelWindow final : public QWidget, public MiniPreviewPanel {
public:
    static constexpr qreal kCornerRadius = 12;
    static constexpr int kResizeEdge = 6;
    static constexpr int kHoverFadeMs = 150;

    // The glide of a move: quick start, long soft landing.
    static QEasingCurve moveCurve();

    explicit MiniPreviewPanelWindow(MiniPreviewWindow& owner);
    ~MiniPreviewPanelWindow() override;

    void show() override;
    void orderOut() override;
    bool isShown() const override { return isVisible(); }
    QRectF frame() const override;
    std::optional<QRectF> visibleFrame() const override;
    void setFrame(const QRectF& frame, bool animated) override;
    void setAspectConstraint(double aspect) override { aspect_ = aspect; }
    void setOverlay(const MiniOverlay& overlay) override;
    bool containsMouse(double margin) const override;

    ProgramPreview* picture() const { return picture_; }
    QAbstractButton* moveButton() const { return move_; }
    QAbstractButton* closeButton() const { return close_; }
    const MiniOverlay& overlay() const { return overlay_; }
    // Whether the hover buttons are up (or fading in) and take clicks.
    bool controlsShown() const;
    bool isMoving() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    class OverlayView;
    void setControlsShown(bool shown);
    void stopMoving();
    void screensChanged();

    MiniPreviewWindow& owner_;
    // The mini preview's own layer, which the studio feeds while the window is up.
    DisplayLayerRef layer_;
    ProgramPreview* picture_;
    OverlayView* overlayView_;
    QWidget* controls_;
    QGraphicsOpacityEffect* controlsOpacity_;
    QVariantAnimation* controlsFade_;
    QAbstractButton* move_;
    QAbstractButton* close_;
    QVariantAnimation* moveAnimation_;
    std::optional<QRect> moveTarget_;
    // Where the window was put when it was last shown, until the window manager has placed it.
    std::optional<QRect> placeOnMap_;
    MiniOverlay overlay_;
    double aspect_;
    MiniDragTracker drag_;
    struct Resize {
        Qt::Edges edges;
        QRectF start;
        QPointF pointer;
    };
    std::optional<Resize> resize_;
};

}  // namespace qev
