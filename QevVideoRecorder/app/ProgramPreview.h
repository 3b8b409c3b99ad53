#pragma once

#include "platform/DisplayLayer.h"

#include <QWidget>

#include <cstdint>

namespace qev {

// Shows the newest picture of a display layer, aspect-fit on black. The producer enqueues
// on the layer from its own thread; the view repaints at most once per main-loop turn,
// whatever the producer's rate. The view keeps the layer it was made with.
class ProgramPreview : public QWidget {
public:
    explicit ProgramPreview(DisplayLayerRef layer, QWidget* parent = nullptr);
    ~ProgramPreview() override;

    const DisplayLayerRef& layer() const { return layer_; }
    // Rounds the picture's corners (the view's own corners; outside them it draws nothing).
    void setCornerRadius(qreal radius);
    // Where the picture lands inside the view for a picture of `size`.
    static QRectF fitRect(const QSizeF& picture, const QRectF& bounds);
    uint64_t paintCount() const { return paints_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DisplayLayerRef layer_;
    int token_ = 0;
    qreal radius_ = 0;
    uint64_t paints_ = 0;
};

}  // namespace qev
