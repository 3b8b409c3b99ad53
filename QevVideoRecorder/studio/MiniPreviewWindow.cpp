#include "MiniPreviewWindow.h"

#include <QTimer>

#include <cmath>

namespace qev {

MiniPreviewWindow::MiniPreviewWindow() {
    layer_.setVideoGravity(SampleDisplayLayer::Gravity::resizeAspect);
}

MiniPreviewWindow::~MiniPreviewWindow() = default;

void MiniPreviewWindow::enqueue(const VideoSampleRef& sample) {
    if (!visible_.load()) return;
    if (layer_.failed()) layer_.flush();
    layer_.enqueue(sample);
}

void MiniPreviewWindow::setAspect(double aspect) {
    if (!(aspect > 0) || std::abs(aspect - aspect_) <= 0.01) return;
    aspect_ = aspect;
    if (!panel_) return;
    panel_->setAspect(aspect);
    if (!tucked) panel_->moveToCorner();
}

void MiniPreviewWindow::refreshOverlay(std::optional<bool> hovering) {
    if (hovering) hovering_ = *hovering;
    if (!panel_) return;
    std::optional<std::string> badge;
    if (recording) badge = paused ? "ПАУЗА" : "ЗАПИСЬ";
    panel_->setBadge(badge, hovering_ && !tucked);
}

void MiniPreviewWindow::makePanel() {
    if (factory_) panel_ = factory_(*this);
}

void MiniPreviewWindow::orderFront() {
    if (!panel_) {
        makePanel();
        if (!panel_) return;
        panel_->setAspect(aspect_);
        refreshOverlay();
    }
    panel_->show();
    visible_.store(true);
}

void MiniPreviewWindow::startHoverPolling() {
    hoverTimer_ = std::make_unique<QTimer>();
    hoverTimer_->setInterval(int(kHoverInterval * 1000));
    QObject::connect(hoverTimer_.get(), &QTimer::timeout, [this] {
        if (!panel_) return;
        bool inside = panel_->containsMouse();
        if (inside != hovering_) refreshOverlay(inside);
    });
    hoverTimer_->start();
}

void MiniPreviewWindow::hide() {
    visible_.store(false);
    if (panel_) panel_->orderOut();
    hoverTimer_.reset();
}

void MiniPreviewWindow::closeByUser() {
    hide();
    if (onClose) onClose();
}

}  // namespace qev
