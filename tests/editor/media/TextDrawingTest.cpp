#include "editor/media/TextDrawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace qev {
namespace {

using Animation = CaptionStyle::Animation;

CaptionGroup groupOf(std::vector<std::string> texts, double start = 1.0, WordIDSet manual = {}) {
    std::vector<Word> words;
    double t = start;
    for (auto& text : texts) {
        words.emplace_back(text, t, t + 0.4, 1.0);
        t += 0.5;
    }
    return CaptionGroup(std::move(words), std::make_shared<const WordIDSet>(std::move(manual)));
}

// A style whose parts are easy to find in the picture: opaque red box, no shadow, no stroke.
CaptionStyle plainStyle() {
    CaptionStyle style;
    style.boxColor = {1, 0, 0};
    style.boxOpacity = 1;
    style.shadow = 0;
    style.strokeWidth = 0;
    style.emphasis = CaptionStyle::Emphasis::karaoke;
    style.textColor = {1, 1, 1};
    style.highlightColor = {0, 0, 1};
    return style;
}

struct Counts {
    int white = 0, blue = 0, red = 0, clear = 0;
};

Counts countColours(const QImage& image, QRect area) {
    Counts c;
    area = area.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = qUnpremultiply(image.pixel(x, y));
            if (qAlpha(p) < 10)
                ++c.clear;
            else if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200)
                ++c.white;
            else if (qBlue(p) > 200 && qRed(p) < 60 && qGreen(p) < 60)
                ++c.blue;
            else if (qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60)
                ++c.red;
        }
    return c;
}

TEST(AnimationPose, FollowsTheEasingOfEachKind) {
    struct Case {
        Animation kind;
        double age;
        double scale, drop, alpha;
        bool turned;
    };
    const Case cases[] = {
        {Animation::pop, 0, 0.7, 0, 1, false},      {Animation::pop, 0.125, 1.0425, 0, 1, false},
        {Animation::pop, 0.25, 1, 0, 1, false},     {Animation::pop, -3, 0.7, 0, 1, false},  // before its start: age 0
        {Animation::zoom, 0, 2.2, 0, 0, false},     {Animation::zoom, 0.45, 1, 0, 1, false},
        {Animation::rise, 0, 1, 40, 0, false},      {Animation::rise, 0.25, 1, 0, 1, false},
        {Animation::fade, 0.125, 1, 0, 0.5, false}, {Animation::fade, 1, 1, 0, 1, false},
        {Animation::flip, 0, 1, 0, 0, true},        {Animation::flip, 0.45, 1, 0, 1, false},
        {Animation::none, 0, 1, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)) + " at " + std::to_string(c.age));
        const auto pose = animationPose(c.kind, c.age);
        EXPECT_NEAR(pose.scale, c.scale, 1e-4);
        EXPECT_NEAR(pose.drop, c.drop, 1e-9);
        EXPECT_NEAR(pose.alpha, c.alpha, 1e-9);
        EXPECT_EQ(pose.turn > 0, c.turned);
    }
    EXPECT_NEAR(animationPose(Animation::flip, 0).turn, 0.92 * M_PI / 2, 1e-12);
}

TEST(AnimationPose, DrawsScaledMovedAndFaded) {
    QImage patch(20, 10, QImage::Format_ARGB32_Premultiplied);
    patch.fill(Qt::white);
    struct Case {
        Animation kind;
        double age;
        QRect expected;  // the white area, empty when nothing is drawn
    };
    const Case cases[] = {
        {Animation::none, 0, QRect(40, 45, 20, 10)},
        {Animation::pop, 5, QRect(40, 45, 20, 10)},
        {Animation::rise, 0, QRect()},
        {Animation::zoom, 0, QRect()},
        {Animation::rise, 5, QRect(40, 45, 20, 10)},
    };
    for (const auto& c : cases) {
        QImage frame(100, 100, QImage::Format_ARGB32_Premultiplied);
        frame.fill(Qt::black);
        drawAnimated(raster::ImageView::of(frame), patch, QPointF(50, 50), c.kind, c.age);
        const Counts inside = countColours(frame, c.expected.isEmpty() ? frame.rect() : c.expected);
        if (c.expected.isEmpty()) {
            EXPECT_EQ(inside.white, 0) << rawValue(c.kind);
        } else {
            EXPECT_EQ(inside.white, c.expected.width() * c.expected.height()) << rawValue(c.kind);
            EXPECT_EQ(countColours(frame, frame.rect()).white, inside.white);
        }
    }
    // Half-way through a fade the patch is half grey; a pop starts at 0.7 size.
    QImage frame(100, 100, QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::black);
    drawAnimated(raster::ImageView::of(frame), patch, QPointF(50, 50), Animation::fade, 0.125);
    EXPECT_NEAR(qRed(frame.pixel(50, 50)), 128, 2);
    frame.fill(Qt::black);
    drawAnimated(raster::ImageView::of(frame), patch, QPointF(50, 50), Animation::pop, 0);
    EXPECT_EQ(countColours(frame, frame.rect()).white, 14 * 7);
}

