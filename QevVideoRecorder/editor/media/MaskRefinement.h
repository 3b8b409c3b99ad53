#pragma once

#include "platform/PixelBuffer.h"

namespace qev {

// The accurate person mask of an export. The segmentation model sees the frame at 256x144, so
// its mask, stretched over a full frame, has an edge several pixels soft and off by as much
// wherever the person's outline has detail. The export refines it with a guided filter (He,
// Sun and Tang) steered by the frame's own brightness: within each neighbourhood the mask
// becomes a linear function of the frame's luma, so its edge moves onto the picture's edges.
// The preview uses the model's mask as it is (the balanced quality).
//
// `mask` is Gray8 at the model's resolution, `frame` BGRA; the result is Gray8 at the frame's
// size, halved (by whole factors) until it is at most 960 pixels wide, and covers the whole
// frame like the model's mask. None when a buffer cannot be made or the inputs do not fit.
PixelBufferRef refinePersonMask(const PixelBuffer& mask, const PixelBuffer& frame);

}  // namespace qev
