#pragma once

#include "SampleDisplayLayer.h"

#include <QRectF>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTimer;

namespace qev {

// The floating window of the mini preview as the application draws it. The studio side keeps
// the state and decides what is shown; the application supplies the window (a frameless,
// always-on-top tool window kept out of screen capture). Every method runs on the main thread.
class MiniPreviewPanel {
public:
    virtual ~MiniPreviewPanel() = default;

    virtual void show() = 0;
    virtual void orderOut() = 0;
    // Gives the window this width / height, keeping its width and its top-left corner.
    virtual void setAspect(double aspect) = 0;
    // Puts the window back into its screen corner.
    virtual void moveToCorner() = 0;
    // The badge over the picture: none hides it; `hoverControls` adds the hover buttons.
    virtual void setBadge(const std::optional<std::string>& text, bool hoverControls) = 0;
    // Whether the mouse pointer is over the window now.
    virtual bool containsMouse() const = 0;
};

// The floating programme preview: created and owned by the studio, its window made by the
// application's panel factory the first time it is shown.
class MiniPreviewWindow {
public:
    using PanelFactory = std::function<std::unique_ptr<MiniPreviewPanel>(MiniPreviewWindow&)>;

    static constexpr double kPanelWidth = 360;
    static constexpr double kHoverInterval = 0.1;

    // Creates the preview's own display layer (aspect fit), aspect 16:9, no panel. No window.
    MiniPreviewWindow();
    ~MiniPreviewWindow();
    MiniPreviewWindow(const MiniPreviewWindow&) = delete;
    MiniPreviewWindow& operator=(const MiniPreviewWindow&) = delete;

    // Called when the user closes the panel with its own control (main thread).
    std::function<void()> onClose;
    // The badge state (main thread).
    bool recording = false;
    bool paused = false;
    bool tucked = false;

    // Main thread: how the application makes the window; without a factory no panel is made.
    void setPanelFactory(PanelFactory factory) { factory_ = std::move(factory); }
    MiniPreviewPanel* panel() const { return panel_.get(); }
    SampleDisplayLayer& layer() { return layer_; }
    double aspect() const { return aspect_; }
    bool hovering() const { return hovering_; }
    bool isVisible() const { return visible_.load(); }

    // Compositor's queue: shows the programme frame while the panel is up, else drops it.
    void enqueue(const VideoSampleRef& sample);
    // Main thread: the programme's width / height; changes of 0.01 or less are ignored.
    void setAspect(double aspect);
    // Main thread: rebuilds the badge ("ЗАПИСЬ" / "ПАУЗА") and, while hovering and not tucked,
    // the hover controls; none keeps the last hover state.
    void refreshOverlay(std::optional<bool> hovering = std::nullopt);
    // Main thread: builds the panel through the factory.
    void makePanel();
    // Main thread: makes the panel when needed and brings it to the front without activating
    // the application.
    void orderFront();
    // Main thread: replaces any hover timer by a 0.1 s one tracking the pointer over the panel.
    void startHoverPolling();
    // Main thread: orders the panel out and stops the hover timer; the panel stays for later.
    void hide();
    // Main thread, from the panel's close control: hides and tells the owner.
    void closeByUser();

private:
    SampleDisplayLayer layer_;
    PanelFactory factory_;
    std::unique_ptr<MiniPreviewPanel> panel_;
    std::unique_ptr<QTimer> hoverTimer_;
    double aspect_ = 16.0 / 9.0;
    bool hovering_ = false;
    // Kept by the main thread as it shows and hides the panel, read by the compositor's queue.
    std::atomic<bool> visible_{false};
};

}  // namespace qev
