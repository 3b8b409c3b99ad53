#pragma once

#include "platform/DisplayLayer.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace qev {

// What the overlay over the mini preview's picture shows: the status badge and, while the
// pointer is over an untucked window, the move and close buttons.
struct MiniOverlay {
    bool recording = false;
    bool paused = false;
    bool hovering = false;
    bool operator==(const MiniOverlay&) const = default;
};

// The floating window of the mini preview as the application draws it. The studio side keeps
// the state and decides where the window goes; the application supplies the window. Every
// method runs on the main thread. Geometry is in device-independent pixels, global
// coordinates, y growing downward.
class MiniPreviewPanel {
public:
    virtual ~MiniPreviewPanel() = default;

    virtual void show() = 0;
    virtual void orderOut() = 0;
    virtual bool isShown() const = 0;
    // Where the window is, or where it is going while a move animates.
    virtual QRectF frame() const = 0;
    // The usable area of the window's screen, else of the primary screen; none without screens.
    virtual std::optional<QRectF> visibleFrame() const = 0;
    // Moves the window; `animated` glides there with the move animation (unless the UI's
    // animations are off).
    virtual void setFrame(const QRectF& frame, bool animated) = 0;
    // The width / height the user's resizing keeps.
    virtual void setAspectConstraint(double aspect) = 0;
    virtual void setOverlay(const MiniOverlay& overlay) = 0;
    // Whether the mouse pointer is over the window or within `margin` of it.
    virtual bool containsMouse(double margin) const = 0;
};

// The floating programme preview: created and owned by the studio, its window made by the
// application's panel factory the first time it is shown. It lives in a screen corner or
// tucked against the left or right edge of the screen.
class MiniPreviewWindow {
public:
    using PanelFactory = std::function<std::unique_ptr<MiniPreviewPanel>(MiniPreviewWindow&)>;

    static constexpr double kPanelWidth = 360;
    static constexpr double kMinimumWidth = 200;
    static constexpr double kScreenMargin = 24;
    static constexpr double kFlickProjection = 0.12;  // seconds of release speed added before a corner is chosen
    static constexpr double kTuckSpeed = 1800;        // px/s: a faster horizontal release always tucks
    static constexpr double kTuckedVisible = 28;
    static constexpr double kHoverMargin = 4;
    static constexpr double kHoverInterval = 0.1;
    static constexpr double kAspectThreshold = 0.01;
    static constexpr int kMoveDurationMs = 320;
    static QRectF fallbackVisibleFrame() { return QRectF(0, 0, 1440, 900); }

    // --- Where the window goes (pure; `visible` is the screen's usable area) ---
    // The bottom-right corner, 24 px inside, `kPanelWidth` wide and of the programme's shape.
    static QRectF initialFrame(const QRectF& visible, double aspect);
    // The corner nearest to where the window would coast in 0.12 s at `velocity` (px/s);
    // ties go to the earlier of bottom-left, bottom-right, top-left, top-right.
    static QRectF snapFrame(const QRectF& frame, const QRectF& visible, QPointF velocity);
    // At the end of a drag: the side to tuck against (true = right), or none to snap.
    static std::optional<bool> tuckSide(const QRectF& frame, const QRectF& visible, QPointF velocity);
    // Parked against one edge with 28 px showing, its height kept on screen.
    static QRectF tuckFrame(const QRectF& frame, const QRectF& visible, bool toRight);
    // The next corner clockwise (top-right, bottom-right, bottom-left, top-left), chosen by
    // the quadrant the window's centre is in.
    static QRectF nextCornerFrame(const QRectF& frame, const QRectF& visible);

    // Creates the preview's own display layer (aspect fit), aspect 16:9, no panel. No window.
    MiniPreviewWindow();
    ~MiniPreviewWindow();
    MiniPreviewWindow(const MiniPreviewWindow&) = delete;
    MiniPreviewWindow& operator=(const MiniPreviewWindow&) = delete;

    // Called when the user closes the panel with its own control (main thread).
    std::function<void()> onClose;
    // The badge state (main thread); the studio writes them, then calls refreshOverlay().
    bool recording = false;
    bool paused = false;

    // Main thread: how the application makes the window; without a factory no panel is made.
    void setPanelFactory(PanelFactory factory) { factory_ = std::move(factory); }
    MiniPreviewPanel* panel() const { return panel_.get(); }
    const DisplayLayerRef& layer() const { return layer_; }
    double aspect() const { return aspect_; }
    bool tucked() const { return tucked_; }
    bool hovering() const { return hovering_; }
    bool isVisible() const { return visible_.load(); }
    // The minimum size of user resizing, fixed by the aspect the panel was made with.
    QSizeF minimumSize() const { return minimumSize_; }

    // Compositor's queue: shows the programme frame while the panel is up, else drops it.
    void enqueue(const VideoSampleRef& sample);
    // Main thread: the programme's width / height; changes of 0.01 or less are ignored. The
    // window keeps its width and top-left corner, then returns to its corner unless tucked.
    void setAspect(double aspect);
    // Main thread: rebuilds the overlay from the badge state and the given hover state (none:
    // the stored one). The stored hover state itself only changes by the hover poll.
    void refreshOverlay(std::optional<bool> hovering = std::nullopt);
    // Main thread: builds the panel through the factory and places it in the bottom-right
    // corner. It does not show it.
    void makePanel();
    // Main thread: makes the panel when needed and brings it to the front without activating
    // the application.
    void orderFront();
    // Main thread: replaces any hover timer by a 0.1 s one tracking the pointer over the panel.
    void startHoverPolling();
    // Main thread: orders the panel out and stops the hover timer; the panel stays for later.
    void hide();

    // --- What the panel reports of the user (main thread) ---
    // The close button: hides and tells the owner.
    void closeByUser();
    // A drag released with `velocity` (px/s): tucks or snaps to a corner.
    void settle(QPointF velocity);
    // A click without a drag: a tucked window comes back to the nearest corner.
    void clicked();
    // The move button.
    void moveToNextCorner();
    // The end of a resize by the user.
    void resizeEnded();
    // The window's screen changed its usable area or went away.
    void screenChanged();

private:
    std::optional<QRectF> screenFrame() const;
    void snap(bool animated, QPointF velocity);
    void tuck(bool toRight, bool animated);
    void move(const QRectF& frame, bool animated);
    void pollHover();

    DisplayLayerRef layer_ = DisplayLayer::create();
    PanelFactory factory_;
    std::unique_ptr<MiniPreviewPanel> panel_;
    std::unique_ptr<QTimer> hoverTimer_;
    double aspect_ = 16.0 / 9.0;
    QSizeF minimumSize_;
    bool tucked_ = false;
    bool tuckedRight_ = true;
    bool hovering_ = false;
    // Kept by the main thread as it shows and hides the panel, read by the compositor's queue.
    std::atomic<bool> visible_{false};
};

}  // namespace qev
