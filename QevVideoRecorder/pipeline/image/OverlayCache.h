#pragma once

#include "platform/PixelBuffer.h"
#include "settings/LowerThird.h"

#include <map>
#include <string>

namespace qev {

// The still pictures the programme needs over and over: the name plate for the current settings
// and width (one entry: the last plate asked for), and decoded image files by path (never
// evicted: a file changed on disk keeps its first picture). Used only on the compositor's queue;
// takes no lock. Pictures are BGRA premultiplied sRGB.
class OverlayCache {
public:
    // The plate for `plate` laid out for an output `outputWidth` pixels wide, or none when it has
    // no area or cannot be drawn. The same settings and whole width return the same picture.
    PixelBufferRef lowerThird(const LowerThird& plate, double outputWidth);
    // The decoded picture of an image file, or none when it cannot be read or decoded (tried
    // again on the next request).
    PixelBufferRef image(const std::string& path);

    // Draws a plate: a rounded, optionally tinted background, an accent bar along the left edge,
    // the name and an optional subtitle under it.
    static PixelBufferRef renderLowerThird(const LowerThird& plate, double outputWidth);
    // Reads an image file into a picture (orientation applied, converted to sRGB).
    static PixelBufferRef loadImage(const std::string& path);

    // The geometry of a plate in pixels, bottom-up as drawn (exposed for layout and tests).
    struct PlateLayout {
        double scale = 0;                             // outputWidth / 1920
        double nameSize = 0, subtitleSize = 0;        // a, u
        double padX = 0, padY = 0, gap = 0, bar = 0;  // K, J, L, P
        double nameWidth = 0, subtitleWidth = 0;
        double width = 0, height = 0;  // W, H
        double cornerRadius = 0;
        double nameBaseline = 0, subtitleBaseline = 0;  // from the bottom edge
        bool hasSubtitle = false;
    };
    static PlateLayout layoutLowerThird(const LowerThird& plate, double outputWidth);

private:
    std::string lowerThirdKey_;
    PixelBufferRef lowerThirdImage_;
    std::map<std::string, PixelBufferRef> imageCache_;
};

}  // namespace qev