TEST(CaptionHighlight, PicksTheWordByEmphasis) {
    const CaptionGroup g = groupOf({"один", "2024", "три"});  // words at 1.0, 1.5, 2.0
    const WordIDSet manual{g.words[2].id};
    const CaptionGroup marked(g.words, std::make_shared<const WordIDSet>(manual));
    using E = CaptionStyle::Emphasis;
    struct Case {
        const CaptionGroup* group;
        E emphasis;
        double t;
        std::optional<std::size_t> index;
        bool keyword;
    };
    const Case cases[] =
        {
            {&g, E::none, 1.0, std::nullopt, true}, {&marked, E::none, 1.0, 2, true},
            {&g, E::karaoke, 0.2, 0, false},        {&g, E::karaoke, 1.7, 1, false},
            {&g, E::karaoke, 1.95, 1, false},  // between words: the last one that began
            {&g, E::keyword, 1.0, 1, true},         {&marked, E::keyword, 1.0, 2, true},
        };
    for (const auto& c : cases) {
        const auto [index, keyword] = captionHighlight(*c.group, c.emphasis, c.t);
        EXPECT_EQ(index, c.index) << rawValue(c.emphasis) << " " << c.t;
        EXPECT_EQ(keyword, c.keyword);
    }
}

TEST(CaptionPicture, BoxTextAndHighlightWhereTheyBelong) {
    TextImages images(QSizeF(1920, 1080));
    const CaptionGroup g = groupOf({"ШШШ", "ШШШ"});
    const QImage image = images.rasterizeCaption(g, plainStyle(), std::size_t(1), false, {});
    ASSERT_FALSE(image.isNull());
    const double u = 64;
    // The margin around the box stays clear; the box is red; its left half shows white text and
    // its right half the highlighted (blue) word.
    EXPECT_EQ(countColours(image, QRect(0, 0, image.width(), int(0.5 * u) - 1)).clear,
              image.width() * (int(0.5 * u) - 1));
    const QRect box(int(0.5 * u) + 2, int(0.5 * u) + 2, image.width() - int(u) - 4, image.height() - int(u) - 4);
    EXPECT_GT(countColours(image, box).red, box.width() * box.height() / 3);
    const QRect left(box.left(), box.top(), box.width() / 2, box.height());
    const QRect right(box.center().x(), box.top(), box.width() / 2, box.height());
    EXPECT_GT(countColours(image, left).white, 200);
    EXPECT_EQ(countColours(image, left).blue, 0);
    EXPECT_GT(countColours(image, right).blue, 200);
    EXPECT_EQ(countColours(image, right).white, 0);
}

