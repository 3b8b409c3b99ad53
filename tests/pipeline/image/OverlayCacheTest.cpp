#include "ImageTestUtil.h"
#include "support/TestSupport.h"

#include "pipeline/image/OverlayCache.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace qev;
using namespace qev::test;

namespace {

LowerThird plate(const std::string& name, const std::string& subtitle = {}) {
    LowerThird p;
    p.enabled = true;
    p.name = name;
    p.subtitle = subtitle;
    return p;
}

// Whether any pixel of the box (top-down pixel coordinates) has some alpha.
bool anyInk(const PixelBuffer& b, QRect box) {
    box = box.intersected(QRect(0, 0, b.width(), b.height()));
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (at(b, x, y)[3] > 0) return true;
    return false;
}

}  // namespace

TEST(OverlayCache, PlateCacheKeepsOneEntryKeyedByWholeWidth) {
    OverlayCache cache;
    LowerThird p = plate("Анна");
    auto first = cache.lowerThird(p, 1920);
    ASSERT_TRUE(first);
    EXPECT_EQ(cache.lowerThird(p, 1920), first);
    EXPECT_EQ(cache.lowerThird(p, 1920.9), first);  // same whole width, same key
    auto small = cache.lowerThird(p, 1280);
    ASSERT_TRUE(small);
    EXPECT_NE(small, first);
    EXPECT_NE(cache.lowerThird(p, 1920), first);  // one entry: redrawn after another plate
    LowerThird moved = p;
    moved.position.x = 0.5;  // every field is in the key
    auto again = cache.lowerThird(p, 1920);
    EXPECT_NE(cache.lowerThird(moved, 1920), again);
    EXPECT_FALSE(cache.lowerThird(p, std::nan("")));
}

TEST(OverlayCache, PlateGeometry) {
    // 48-pixel name at 1920: 33.6 pixels of padding at the sides, 26.4 above and below.
    LowerThird p = plate("Name");
    p.fontSize = 48;
    auto l = OverlayCache::layoutLowerThird(p, 1920);
    EXPECT_DOUBLE_EQ(l.padX, 33.6);
    EXPECT_DOUBLE_EQ(l.padY, 26.4);
    EXPECT_DOUBLE_EQ(l.bar, 9.6);
    EXPECT_GT(l.nameWidth, 0);
    EXPECT_DOUBLE_EQ(l.width, 2 * 33.6 + l.nameWidth + 9.6);
    EXPECT_DOUBLE_EQ(l.height, 48 + 2 * 26.4);
    EXPECT_DOUBLE_EQ(l.nameBaseline, 26.4 + 0.22 * 48);
    auto img = OverlayCache::renderLowerThird(p, 1920);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), int(std::ceil(l.width)));
    EXPECT_EQ(img->height(), int(std::ceil(l.height)));

    // Two thirds of everything at 1280.
    auto small = OverlayCache::layoutLowerThird(p, 1280);
    EXPECT_NEAR(small.nameSize, 32, 1e-9);
    EXPECT_NEAR(small.padX, 33.6 * 2 / 3, 1e-9);
    EXPECT_NEAR(small.nameWidth, l.nameWidth * 2 / 3, l.nameWidth * 0.03);

    // With a subtitle: u = 0.6 a, a gap of 0.3 a, the subtitle under the name.
    LowerThird two = plate("Name", "Role");
    auto t = OverlayCache::layoutLowerThird(two, 1920);
    EXPECT_DOUBLE_EQ(t.subtitleSize, 24);
    EXPECT_DOUBLE_EQ(t.height, 24 + 12 + 40 + 2 * 22);
    EXPECT_DOUBLE_EQ(t.nameBaseline, 22 + 24 + 12 + 0.22 * 40);
    EXPECT_DOUBLE_EQ(t.subtitleBaseline, 22 + 0.22 * 24);
    EXPECT_TRUE(OverlayCache::layoutLowerThird(plate("Name", "   "), 1920).hasSubtitle);  // spaces count
    EXPECT_FALSE(OverlayCache::layoutLowerThird(plate("Name", ""), 1920).hasSubtitle);

    // Padding alone: no text, no bar.
    LowerThird empty = plate("");
    empty.showBar = false;
    auto e = OverlayCache::renderLowerThird(empty, 1920);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->width(), 56);   // 2 x 0.7 x 40
    EXPECT_EQ(e->height(), 84);  // 40 + 2 x 0.55 x 40
    LowerThird zero = plate("Name");
    zero.fontSize = 0;
    EXPECT_FALSE(OverlayCache::renderLowerThird(zero, 1920));

    // A radius beyond half the height is cut to a pill.
    LowerThird pill = plate("Name");
    pill.cornerRadius = 500;
    EXPECT_DOUBLE_EQ(OverlayCache::layoutLowerThird(pill, 1920).cornerRadius, 42);
}

