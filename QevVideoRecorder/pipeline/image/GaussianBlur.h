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

}  // namespace qev::raster
