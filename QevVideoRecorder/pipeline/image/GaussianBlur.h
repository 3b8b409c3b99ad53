#pragma once

#include "ImageView.h"
#include "WorkerPool.h"

namespace qev::raster {

// Gaussian blur of `sigma` pixels with the edges extended (every pixel beyond the picture
// repeats the nearest edge pixel), for BGRA pictures and masks; dst may be src, same size.
// Small sigmas convolve with the sampled Gaussian; from 3 pixels up three box passes whose
// widths match the Gaussian's variance stand in, at a cost independent of sigma; from 6 pixels
// up the blur runs on a copy reduced by up to 8 and is enlarged back.
void gaussianBlur(ImageView dst, ConstImageView src, double sigma, WorkerPool* pool = nullptr);

// A normalised blur in which pixels count by their weight: dst = blur(src x w) / blur(w), w a
// mask of the same size (0: the pixel does not count). Both blurs extend their edges.
void weightedBlur(ImageView dst, ConstImageView src, ConstImageView weight, double sigma, WorkerPool* pool = nullptr);

// `src` in front of a blur of its surroundings, into dst (same size, BGRA, not src): where the
// mask is white dst is src, elsewhere a normalised Gaussian blur of src of `sigma` pixels in
// which each pixel counts by the weight 1 - (1 - maskedWeight) x m, m the mask value (0 to 1),
// so that what the mask covers hardly bleeds into the blur. The blurred surroundings are only
// ever seen smooth: the weighted sums are taken over blocks of pixels in one pass over src and
// the mask, blurred at that size in floating point, divided there and enlarged (bilinear)
// straight into dst, where src is blended over them through the mask. The block size is the
// one a blur of half the picture with half the sigma would choose (2 for sigmas below 12).
void blurBehindMask(ImageView dst, ConstImageView src, ConstImageView mask, double sigma, double maskedWeight,
                    WorkerPool* pool = nullptr);

}  // namespace qev::raster