TEST(CaptionPicture, SizesFollowTheFrameAndTheRules) {
    CaptionStyle style = plainStyle();
    style.fontSize = 60;
    const CaptionGroup g = groupOf({"слово"});
    const QImage small = TextImages(QSizeF(1920, 1080)).rasterizeCaption(g, style, std::nullopt, false, {});
    const QImage large = TextImages(QSizeF(3413, 1920)).rasterizeCaption(g, style, std::nullopt, false, {});
    EXPECT_NEAR(double(large.height()) / small.height(), 1920.0 / 1080, 0.05);

    // One word wider than the allowed width shrinks to 98 percent of it.
    style.fontSize = 400;
    style.boxOpacity = 0;
    const QImage shrunk = TextImages(QSizeF(1920, 1080))
                              .rasterizeCaption(groupOf({"Превосходительство"}), style, std::nullopt, false, {});
    ASSERT_FALSE(shrunk.isNull());
    const double allowed = 1920 * style.maxWidth;
    int inkLeft = shrunk.width(), inkRight = -1;
    for (int y = 0; y < shrunk.height(); ++y)
        for (int x = 0; x < shrunk.width(); ++x)
            if (qAlpha(shrunk.pixel(x, y)) > 128) {
                inkLeft = std::min(inkLeft, x);
                inkRight = std::max(inkRight, x);
            }
    // The letters' ink lies within their advance, which is 98 percent of the allowed width.
    EXPECT_LE(inkRight - inkLeft + 1, allowed * 0.98 + 1);
    EXPECT_GT(inkRight - inkLeft + 1, allowed * 0.9);

    // A line break after a word puts the next one on a new line even when it would fit.
    style.fontSize = 64;
    style.boxOpacity = 1;
    const CaptionGroup two = groupOf({"а", "б"});
    const QImage oneLine = TextImages(QSizeF(1920, 1080)).rasterizeCaption(two, style, std::nullopt, false, {});
    const QImage twoLines =
        TextImages(QSizeF(1920, 1080)).rasterizeCaption(two, style, std::nullopt, false, {two.words[0].id});
    EXPECT_GT(twoLines.height(), oneLine.height() * 1.4);
    EXPECT_LT(twoLines.width(), oneLine.width());
    // A break after the last word adds nothing.
    const QImage lastMarked =
        TextImages(QSizeF(1920, 1080)).rasterizeCaption(two, style, std::nullopt, false, {two.words[1].id});
    EXPECT_EQ(lastMarked.size(), oneLine.size());

    // Keyword treatment enlarges the word; karaoke highlight changes colour only.
    const QImage keyword = TextImages(QSizeF(1920, 1080)).rasterizeCaption(two, style, std::size_t(0), true, {});
    const QImage karaoke = TextImages(QSizeF(1920, 1080)).rasterizeCaption(two, style, std::size_t(0), false, {});
    EXPECT_GT(keyword.height(), oneLine.height());
    EXPECT_EQ(karaoke.size(), oneLine.size());
}

TEST(CaptionPicture, BoxAndShadowThresholds) {
    const CaptionGroup g = groupOf({"текст"});
    for (auto [opacity, drawn] : {std::pair{0.01, false}, std::pair{0.02, true}}) {
        CaptionStyle style = plainStyle();
        style.boxOpacity = opacity;
        const QImage image = TextImages(QSizeF(1920, 1080)).rasterizeCaption(g, style, std::nullopt, false, {});
        // A point inside the box but outside any text: the middle of its left padding.
        const QRgb p = image.pixel(int(0.5 * 64) + 3, image.height() / 2);
        EXPECT_EQ(qAlpha(p) > 0, drawn) << opacity;
    }
    for (auto [shadow, drawn] : {std::pair{0.01, false}, std::pair{0.9, true}}) {
        CaptionStyle style = plainStyle();
        style.boxOpacity = 0;
        style.shadow = shadow;
        const QImage image = TextImages(QSizeF(1920, 1080)).rasterizeCaption(g, style, std::nullopt, false, {});
        int grey = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = qUnpremultiply(image.pixel(x, y));
                if (qAlpha(p) > 20 && qRed(p) < 100) ++grey;  // dark, visible: shadow
            }
        EXPECT_EQ(grey > 0, drawn) << shadow;
    }
}

TEST(CaptionCache, ScreensWithEqualStartsKeepTheirOwnPictures) {
    TextImages images(QSizeF(1280, 720));
    const CaptionGroup a = groupOf({"первый"}, 2.0);
    const CaptionGroup b = groupOf({"второй", "экран"}, 2.0);
    const CaptionStyle style = plainStyle();
    const auto first = images.captionImage(0, a, style, {}, 2.1);
    const auto second = images.captionImage(1, b, style, {}, 2.1);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->size(), second->size());
    EXPECT_EQ(images.captionImage(0, a, style, {}, 2.1), first);
    EXPECT_EQ(images.rasterizations(), 2);
}

