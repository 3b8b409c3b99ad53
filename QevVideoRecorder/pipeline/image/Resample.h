#pragma once

// Separable resampling with exact fixed-point weights (internal to the raster layer): area
// averaging when reducing, bilinear when enlarging, edges clamped, sub-pixel placement.

#include "ImageView.h"
#include "WorkerPool.h"

#include <QRect>
#include <QRectF>

namespace qev::raster {

// Writes the pixels of `region` (destination coordinates, inside dst) of `src` scaled into
// `placement`; each pixel samples the source where its centre falls. Same kind of views.
// With `blur` (enlarging only), the enlargement is followed by a Gaussian of that many
// destination pixels with the edges extended, computed as one set of weights: one pass, one
// rounding.
void resampleInto(ImageView dst, const QRect& region, ConstImageView src, const QRectF& placement, WorkerPool* pool,
                  double blur = 0);

}  // namespace qev::raster
