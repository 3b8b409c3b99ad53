#include "ProgramPreview.h"

#include "ui/kit/Theme.h"

#include "platform/SystemLog.h"

#include <QImage>
#include <QPainter>

namespace qev {

namespace {

// A view of the picture's own memory, no copy; valid while `sample` is held.
QImage wrap(const VideoSample& sample) {
    const PixelBufferRef& pixels = sample.pixelBuffer();
    if (!pixels) return {};
    switch (pixels->format()) {
    case PixelFormat::BGRA:
        // B,G,R,A bytes are a little-endian 0xAARRGGBB word: Qt's premultiplied ARGB32.
        return QImage(pixels->data(), pixels->width(), pixels->height(), pixels->bytesPerRow(),
                      QImage::Format_ARGB32_Premultiplied);
    case PixelFormat::Gray8:
        return QImage(pixels->data(), pixels->width(), pixels->height(), pixels->bytesPerRow(),
                      QImage::Format_Grayscale8);
    case PixelFormat::NV12: break;
    }
    return {};
}

}  // namespace

ProgramPreview::ProgramPreview(DisplayLayerRef layer, QWidget* parent) : QWidget(parent), layer_(std::move(layer)) {
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    if (layer_) token_ = layer_->addListener([this] { update(); });
}

ProgramPreview::~ProgramPreview() {
    if (layer_) layer_->removeListener(token_);
}

void ProgramPreview::setCornerRadius(qreal radius) {
    radius_ = std::max(0.0, radius);
    // Outside rounded corners the parent shows through, so the view is no longer opaque.
    setAttribute(Qt::WA_OpaquePaintEvent, radius_ == 0);
    setAttribute(Qt::WA_NoSystemBackground, radius_ == 0);
    update();
}

QRectF ProgramPreview::fitRect(const QSizeF& picture, const QRectF& bounds) {
    if (picture.isEmpty() || bounds.isEmpty()) return {};
    const QSizeF fitted = picture.scaled(bounds.size(), Qt::KeepAspectRatio);
    return QRectF(bounds.center().x() - fitted.width() / 2, bounds.center().y() - fitted.height() / 2, fitted.width(),
                  fitted.height());
}

void ProgramPreview::paintEvent(QPaintEvent*) {
    ++paints_;
    QPainter painter(this);
    const QRectF bounds = rect();
    if (radius_ > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(continuousRoundedRect(bounds, radius_));
    }
    painter.fillRect(bounds, Qt::black);
    // Our own reference: the producer may replace the slot while we draw.
    const VideoSampleRef sample = layer_ ? layer_->latest() : nullptr;
    if (!sample) return;
    const QImage image = wrap(*sample);
    if (image.isNull()) {
        static bool told = false;
        if (!told) {
            told = true;
            SystemLog::write("ProgramPreview: picture format not shown: " +
                             std::string(toString(sample->pixelBuffer()->format())));
        }
        return;
    }
    const QRectF target = fitRect(image.size(), bounds);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
}

}  // namespace qev
