#pragma once

#include "ImageView.h"
#include "WorkerPool.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace qev::raster {

// Geometry and compositing on BGRA premultiplied pictures and 8-bit masks. Every operation
// writes straight into the destination view; rectangles are in the destination's top-down
// pixel coordinates and may be fractional. Nothing outside the destination is touched.

enum class Composite {
    Copy,        // the result replaces the destination inside the drawn area
    SourceOver,  // premultiplied source-over
};

// Where an image of `image` size lies when scaled uniformly to cover `r` and centred, moved by
// `shift` times half the overflow (positive: the visible window moves right / down). Cropping
// the result to `r` is the caller's clip.
QRectF fillPlacement(QSizeF image, const QRectF& r, double shift = 0);
// Where an image lies when scaled uniformly to fit inside `r`, centred.
QRectF fitPlacement(QSizeF image, const QRectF& r);

// A solid colour cropped to `r`; pixels the rectangle covers in part get that fraction.
void fillRect(ImageView dst, const QRectF& r, const Color& c, Composite mode = Composite::SourceOver);

// A linear gradient, `c0` at `p0` and `c1` at `p1` (each held beyond its end), cropped to `r`.
// Colours are interpolated straight in sRGB and sampled at pixel centres.
void fillLinearGradient(ImageView dst, const QRectF& r, QPointF p0, const Color& c0, QPointF p1, const Color& c1,
                        Composite mode = Composite::SourceOver);

// A solid rectangle blurred by a Gaussian of `sigma` pixels (transparent around it), drawn
// source-over: the exact soft shadow of a box.
void fillBlurredRect(ImageView dst, const QRectF& r, const Color& c, double sigma, WorkerPool* pool = nullptr);

// Draws the whole of `src` scaled into `placement`, cropped to `clip`: the pixels whose centres
// lie in both are written, each sampling the source where its centre falls. Reducing averages
// the covered area, enlarging is bilinear, edges are clamped. `opacity`
// scales the source's premultiplied pixels (alpha = opacity x alpha) for SourceOver.
void drawImage(ImageView dst, ConstImageView src, const QRectF& placement, const QRectF& clip,
               Composite mode = Composite::SourceOver, float opacity = 1.0f, WorkerPool* pool = nullptr);

// Scales the whole of `src` to the whole of `dst` (same kind: both BGRA or both masks). With
// `blur`, the result is then blurred by a Gaussian of that many pixels with its edges extended
// (as gaussianBlur); an enlargement takes both in one pass.
void scaleImage(ImageView dst, ConstImageView src, WorkerPool* pool = nullptr, double blur = 0);

// Copies `src` with its top-left corner at `at`; `SourceOver` composites instead.
void drawAt(ImageView dst, ConstImageView src, QPoint at, Composite mode = Composite::Copy, float opacity = 1.0f,
            WorkerPool* pool = nullptr);

// dst = m x src + (1 - m) x dst per channel, m the mask value (0 to 1; for a BGRA mask its
// green channel). `src` lies at dst's origin with dst's size; the mask lies with its top-left
// corner at `maskAt`; outside the mask m is 0 and dst stays as it is.
void blendWithMask(ImageView dst, ConstImageView src, ConstImageView mask, QPoint maskAt = {},
                   WorkerPool* pool = nullptr);

// Coverage of a rounded rectangle (anti-aliased) written into a mask view: 255 inside, 0
// outside. The radius is held to half the shorter side.
void roundedRectMask(ImageView mask, const QRectF& r, double radius);

// Rounded placement: `src` drawn scaled into `placement`, shown through a rounded rectangle
// `r` with corner radius `radius` over what dst holds (blend with mask: the picture replaces
// the destination where the mask is white).
void drawRounded(ImageView dst, ConstImageView src, const QRectF& placement, const QRectF& r, double radius,
                 WorkerPool* pool = nullptr);

// Flips left to right into dst (same size, same kind).
void mirror(ImageView dst, ConstImageView src);
// A quarter turn into dst, whose width and height are src's height and width.
void rotateQuarter(ImageView dst, ConstImageView src, bool clockwise);
// The mask's values into a mask view (dst) from a BGRA picture's green channel.
void extractGreen(ImageView dst, ConstImageView src);
// Fills every pixel (a mask: value, a picture: the packed premultiplied colour).
void clear(ImageView dst, uint32_t value = 0);

// A per-thread scratch picture of at least that size, for intermediate results; `slot` keeps
// two scratches of one call apart. Its contents are undefined.
ImageView scratch(int slot, int width, int height, bool mask);

}  // namespace qev::raster