TEST(CaptionCache, TitlesReuseBitmapsAndTheCaptionLimitEmptiesAll) {
    TextImages images(QSizeF(1280, 720));
    TitleClip title("Заголовок", 0, 5);
    const auto image = images.titleImage(title);
    ASSERT_TRUE(image && !image->isNull());
    TitleClip moved = title;
    moved.opacity = 0.3;
    moved.position = {0.1, 0.9};
    moved.animation = Animation::zoom;
    EXPECT_EQ(images.titleImage(moved), image);
    EXPECT_EQ(images.rasterizations(), 1);
    for (auto change : std::vector<std::function<void(TitleClip&)>>{
             [](TitleClip& t) { t.text = "Другой"; }, [](TitleClip& t) { t.fontSize = 0.2; },
             [](TitleClip& t) { t.fontID = "serif"; }, [](TitleClip& t) { t.weight = LowerThird::Weight::regular; },
             [](TitleClip& t) {
                 t.color = {1, 0, 0};
             },
             [](TitleClip& t) { t.uppercase = false; }}) {
        TitleClip changed = title;
        change(changed);
        EXPECT_NE(images.titleImage(changed), image);
    }
    EXPECT_EQ(images.rasterizations(), 7);

    const CaptionGroup g = groupOf({"a"});
    CaptionStyle style = plainStyle();
    for (std::size_t i = 0; images.cacheSize() < TextImages::kCaptionLimit; ++i)
        images.captionImage(i, g, style, {}, 1);
    EXPECT_EQ(images.cacheSize(), TextImages::kCaptionLimit);
    const auto last = images.captionImage(999, g, style, {}, 1);
    EXPECT_TRUE(last && !last->isNull());  // still drawn this frame
    EXPECT_EQ(images.cacheSize(), 0u);
    const int before = images.rasterizations();
    images.titleImage(title);
    EXPECT_EQ(images.rasterizations(), before + 1);
}

TEST(CaptionPicture, HandEditedHugeOrBrokenSizesDrawNothing) {
    TextImages images(QSizeF(1920, 1080));
    const CaptionGroup g = groupOf({"слово", "ещё"});
    for (double size : {1e7, 1e300, std::nan(""), -5.0, 0.0}) {
        CaptionStyle style = plainStyle();
        style.fontSize = size;
        EXPECT_TRUE(images.rasterizeCaption(g, style, std::nullopt, false, {}).isNull()) << size;
        TitleClip title("Текст", 0, 1);
        title.fontSize = size;
        EXPECT_TRUE(images.rasterizeTitle(title).isNull()) << size;
    }
    CaptionStyle wide = plainStyle();
    wide.maxWidth = 1e9;
    wide.fontSize = 10000;  // fits the width, but the bitmap would be far too tall
    EXPECT_TRUE(images.rasterizeCaption(groupOf({"a", "b"}), wide, std::nullopt, false, {}).isNull());
    // An ordinary title still draws.
    EXPECT_FALSE(images.rasterizeTitle(TitleClip("Текст", 0, 1)).isNull());
}

// A damaged or hand-edited project costs no more than a frame allows: every style value that
// sets the work is taken within its range, and text beyond the limits draws nothing.
TEST(CaptionPicture, TheCostliestScreenAllowedStaysSmall) {
    // A screen's drawing time follows its bitmap's area (the box, the shadow's blur, the
    // blends) and karaoke draws it once per word: at 1080p the largest screen the limits let
    // through, under every preset and under the style controls' costliest values, keeps to a
    // third of the frame (bench/run captionscreen times it).
    const QSizeF frame(1920, 1080);
    TextImages images(frame);
    std::vector<CaptionStyle> styles;
    for (const auto& preset : CaptionStyle::presets()) styles.push_back(preset.style);
    CaptionStyle costliest = *CaptionStyle::preset("word");
    costliest.fontSize = 140;
    costliest.strokeWidth = 1;
    costliest.shadow = 1;
    costliest.boxOpacity = 1;
    costliest.maxWidth = 0.95;
    costliest.lineSpacing = 0.8;
    costliest.letterSpacing = 0.3;
    costliest.keywordScale = 2;
    styles.push_back(costliest);
    const std::size_t words = TextImages::kMaxCaptionWords + 10;
    const struct {
        const char* name;
        std::size_t letters;
    } screens[] = {{"short words", 5}, {"long words", std::size_t(TextImages::kMaxWordCharacters) + 10}};
    for (const auto& screen : screens) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < words; ++i) texts.push_back(std::string(screen.letters, 'W'));
        const CaptionGroup group = groupOf(texts);
        for (const auto& style : styles) {
            SCOPED_TRACE(std::string(screen.name) + " under " + style.presetID);
            for (const std::size_t highlight : {std::size_t(0), words - 1}) {
                const QImage image = images.rasterizeCaption(group, style, highlight, true, {});
                ASSERT_FALSE(image.isNull());
                EXPECT_LE(double(image.width()) * image.height(), frame.width() * frame.height() / 3)
                    << image.width() << "x" << image.height();
            }
        }
    }
}

