/*
 * Caches and draws the pictures of OverlayCache. The single cached plate is keyed by its settings
 * serialised to JSON plus the whole part of the output width, so any change to either draws the
 * plate again. Image files are decoded once per path with Qt's reader, converted to premultiplied
 * sRGB and copied row by row into a BGRA PixelBuffer. A plate is drawn in two steps:
 * layoutLowerThird works out every size from the output width relative to 1920 pixels and from the
 * font metrics, then renderLowerThird paints into a new buffer through a QPainter.
 */
#include "OverlayCache.h"
#include "ImageView.h"

#include <QColorSpace>
#include <QFontMetricsF>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qev {

PixelBufferRef OverlayCache::lowerThird(const LowerThird& plate, double outputWidth) {
    // A width that is not a finite number has no whole part to key by and no plate.
    if (!std::isfinite(outputWidth)) return nullptr;
    Json json;
    to_json(json, plate);
    // Only the whole part of the width is keyed, so 1280.2 and 1280.9 share a picture, drawn for
    // whichever came first.
    std::string key = json.dump() + "|" + std::to_string(static_cast<long long>(std::trunc(outputWidth)));
    // A null plate is not reused: the same key draws it again on each call.
    if (key == lowerThirdKey_ && lowerThirdImage_) return lowerThirdImage_;
    lowerThirdKey_ = key;
    lowerThirdImage_ = renderLowerThird(plate, outputWidth);
    return lowerThirdImage_;
}

PixelBufferRef OverlayCache::image(const std::string& path) {
    if (auto it = imageCache_.find(path); it != imageCache_.end()) return it->second;
    PixelBufferRef picture = loadImage(path);
    // Failures are not stored, so an unreadable file is tried again on the next request.
    if (picture) imageCache_[path] = picture;
    return picture;
}

PixelBufferRef OverlayCache::loadImage(const std::string& path) {
    QImageReader reader(QString::fromStdString(path));
    reader.setAutoTransform(true);
    QImage img = reader.read();
    if (img.isNull()) return nullptr;
    // The colour space is converted only when the file declares a valid one other than sRGB;
    // pictures that declare none are taken as sRGB.
    if (img.colorSpace().isValid() && img.colorSpace() != QColorSpace(QColorSpace::SRgb))
        img.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (img.isNull()) return nullptr;
    auto buffer = PixelBuffer::create(PixelFormat::BGRA, img.width(), img.height());
    if (!buffer) return nullptr;
    // Copies row by row because the buffer's bytes per row may differ from the QImage's
    // bytesPerLine.
    for (int y = 0; y < img.height(); ++y)
        std::memcpy(buffer->data() + size_t(y) * size_t(buffer->bytesPerRow()), img.constScanLine(y),
                    size_t(img.width()) * 4);
    return buffer;
}

namespace {

// The plate font at exactly `size` pixels (fractional sizes kept) for drawing on `device`.
QFont plateFont(const LowerThird& plate, double size, int weight, const QPaintDevice& device) {
    QFont font = plate.font().nsFont(size, weight);
    // Turns a size in pixels into points at the device's vertical DPI. Example: 24 px at 96 DPI
    // gives 18 pt. The 0.01 floor keeps the point size positive.
    font.setPointSizeF(std::max(size, 0.01) * 72.0 / device.logicalDpiY());
    return font;
}

QColor withAlpha(QColor c, double alpha) {
    // An invalid colour falls back to white.
    if (!c.isValid()) c = Qt::white;
    c.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
    return c;
}

}  // namespace

