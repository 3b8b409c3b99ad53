#pragma once

#include "editor/core/CaptionGroup.h"
#include "editor/core/CaptionStyle.h"
#include "editor/core/TitleClip.h"
#include "pipeline/image/ImageView.h"

#include <QImage>
#include <QPointF>
#include <QSizeF>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qev {

// Where an entrance animation stands at an age: the scale about the element's centre, how far
// below its place it is (output pixels, y downwards), its alpha, and for `flip` the turning
// angle in radians (0 at rest).
struct AnimationPose {
    double scale = 1;
    double drop = 0;
    double alpha = 1;
    double turn = 0;
};
AnimationPose animationPose(CaptionStyle::Animation animation, double age);

// Draws `image` over `dst` with its centre at `centre` (output pixels, y downwards), posed by
// the animation at `age` and with its alpha multiplied by `opacity`.
void drawAnimated(raster::ImageView dst, const QImage& image, QPointF centre, CaptionStyle::Animation animation,
                  double age, double opacity = 1);

// The word a caption screen sets apart at source time `t` and whether it gets keyword size,
// weight and capitals.
std::pair<std::optional<std::size_t>, bool> captionHighlight(const CaptionGroup& group, CaptionStyle::Emphasis emphasis,
                                                             double t);

// Caption and title bitmaps for one output size, drawn with the plate fonts and kept by a key
// of everything their pixels depend on. The images are BGRA premultiplied, unplaced; an element
// that would be under a pixel, or so large that its bitmap could not reasonably be made (a
// hand-edited size), is the null image and draws nothing. Not thread-safe: the render engine
// uses it under its frame lock.
//
// What one picture may cost is bounded, so that a damaged or hand-edited project still renders
// in frame time: a bitmap is at most twice the frame's area, a caption screen has at most
// kMaxCaptionWords words of at most kMaxWordCharacters characters on at most kMaxCaptionLines
// lines (its text made smaller to fit them), a title at most kMaxTitleCharacters; the style's
// stroke, shadow, keyword scale and spacing are taken within the ranges below. A screen over
// the text limits draws its first kMaxCaptionWords words (its first lines when forced breaks
// make more), a longer word cut with "…".
class TextImages {
public:
    static constexpr std::size_t kCaptionLimit = 200;
    // Largest side of a bitmap we agree to make; the area is limited by the frame's (maxPixels).
    static constexpr int kMaxSide = 16384;
    // A screen's drawing time grows with its letters and its bitmap's area, and karaoke draws it
    // once per word: these keep the costliest screen allowed near one frame period at 1080p
    // (bench/run captionscreen), far past what a screen of speech holds.
    static constexpr std::size_t kMaxCaptionWords = 16;
    static constexpr std::size_t kMaxCaptionLines = 3;
    static constexpr int kMaxWordCharacters = 32;
    static constexpr int kMaxTitleCharacters = 512;
    // Outline width as a share of the font size (presets use up to 0.7), shadow strength (0 to
    // 1), keyword size, line and letter spacing as shares of the font size: the ranges the
    // style's controls offer.
    static constexpr double kMaxStroke = 1;
    static constexpr double kMaxShadow = 1;
    static constexpr double kMinKeywordScale = 0.25, kMaxKeywordScale = 2;
    static constexpr double kMaxLineSpacing = 0.8;
    static constexpr double kMinLetterSpacing = -0.5, kMaxLetterSpacing = 0.3;
    // A title's text is made smaller until it fits this share of the frame's width.
    static constexpr double kTitleFitWidth = 0.92;

    explicit TextImages(QSizeF renderSize) : renderSize_(renderSize) {}

    // The caption screen number `groupIndex` of the engine's screens, highlighted for `t`.
    // Screens are told apart by their number, never by their start: two screens starting at the
    // same time keep pictures of their own.
    std::shared_ptr<const QImage> captionImage(std::size_t groupIndex, const CaptionGroup& group,
                                               const CaptionStyle& style, const WordIDSet& lineBreaks, double t);
    std::shared_ptr<const QImage> titleImage(const TitleClip& title);

    QImage rasterizeCaption(const CaptionGroup& group, const CaptionStyle& style, std::optional<std::size_t> highlight,
                            bool asKeyword, const WordIDSet& lineBreaks) const;
    QImage rasterizeTitle(const TitleClip& title) const;

    std::size_t cacheSize() const { return cache_.size(); }
    // Bitmaps made so far (cache misses).
    int rasterizations() const { return rasterizations_; }
    QSizeF renderSize() const { return renderSize_; }
    // The largest bitmap area we agree to make for this output size.
    double maxPixels() const;
    // Where a title's text is drawn, in output pixels, relative to its centre (the title is
    // placed at its position with this box around it): the drawn glyphs' bounds, after fitting.
    // Empty when the title draws nothing.
    QRectF titleTextBounds(const TitleClip& title) const;

private:
    QSizeF renderSize_;
    std::unordered_map<std::string, std::shared_ptr<const QImage>> cache_;
    int rasterizations_ = 0;
};

}  // namespace qev