TEST(CaptionPicture, DamagedValuesCostBoundedWork) {
    TextImages images(QSizeF(1920, 1080));
    const CaptionGroup g = groupOf({"слово", "ещё", "одно"});
    struct Case {
        const char* name;
        std::function<void(CaptionStyle&)> edit;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"a huge stroke", [](CaptionStyle& s) { s.strokeWidth = 1e6; }},
        {"an infinite stroke", [&](CaptionStyle& s) { s.strokeWidth = inf; }},
        {"a huge shadow", [](CaptionStyle& s) { s.shadow = 1e9; }},
        {"a huge keyword scale",
         [](CaptionStyle& s) {
             s.keywordScale = 1e6;
             s.emphasis = CaptionStyle::Emphasis::karaoke;
         }},
        {"huge letter spacing", [](CaptionStyle& s) { s.letterSpacing = 1e6; }},
        {"negative letter spacing", [](CaptionStyle& s) { s.letterSpacing = -1e6; }},
        {"huge line spacing", [](CaptionStyle& s) { s.lineSpacing = 1e9; }},
        {"the largest size", [](CaptionStyle& s) { s.fontSize = 1e4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptionStyle style = plainStyle();
        c.edit(style);
        const QImage image = images.rasterizeCaption(g, style, std::size_t(1), true, {g.words[0].id, g.words[1].id});
        if (!image.isNull()) {
            EXPECT_LE(double(image.width()) * image.height(), images.maxPixels());
        }
    }
    // The style's own ranges hold: a stroke above the limit draws as the limit.
    CaptionStyle stroked = plainStyle();
    stroked.strokeWidth = TextImages::kMaxStroke;
    CaptionStyle overStroked = plainStyle();
    overStroked.strokeWidth = 1e6;
    EXPECT_EQ(images.rasterizeCaption(g, overStroked, std::nullopt, false, {}),
              images.rasterizeCaption(g, stroked, std::nullopt, false, {}));

    // Too many words, or a word too long, on one screen: what fits is drawn, in a bitmap
    // within the bounds. A word of many megabytes costs no more than a long one.
    std::vector<std::string> many(TextImages::kMaxCaptionWords + 1000, "слово");
    const QImage manyImage = images.rasterizeCaption(groupOf(many), plainStyle(), std::nullopt, false, {});
    ASSERT_FALSE(manyImage.isNull());
    many.resize(TextImages::kMaxCaptionWords);
    EXPECT_EQ(manyImage, images.rasterizeCaption(groupOf(many), plainStyle(), std::nullopt, false, {}));
    const QImage hugeWord =
        images.rasterizeCaption(groupOf({std::string(size_t(8) << 20, 'w')}), plainStyle(), std::nullopt, false, {});
    ASSERT_FALSE(hugeWord.isNull());
    EXPECT_LE(double(hugeWord.width()) * hugeWord.height(), images.maxPixels());

    // A title at the editor's largest size with a long text is fitted to the frame; one longer
    // than the limit draws nothing.
    TitleClip title(std::string(200, 'W'), 0, 1);
    title.fontSize = 0.8;
    const QImage big = images.rasterizeTitle(title);
    ASSERT_FALSE(big.isNull());
    EXPECT_LE(double(big.width()) * big.height(), images.maxPixels());
    title.text = std::string(size_t(TextImages::kMaxTitleCharacters) + 1, 'W');
    EXPECT_TRUE(images.rasterizeTitle(title).isNull());
}

// Two words at the default title size fit a 16:9 frame, with the padding around them.
TEST(TitlePicture, TheDefaultSizeFitsTheFrame) {
    for (QSizeF size : {QSizeF(1920, 1080), QSizeF(1280, 720), QSizeF(640, 360)}) {
        SCOPED_TRACE(size.width());
        TextImages images(size);
        TitleClip title("ЗАГОЛОВОК ВИДЕО", 0, 1);
        const QRectF text = images.titleTextBounds(title);
        ASSERT_FALSE(text.isEmpty());
        EXPECT_LE(text.width(), TextImages::kTitleFitWidth * size.width() + 0.5);
        // A short title keeps its size.
        TitleClip shortTitle("ДА", 0, 1);
        EXPECT_NEAR(images.titleTextBounds(shortTitle).height(), TextImages(size).titleTextBounds(shortTitle).height(),
                    1e-9);
        EXPECT_GT(images.titleTextBounds(shortTitle).height(), 0.5 * 0.28 * size.height());
    }
}

}  // namespace
}  // namespace qev