OverlayCache::PlateLayout OverlayCache::layoutLowerThird(const LowerThird& plate, double outputWidth) {
    PlateLayout l;
    // Example: at 1280 pixels wide the scale is 2/3, so fontSize 48 gives a 32 px name and a 19.2
    // px subtitle.
    l.scale = outputWidth / 1920.0;
    l.nameSize = l.scale * plate.fontSize;
    l.subtitleSize = l.nameSize * 0.6;
    l.hasSubtitle = !plate.subtitle.empty();
    // Metrics come from a 1x1 picture of the same format the plate is drawn into. A size that is
    // not positive or not finite leaves both widths at 0.
    if (l.nameSize > 0 && std::isfinite(l.nameSize)) {
        QImage probe(1, 1, QImage::Format_ARGB32_Premultiplied);
        QFontMetricsF name(plateFont(plate, l.nameSize, fontWeight(plate.weight), probe), &probe);
        l.nameWidth = name.horizontalAdvance(QString::fromStdString(plate.name));
        if (l.hasSubtitle) {
            QFontMetricsF sub(plateFont(plate, l.subtitleSize, QFont::Normal, probe), &probe);
            l.subtitleWidth = sub.horizontalAdvance(QString::fromStdString(plate.subtitle));
        }
    }
    // Continuing the example with a = 32: padX 22.4, padY 17.6, gap 9.6 and bar 6.4.
    double a = l.nameSize, u = l.subtitleSize;
    l.padX = 0.7 * a;
    l.padY = 0.55 * a;
    l.gap = l.hasSubtitle ? 0.3 * a : 0;
    l.bar = plate.showBar ? 0.2 * a : 0;
    double text = l.hasSubtitle ? std::max(l.nameWidth, l.subtitleWidth) : std::max(l.nameWidth, 0.0);
    l.width = 2 * l.padX + text + l.bar;
    // With a subtitle the height is 19.2 + 9.6 + 32 + 35.2 = 96 in the example.
    l.height = l.hasSubtitle ? u + l.gap + a + 2 * l.padY : a + 2 * l.padY;
    // The radius is at most half the height, so the ends are at most semicircles.
    l.cornerRadius = std::max(0.0, std::min(l.scale * plate.cornerRadius, l.height / 2));
    if (l.hasSubtitle) {
        // The subtitle is the lower line. The name sits above it by the subtitle size plus the
        // gap, both measured up from the bottom edge.
        l.nameBaseline = l.padY + u + l.gap + 0.22 * a;
        l.subtitleBaseline = l.padY + 0.22 * u;
    } else {
        l.nameBaseline = l.padY + 0.22 * a;
    }
    return l;
}

PixelBufferRef OverlayCache::renderLowerThird(const LowerThird& plate, double outputWidth) {
    PlateLayout l = layoutLowerThird(plate, outputWidth);
    // The negated comparisons also reject NaN.
    if (!(l.width > 0) || !(l.height > 0) || !std::isfinite(l.width) || !std::isfinite(l.height)) return nullptr;
    // Rounding up makes the buffer hold the fractional width and height.
    auto buffer = PixelBuffer::create(PixelFormat::BGRA, int(std::ceil(l.width)), int(std::ceil(l.height)));
    if (!buffer) return nullptr;
    // Cleared to transparent, because painting only covers the rounded shape.
    buffer->clear();
    QImage image = raster::ImageView::of(*buffer).qimage();
    // The layout is bottom-up from the bitmap's bottom edge; the painter works top-down.
    const double bottom = buffer->height();
    auto up = [&](double y) { return bottom - y; };
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    QRectF shape(0, up(l.height), l.width, l.height);
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.addRoundedRect(shape, l.cornerRadius, l.cornerRadius);
    p.setPen(Qt::NoPen);
    // A nearly invisible background is not drawn at all.
    if (plate.backgroundOpacity > 0.005) {
        p.setBrush(withAlpha(plate.backgroundColor.qColor(), plate.backgroundOpacity));
        p.drawPath(path);
    }
    if (plate.showBar) {
        p.save();
        // Clipping to the rounded path makes the bar follow the left corners.
        p.setClipPath(path);
        p.setBrush(withAlpha(plate.accent.qColor(), 1.0));
        p.drawRect(QRectF(0, up(l.height), l.bar, l.height));
        p.restore();
    }
    if (l.nameSize > 0) {
        QColor text = withAlpha(plate.textColor.qColor(), 1.0);
        // Text starts after the bar and the left padding; with no bar, bar is 0.
        double x = l.bar + l.padX;
        p.setFont(plateFont(plate, l.nameSize, fontWeight(plate.weight), image));
        p.setPen(text);
        p.drawText(QPointF(x, up(l.nameBaseline)), QString::fromStdString(plate.name));
        if (l.hasSubtitle) {
            p.setFont(plateFont(plate, l.subtitleSize, QFont::Normal, image));
            // The subtitle is drawn in the text colour at 78% opacity.
            p.setPen(withAlpha(text, 0.78));
            p.drawText(QPointF(x, up(l.subtitleBaseline)), QString::fromStdString(plate.subtitle));
        }
    }
    return buffer;
}

}  // namespace qev
