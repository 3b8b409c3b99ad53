#include "TextDrawing.h"

#include "pipeline/image/GaussianBlur.h"
#include "pipeline/image/Raster.h"
#include "settings/PlateFont.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace qev {

namespace {

const PlateFont& fontEntry(const std::string& id) {
    static const PlateFont system = PlateFont::withID("system").value_or(PlateFont{"system", "System", std::nullopt});
    for (const auto& font : PlateFont::all())
        if (font.id == id) return font;
    return system;
}

// The plate font at `pixels` on a QImage (its dots per inch set the conversion).
QFont sizedFont(const std::string& id, double pixels, LowerThird::Weight weight, const QPaintDevice& device) {
    QFont font = fontEntry(id).nsFont(pixels, fontWeight(weight));
    font.setPointSizeF(std::max(pixels, 0.01) * 72.0 / device.logicalDpiY());
    return font;
}

QColor opaque(const ColorRGB& c, QColor fallback) {
    QColor q = c.qColor();
    if (!q.isValid()) return fallback;
    q.setAlphaF(1);
    return q;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

bool sizeAllowed(double w, double h, double maxPixels) {
    return std::isfinite(w) && std::isfinite(h) && w >= 1 && h >= 1 && w <= TextImages::kMaxSide &&
           h <= TextImages::kMaxSide && w * h <= maxPixels;
}

// A style value within its range; a value that is no number counts as the range's low end.
double within(double value, double low, double high) {
    return std::isfinite(value) ? std::clamp(value, low, high) : low;
}

// The part of a caption screen that is drawn: its first kMaxCaptionWords words, a word longer
// than kMaxWordCharacters cut to it with "…". A screen over the limits (joined screens reach
// them without any file being edited) still shows what fits rather than nothing. A word's first
// kMaxWordCharacters characters lie in its first four bytes a character, so a huge word is
// never decoded whole.
CaptionGroup drawnPart(const CaptionGroup& group) {
    CaptionGroup drawn = group;
    if (drawn.words.size() > TextImages::kMaxCaptionWords) drawn.words.resize(TextImages::kMaxCaptionWords);
    for (Word& word : drawn.words) {
        if (word.text.size() <= size_t(TextImages::kMaxWordCharacters)) continue;
        const std::string_view head(word.text.data(),
                                    std::min(word.text.size(), size_t(4 * TextImages::kMaxWordCharacters)));
        QString text = QString::fromUtf8(head.data(), qsizetype(head.size()));
        if (word.text.size() <= head.size() && text.size() <= TextImages::kMaxWordCharacters) continue;
        qsizetype keep = TextImages::kMaxWordCharacters - 1;
        if (text.at(keep - 1).isHighSurrogate()) --keep;
        word.text = (text.left(keep) + QChar(0x2026)).toStdString();
    }
    return drawn;
}

// A title's text as drawn, and its glyphs' path at size S with the origin on the baseline.
struct TitleLayout {
    double size = 0;  // S after fitting
    QPainterPath path;
    QRectF bounds;
};

std::optional<TitleLayout> layoutTitle(const TitleClip& title, QSizeF renderSize) {
    double S = title.fontSize * renderSize.height();
    if (!std::isfinite(S) || S <= 0 || S > TextImages::kMaxSide) return std::nullopt;
    QString text = QString::fromStdString(title.text);
    if (text.size() > TextImages::kMaxTitleCharacters) return std::nullopt;
    if (title.uppercase) text = text.toUpper();
    const QImage probe(1, 1, QImage::Format_ARGB32_Premultiplied);
    TitleLayout layout;
    auto shape = [&] {
        layout.size = S;
        layout.path = QPainterPath();
        layout.path.addText(QPointF(0, 0), sizedFont(title.fontID, S, title.weight, probe), text);
        layout.bounds = layout.path.boundingRect();
    };
    shape();
    // Wider than the frame allows: the text is made smaller until it fits (a title is one line).
    const double allowed = TextImages::kTitleFitWidth * renderSize.width();
    if (layout.bounds.width() > allowed && allowed > 0) {
        S *= allowed / layout.bounds.width() * 0.98;
        if (!std::isfinite(S) || S <= 0) return std::nullopt;
        shape();
    }
    return layout;
}

// The outlines of `text`'s glyphs set in `font` with the origin of its baseline at `origin`,
// one path a glyph, placed as one path of the whole text places them.
std::vector<QPainterPath> glyphPaths(const QString& text, const QFont& font, QPointF origin) {
    QTextLayout layout(text, font);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    std::vector<QPainterPath> paths;
    if (!line.isValid()) return paths;
    const QPointF shift = origin - QPointF(0, line.ascent());
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QRawFont raw = run.rawFont();
        const QList<quint32> indexes = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        for (qsizetype g = 0; g < indexes.size(); ++g) {
            QPainterPath path = raw.pathForGlyph(indexes[g]);
            if (path.isEmpty()) continue;
            path.translate(shift + positions[g]);
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

// A soft black copy of `layer`'s alpha, for a text shadow: an alpha mask (drawn, it is black),
// a quarter of the colour picture's bytes to make and blur.
QImage shadowOf(const QImage& layer, double alpha, double sigma) {
    QImage shadow(layer.size(), QImage::Format_Alpha8);
    // In fixed point (16 bits of fraction), which the compiler vectorises.
    const auto a = uint32_t(std::lround(std::clamp(alpha, 0.0, 1.0) * 65536.0));
    for (int y = 0; y < layer.height(); ++y) {
        const auto* in = reinterpret_cast<const uint32_t*>(layer.constScanLine(y));
        auto* out = shadow.scanLine(y);
        for (int x = 0; x < layer.width(); ++x) out[x] = uchar(((in[x] >> 24) * a + 32768) >> 16);
    }
    if (sigma > 0.05) {
        QImage blurred(shadow.size(), QImage::Format_Alpha8);
        raster::gaussianBlur(raster::ImageView::of(blurred), raster::ConstImageView::of(shadow), sigma);
        return blurred;
    }
    return shadow;
}

QImage transparentImage(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

}  // namespace

AnimationPose animationPose(CaptionStyle::Animation animation, double age) {
    using A = CaptionStyle::Animation;
    const double duration = animation == A::flip || animation == A::zoom ? 0.45 : 0.25;
    const double p = std::clamp(std::isfinite(age) ? age / duration : 1.0, 0.0, 1.0);
    const double e = 1 - std::pow(1 - p, 3);
    AnimationPose pose;
    switch (animation) {
    case A::none: break;
    case A::pop: pose.scale = 0.7 + 0.3 * e + (p < 1 ? 0.08 * std::sin(M_PI * p) : 0); break;
    case A::rise:
        pose.drop = 40 * (1 - e);
        pose.alpha = e;
        break;
    case A::fade: pose.alpha = p; break;
    case A::flip:
        pose.alpha = std::min(2 * p, 1.0);
        pose.turn = (1 - e) * 0.92 * M_PI / 2;
        break;
    case A::zoom:
        pose.scale = 2.2 - 1.2 * e;
        pose.alpha = std::min(1.6 * p, 1.0);
        break;
    }
    if (pose.alpha >= 0.999) pose.alpha = 1;
    return pose;
}

void drawAnimated(raster::ImageView dst, const QImage& image, QPointF centre, CaptionStyle::Animation animation,
                  double age, double opacity) {
    if (image.isNull() || dst.empty()) return;
    const AnimationPose pose = animationPose(animation, age);
    const double alpha = std::clamp(opacity * pose.alpha, 0.0, 1.0);
    if (alpha <= 0) return;
    const double w = image.width();
    const double h = image.height();
    const QPointF c(centre.x(), centre.y() + pose.drop);
    if (pose.turn > 0) {
        const double d = 0.5 * w * std::cos(pose.turn);
        const double k = 0.35 * std::sin(pose.turn);
        QPolygonF quad;
        quad << QPointF(c.x() - d, c.y() - (1 - k) * h / 2) << QPointF(c.x() + d, c.y() - (1 + k) * h / 2)
             << QPointF(c.x() + d, c.y() + (1 + k) * h / 2) << QPointF(c.x() - d, c.y() + (1 - k) * h / 2);
        QTransform turn;
        if (QTransform::quadToQuad(QPolygonF(QRectF(0, 0, w, h)), quad, turn)) {
            QImage target = dst.qimage();
            QPainter p(&target);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.setRenderHint(QPainter::Antialiasing);
            p.setOpacity(alpha);
            p.setTransform(turn);
            p.drawImage(QPointF(0, 0), image);
            return;
        }
    }
    const double s = pose.scale;
    const QRectF placement(c.x() - w * s / 2, c.y() - h * s / 2, w * s, h * s);
    const QPoint corner(int(std::lround(placement.x())), int(std::lround(placement.y())));
    if (s == 1 && std::abs(placement.x() - corner.x()) < 1e-6 && std::abs(placement.y() - corner.y()) < 1e-6) {
        // At rest on whole pixels (most frames): a plain blend, no resampling.
        raster::drawAt(dst, raster::ConstImageView::of(image), corner, raster::Composite::SourceOver, float(alpha));
        return;
    }
    raster::drawImage(dst, raster::ConstImageView::of(image), placement, QRectF(dst.bounds()),
                      raster::Composite::SourceOver, float(alpha));
}

std::pair<std::optional<std::size_t>, bool> captionHighlight(const CaptionGroup& group, CaptionStyle::Emphasis emphasis,
                                                             double t) {
    switch (emphasis) {
    case CaptionStyle::Emphasis::none: return {group.manualIndex(), true};
    case CaptionStyle::Emphasis::karaoke: {
        if (group.words.empty()) return {std::nullopt, false};
        for (std::size_t i = group.words.size(); i-- > 0;)
            if (group.words[i].start <= t) return {i, false};
        return {std::size_t(0), false};
    }
    case CaptionStyle::Emphasis::keyword: return {group.keywordIndex(), true};
    }
    return {std::nullopt, false};
}

std::shared_ptr<const QImage> TextImages::captionImage(std::size_t groupIndex, const CaptionGroup& group,
                                                       const CaptionStyle& style, const WordIDSet& lineBreaks,
                                                       double t) {
    const auto [highlight, asKeyword] = captionHighlight(group, style.emphasis, t);
    Json styleJson;
    to_json(styleJson, style);
    const std::string key = "c|" + std::to_string(groupIndex) + "|" +
                            (highlight ? std::to_string(*highlight) : std::string("-1")) + "|" + boolText(asKeyword) +
                            "|" + styleJson.dump();
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    auto image = std::make_shared<const QImage>(rasterizeCaption(group, style, highlight, asKeyword, lineBreaks));
    ++rasterizations_;
    cache_[key] = image;
    if (cache_.size() > kCaptionLimit) cache_.clear();
    return image;
}

std::shared_ptr<const QImage> TextImages::titleImage(const TitleClip& title) {
    Json color;
    to_json(color, title.color);
    const std::string key = "t|" + title.id.toString(QUuid::WithoutBraces).toStdString() + "|" + title.text + "|" +
                            number(title.fontSize) + "|" + title.fontID + "|" + std::string(rawValue(title.weight)) +
                            "|" + color.dump() + "|" + boolText(title.uppercase);
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    auto image = std::make_shared<const QImage>(rasterizeTitle(title));
    ++rasterizations_;
    cache_[key] = image;
    return image;
}

QImage TextImages::rasterizeCaption(const CaptionGroup& screen, const CaptionStyle& style,
                                    std::optional<std::size_t> highlight, bool asKeyword,
                                    const WordIDSet& lineBreaks) const {
    const double W = renderSize_.width();
    const double H = renderSize_.height();
    double u = H / 1080.0 * style.fontSize;
    if (!std::isfinite(u) || u <= 0 || u > kMaxSide || !std::isfinite(W) || W <= 0) return {};
    const CaptionGroup group = drawnPart(screen);
    if (highlight && *highlight >= group.words.size()) highlight.reset();
    const double keywordScale = within(style.keywordScale, kMinKeywordScale, kMaxKeywordScale);
    const double letterSpacing = within(style.letterSpacing, kMinLetterSpacing, kMaxLetterSpacing);
    const double lineSpacing = within(style.lineSpacing, 0, kMaxLineSpacing);
    const double strokeWidth = within(style.strokeWidth, 0, kMaxStroke);
    const double shadow = within(style.shadow, 0, kMaxShadow);
    const QImage probe(1, 1, QImage::Format_ARGB32_Premultiplied);

    auto isKeyword = [&](std::size_t i) { return highlight && *highlight == i && asKeyword; };
    auto wordText = [&](std::size_t i) {
        QString text = QString::fromStdString(group.words[i].text);
        if (style.uppercase || (isKeyword(i) && style.keywordUppercase)) text = text.toUpper();
        return text;
    };
    // Resolving a font asks the font configuration each time; a screen's words share two.
    std::map<std::pair<bool, double>, QFont> fonts;
    auto wordFont = [&](std::size_t i, double base) {
        const bool keyword = isKeyword(i);
        auto [found, added] = fonts.try_emplace({keyword, base});
        if (added) {
            QFont& font = found->second;
            font = keyword ? sizedFont(style.fontID, base * keywordScale, style.keywordWeight, probe)
                           : sizedFont(style.fontID, base, style.weight, probe);
            if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, base * letterSpacing);
        }
        return found->second;
    };

    // Fit: the widest single word takes at most the allowed width, with 2 percent to spare.
    const double allowed = W * style.maxWidth;
    double widest = 0;
    for (std::size_t i = 0; i < group.words.size(); ++i)
        widest = std::max(widest, QFontMetricsF(wordFont(i, u), &probe).horizontalAdvance(wordText(i)));
    if (widest > 0 && allowed < widest) u = u * (allowed / widest) * 0.98;
    if (!std::isfinite(u) || u <= 0) return {};

    struct Run {
        QString text;
        QFont font;
        QColor color;
        double width = 0;
        double space = 0;  // width of the separator before it (0 at a line start)
    };
    struct Line {
        std::vector<Run> runs;
        double width = 0;
        double ascent = 0;
        double descent = 0;
    };
    // The words in lines at size `base`, a line broken where the next word would pass the
    // allowed width or after a forced break.
    auto layOut = [&](double base) {
        std::vector<Line> lines;
        for (std::size_t i = 0; i < group.words.size(); ++i) {
            Run run;
            run.text = wordText(i);
            run.font = wordFont(i, base);
            const bool isHighlight = highlight && *highlight == i;
            run.color =
                isHighlight ? opaque(style.highlightColor, QColor(255, 214, 0)) : opaque(style.textColor, Qt::white);
            const QFontMetricsF metrics(run.font, &probe);
            run.width = metrics.horizontalAdvance(run.text);
            const bool forced = i > 0 && lineBreaks.count(group.words[i - 1].id) > 0;
            const double space = metrics.horizontalAdvance(QLatin1Char(' '));
            if (lines.empty() || forced ||
                (!lines.back().runs.empty() && lines.back().width + space + run.width > allowed)) {
                lines.emplace_back();
            } else if (!lines.back().runs.empty()) {
                run.space = space;
            }
            Line& line = lines.back();
            line.width += run.space + run.width;
            line.ascent = std::max(line.ascent, metrics.ascent());
            line.descent = std::max(line.descent, metrics.descent());
            line.runs.push_back(std::move(run));
        }
        return lines;
    };
    // More lines than a screen may have: the text is made smaller until it fits them, as a word
    // wider than the line is; with more forced breaks than lines, the lines past the last are
    // left out, as the words past the last word are.
    std::size_t forcedLines = 1;
    for (std::size_t i = 1; i < group.words.size(); ++i)
        forcedLines += lineBreaks.count(group.words[i - 1].id) > 0 ? 1 : 0;
    std::vector<Line> lines = layOut(u);
    for (int pass = 0; pass < 8 && lines.size() > kMaxCaptionLines && forcedLines <= kMaxCaptionLines; ++pass) {
        u *= std::max(0.5, 0.98 * std::sqrt(double(kMaxCaptionLines) / double(lines.size())));
        lines = layOut(u);
    }
    if (lines.size() > kMaxCaptionLines) lines.resize(kMaxCaptionLines);
    double textWidth = 0, textHeight = 0;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        textWidth = std::max(textWidth, lines[l].width);
        textHeight += lines[l].ascent + lines[l].descent + (l > 0 ? u * lineSpacing : 0);
    }
    const double tw = std::ceil(textWidth);
    const double th = std::ceil(textHeight);
    const double bw = std::ceil(tw + 1.8 * u);
    const double bh = std::ceil(th + 1.5 * u);
    if (!sizeAllowed(bw, bh, maxPixels()) || lines.empty()) return {};

    // One picture: the text first, then the shadow and the box beneath it (drawn behind what
    // is there, which composes as drawing them first would); a second full-size picture cost
    // as much as the glyphs.
    QImage bitmap = transparentImage(int(bw), int(bh));
    {
        QPainter p(&bitmap);
        p.setRenderHint(QPainter::Antialiasing);
        double y = 0.75 * u;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            const Line& line = lines[l];
            if (l > 0) y += u * lineSpacing;
            double x = 0.9 * u + (tw - line.width) / 2;
            const double baseline = y + line.ascent;
            for (const Run& run : line.runs) {
                x += run.space;
                // Glyph by glyph: the rasteriser's cost for one path grows with the square of
                // the outlines that cross a row, so a long word filled as one path took seconds.
                // The word is filled whole before its outline is drawn, as one path would be.
                const std::vector<QPainterPath> glyphs = glyphPaths(run.text, run.font, QPointF(x, baseline));
                for (const QPainterPath& glyph : glyphs) p.fillPath(glyph, run.color);
                if (strokeWidth > 0) {
                    const double width = 0.1 * strokeWidth * QFontInfo(run.font).pixelSize();
                    const QPen pen(Qt::black, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
                    for (const QPainterPath& glyph : glyphs) p.strokePath(glyph, pen);
                }
                x += run.width;
            }
            y += line.ascent + line.descent;
        }
    }
    // A blur radius is about two standard deviations of the Gaussian.
    const QImage shade = shadow > 0.01 ? shadowOf(bitmap, 0.9 * shadow, 0.25 * u * shadow / 2) : QImage();
    QPainter p(&bitmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_DestinationOver);
    if (!shade.isNull()) p.drawImage(QPointF(0, 0.06 * u), shade);
    if (style.boxOpacity > 0.01) {
        QColor box = opaque(style.boxColor, Qt::black);
        box.setAlphaF(float(std::clamp(style.boxOpacity, 0.0, 1.0)));
        QPainterPath path;
        path.addRoundedRect(QRectF(0.5 * u, 0.5 * u, tw + 0.8 * u, th + 0.5 * u), 0.25 * u, 0.25 * u);
        p.fillPath(path, box);
    }
    p.end();
    return bitmap;
}

double TextImages::maxPixels() const {
    const double frame = renderSize_.width() * renderSize_.height();
    return std::isfinite(frame) ? std::max(2 * frame, 1024.0 * 1024.0) : 0;
}

QRectF TextImages::titleTextBounds(const TitleClip& title) const {
    auto layout = layoutTitle(title, renderSize_);
    if (!layout || layout->bounds.isEmpty()) return {};
    const double pad = 0.3 * layout->size;
    const double w = std::ceil(std::ceil(layout->bounds.width()) + 2 * pad);
    const double h = std::ceil(std::ceil(layout->bounds.height()) + 2 * pad);
    if (!sizeAllowed(w, h, maxPixels())) return {};
    // The bitmap is centred on the title's position; the glyphs lie `pad` inside it.
    return QRectF(-w / 2 + pad, -h / 2 + pad, layout->bounds.width(), layout->bounds.height());
}

QImage TextImages::rasterizeTitle(const TitleClip& title) const {
    auto layout = layoutTitle(title, renderSize_);
    if (!layout) return {};
    const double S = layout->size;
    const QPainterPath& path = layout->path;
    const QRectF bounds = layout->bounds;
    const double pad = 0.3 * S;
    const double w = std::ceil(bounds.width()) + 2 * pad;
    const double h = std::ceil(bounds.height()) + 2 * pad;
    if (!sizeAllowed(std::ceil(w), std::ceil(h), maxPixels())) return {};
    QImage layer = transparentImage(int(std::ceil(w)), int(std::ceil(h)));
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(pad - bounds.x(), pad - bounds.y());
        p.fillPath(path, opaque(title.color, Qt::white));
    }
    QImage bitmap = transparentImage(layer.width(), layer.height());
    QPainter p(&bitmap);
    p.drawImage(QPointF(0, 0.04 * S), shadowOf(layer, 0.5, 0.15 * S / 2));
    p.drawImage(QPointF(0, 0), layer);
    p.end();
    return bitmap;
}

}  // namespace qev
