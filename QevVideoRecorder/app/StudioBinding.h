#pragma once

#include "ContentView.h"
#include "WidgetKit.h"

#include "platform/DisplayLayer.h"
#include "studio/Studio.h"

#include <QObject>
#include <QPoint>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

namespace qev {

class ProgramPreview;

// Hands every picture the studio's display layer receives to a widget-side layer. Runs on the
// producer's queue and only swaps the newest picture in, so the compositor never waits for
// the UI. Replaces any earlier forwarding of `source`.
void forwardFrames(SampleDisplayLayer& source, const DisplayLayerRef& target);

// The level meter shows the studio's microphone level from now on; the connection ends with
// the meter.
void followMicrophoneLevel(LiveState& live, LevelMeter& meter);

// Ties the main window's views to the studio: the views take the studio's published values,
// and what the user asks of them goes to the studio. The views stay free of the studio; this
// is the only place that knows both. Main thread; lives no longer than either side.
class StudioBinding {
public:
    StudioBinding(Studio& studio, ContentView& content);
    ~StudioBinding();
    StudioBinding(const StudioBinding&) = delete;
    StudioBinding& operator=(const StudioBinding&) = delete;

private:
    void showRecordingState();
    void showScreenHint();
    void showErrorMessage();

    Studio& studio_;
    ContentView& content_;
    // Owns every connection made here, so they end with the binding.
    QObject context_;
};

// The floating mini preview: a frameless tool window above the others, 360 px wide at first,
// in the screen's bottom-right corner, its height following the programme's aspect. It can be
// dragged; while the pointer is over it a close button switches the feature off.
class MiniPreviewPanelWindow final : public QWidget, public MiniPreviewPanel {
public:
    static constexpr int kScreenMargin = 24;
    static constexpr int kHoverMargin = 4;
    static constexpr qreal kCornerRadius = 12;

    explicit MiniPreviewPanelWindow(MiniPreviewWindow& owner);
    ~MiniPreviewPanelWindow() override;

    void show() override;
    void orderOut() override;
    void setAspect(double aspect) override;
    void moveToCorner() override;
    void setBadge(const std::optional<std::string>& text, bool hoverControls) override;
    bool containsMouse() const override;

    ProgramPreview* picture() const { return picture_; }
    QWidget* closeButton() const { return close_; }
    // The status text as drawn ("ПРЕВЬЮ" while nothing records).
    QString badgeText() const { return badge_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    MiniPreviewWindow& owner_;
    DisplayLayerRef layer_;
    ProgramPreview* picture_;
    QWidget* close_;
    QString badge_;
    std::optional<QPoint> dragOffset_;
};

}  // namespace qev