TEST(OverlayCache, PlatePixels) {
    LowerThird p = plate("Иван Петров", "Ведущий");
    p.backgroundOpacity = 0.6;
    auto l = OverlayCache::layoutLowerThird(p, 1920);
    auto img = OverlayCache::renderLowerThird(p, 1920);
    ASSERT_TRUE(img);
    int h = img->height();
    // The bar: accent colour, opaque, along the left edge (away from the rounded corners).
    EXPECT_PX_NEAR(at(*img, 2, h / 2), (Px{199, 214, 48, 255}), 1);
    // The background: black at 0.6 where there is no text.
    EXPECT_PX_NEAR(at(*img, int(l.bar + l.padX / 2), h / 2), (Px{0, 0, 0, 153}), 1);
    // The corners are rounded: the very corner pixel is (nearly) empty.
    EXPECT_LT(at(*img, img->width() - 1, 0)[3], 40);
    // Text: ink inside the name's box and inside the subtitle's box.
    auto inkBox = [&](double baseline, double size, double width) {
        int top = int(h - baseline - 0.8 * size), bottom = int(h - baseline);
        return QRect(int(l.bar + l.padX), top, int(width), bottom - top);
    };
    auto isWhite = [&](QRect box) {
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (at(*img, x, y)[2] > 150) return true;
        return false;
    };
    EXPECT_TRUE(isWhite(inkBox(l.nameBaseline, l.nameSize, l.nameWidth)));
    EXPECT_TRUE(isWhite(inkBox(l.subtitleBaseline, l.subtitleSize, l.subtitleWidth)));

    // No background: only bar and text have ink.
    LowerThird clear = plate("Иван");
    clear.backgroundOpacity = 0.005;
    auto c = OverlayCache::renderLowerThird(clear, 1920);
    ASSERT_TRUE(c);
    auto cl = OverlayCache::layoutLowerThird(clear, 1920);
    EXPECT_EQ(at(*c, int(cl.bar + cl.padX / 2), c->height() / 2)[3], 0);
    EXPECT_EQ(at(*c, 2, c->height() / 2)[3], 255);
    EXPECT_TRUE(anyInk(*c, QRect(int(cl.bar + cl.padX), 0, int(cl.nameWidth), c->height())));
    EXPECT_FALSE(anyInk(*c, QRect(int(cl.bar + 2), 0, int(cl.padX / 2), c->height())));
    EXPECT_FALSE(anyInk(*c, QRect(int(cl.bar + 1), 0, c->width(), int(cl.padY / 2))));  // above the text
}

TEST(OverlayCache, ImagesAreDecodedOnceByPath) {
    TempDir dir;
    OverlayCache cache;
    auto file = dir / "logo.png";
    QImage img(6, 4, QImage::Format_ARGB32);
    img.fill(QColor(255, 0, 0, 128));
    ASSERT_TRUE(img.save(QString::fromStdString(file.string())));
    auto first = cache.image(file.string());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 6);
    EXPECT_EQ(first->height(), 4);
    EXPECT_PX_NEAR(at(*first, 0, 0), (Px{0, 0, 128, 128}), 1);  // premultiplied
    std::filesystem::remove(file);
    EXPECT_EQ(cache.image(file.string()), first);  // kept although the file is gone
    EXPECT_FALSE(cache.image((dir / "missing.png").string()));
    EXPECT_FALSE(cache.image((dir / "missing.png").string()));
}
