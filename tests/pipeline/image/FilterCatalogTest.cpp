/*
 * Checks the colour-look catalog: which .cube texts and files parse and which are refused, the
 * formulas behind the built-in looks, and the 33-point cubes generated from them. It also checks
 * how FilterCatalog caches cubes and swatch images. A cube read successfully is kept and served
 * again even after its file is gone. A failed read is not kept, so a mended file is read anew on
 * the next request.
 */
#include "ImageTestUtil.h"
#include "support/TestSupport.h"

#include "pipeline/image/FilterCatalog.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace qev;
using namespace qev::test;

namespace {

// Eight "i j k" lines with i fastest, a whole size-2 cube. With a one-character sep each line is
// six characters, so substr(6) drops the first entry and substr(12) the first two.
std::string eightEntries(const char* sep = "\n") {
    std::string s;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                s += std::to_string(i) + " " + std::to_string(j) + " " + std::to_string(k) + sep;
    return s;
}

// An id not among the built-ins falls back to none, which has no cube.
ColorFilter builtIn(const std::string& id) {
    for (const auto& f : ColorFilter::builtIn())
        if (f.id == id) return f;
    return ColorFilter::none();
}

}  // namespace

TEST(CubeFile, ParsingRules) {
    struct Case {
        const char* name;
        std::string text;
        int dimension;  // 0: no cube
    };
    // Cuts the text before its last line, leaving seven of the eight entries a size-2 cube needs.
    std::string seven = eightEntries().substr(0, eightEntries().rfind("1 1 1"));
    // The cases show that keywords match in any case and the last size line wins, wherever it
    // stands. A line counts as an entry when it holds three space-separated numbers and no fourth.
    // CR, VT, FF and the Unicode line separators all end a line. Sizes 1 and 129, and any invalid
    // UTF-8, give no cube.
    const Case cases[] = {
        {"size 2, eight entries", "LUT_3D_SIZE 2\n" + eightEntries(), 2},
        {"seven entries", "LUT_3D_SIZE 2\n" + seven, 0},
        {"size 129", "LUT_3D_SIZE 129\n" + eightEntries(), 0},
        {"size 1", "LUT_3D_SIZE 1\n0 0 0\n", 0},
        {"no size", eightEntries(), 0},
        {"size not a number", "LUT_3D_SIZE two\n" + eightEntries(), 0},
        {"lower-case keywords", "title \"x\"\nlut_3d_size 2\n" + eightEntries(), 2},
        {"CR LF", "TITLE \"x\"\r\nLUT_3D_SIZE 2\r\n" + eightEntries("\r\n"), 2},
        {"lone CR, VT, FF, LS, PS, NEL",
         "LUT_3D_SIZE 2\r0 0 0\v1 0 0\f0 1 0\u20281 1 0\u20290 0 1\u00851 0 1\n0 1 1\n1 1 1", 2},
        {"comments and blank lines", "# a look\n\n   \nLUT_3D_SIZE 2\n#0 0 0\n" + eightEntries(), 2},
        {"trailing words count once", "LUT_3D_SIZE 2\n0 0 0 # word\n" + eightEntries().substr(6), 2},
        {"four numbers ignored", "LUT_3D_SIZE 2\n0 0 0 0\n" + eightEntries(), 2},
        {"two numbers ignored", "LUT_3D_SIZE 2\n0 0\n" + eightEntries(), 2},
        {"tabs are no separator", "LUT_3D_SIZE 2\n0\t0\t0\n" + seven, 0},
        {"domain lines have no effect", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\nLUT_3D_SIZE 2\n" + eightEntries(), 2},
        {"1D size skipped", "LUT_1D_SIZE 4\nLUT_3D_SIZE 2\n" + eightEntries(), 2},
        {"data before the size", eightEntries() + "LUT_3D_SIZE 2\n", 2},
        {"later size wins", "LUT_3D_SIZE 3\n" + eightEntries() + "LUT_3D_SIZE 2\n", 2},
        {"number forms", "LUT_3D_SIZE 2\n+0.5 .5 5.\n1e-1 -2E+1 0\n" + eightEntries().substr(12), 2},
        {"not numbers", "LUT_3D_SIZE 2\n0x1 1e 0\n" + seven, 0},
        {"indented", "  \tLUT_3D_SIZE 2\n" + eightEntries(), 2},
        {"invalid UTF-8", "LUT_3D_SIZE 2\n\xff\xfe\n" + eightEntries(), 0},
    };
    for (const auto& c : cases) {
        auto cube = FilterCatalog::parseCubeText(c.text);
        if (c.dimension == 0) {
            EXPECT_FALSE(cube) << c.name;
        } else {
            ASSERT_TRUE(cube) << c.name;
            EXPECT_EQ(cube->dimension, c.dimension) << c.name;
            // Each entry is stored as four floats, so a size-2 cube holds 2³ x 4 = 32.
            EXPECT_EQ(cube->data.size(), size_t(c.dimension * c.dimension * c.dimension * 4)) << c.name;
        }
    }
    // Values are kept as written, in file order, with alpha 1.
    auto cube = FilterCatalog::parseCubeText("LUT_3D_SIZE 2\n+0.5 .5 5.\n1e-1 -2E+1 0\n" + eightEntries().substr(12));
    ASSERT_TRUE(cube);
    // "+0.5 .5 5." reads as 0.5, 0.5, 5 and "1e-1 -2E+1 0" as 0.1, -20, 0, each followed by alpha
    // 1. Values outside 0..1 are kept, not clamped.
    EXPECT_EQ(std::vector<float>(cube->data.begin(), cube->data.begin() + 8),
              (std::vector<float>{0.5f, 0.5f, 5.0f, 1.0f, 0.1f, -20.0f, 0.0f, 1.0f}));
}

TEST(CubeFile, UnreadableFileGivesNothing) {
    // A missing path and a folder both give no cube.
    EXPECT_FALSE(FilterCatalog::parseCube("/no/such/file.cube"));
    TempDir dir;
    EXPECT_FALSE(FilterCatalog::parseCube(dir.path().string()));  // a folder
}

TEST(BuiltInLooks, FormulasAndGeneratedCube) {
    // At strength 0.3, sCurve keeps 0, 0.5 and 1 fixed, and strength 0 leaves 0.2 as it is.
    EXPECT_FLOAT_EQ(FilterCatalog::sCurve(0.5f, 0.3f), 0.5f);
    EXPECT_FLOAT_EQ(FilterCatalog::sCurve(0.0f, 0.3f), 0.0f);
    EXPECT_FLOAT_EQ(FilterCatalog::sCurve(1.0f, 0.3f), 1.0f);
    EXPECT_FLOAT_EQ(FilterCatalog::sCurve(0.2f, 0.0f), 0.2f);
    auto grey = FilterCatalog::saturate({0.8f, 0.1f, 0.3f}, 0);
    EXPECT_FLOAT_EQ(grey.r, grey.b);

    auto warm = FilterCatalog::generate("warm");
    ASSERT_TRUE(warm);
    EXPECT_EQ(warm->dimension, 33);
    // 33³ = 35937 entries x 4 floats x 4 bytes = 574992.
    EXPECT_EQ(warm->data.size() * sizeof(float), 574992u);
    // Grid point (16, 16, 16) is the input (0.5, 0.5, 0.5).
    size_t e = size_t((16 * 33 + 16) * 33 + 16) * 4;
    // Warm moves mid-grey to 0.55, 0.515, 0.46 before the s-curve at strength 0.08, so red goes up
    // and blue goes down.
    EXPECT_FLOAT_EQ(warm->data[e + 0], FilterCatalog::sCurve(0.55f, 0.08f));
    EXPECT_FLOAT_EQ(warm->data[e + 1], FilterCatalog::sCurve(0.515f, 0.08f));
    EXPECT_FLOAT_EQ(warm->data[e + 2], FilterCatalog::sCurve(0.46f, 0.08f));
    EXPECT_EQ(warm->data[e + 3], 1.0f);
    // Outputs are clamped: warm pushes red past 1 at the top corner.
    size_t top = size_t((32 * 33 + 32) * 33 + 32) * 4;
    EXPECT_EQ(warm->data[top], 1.0f);
    // Mono gives three equal channels, sepia maps red to 1.07 x r + 0.04 and blue to 0.78 x b, and
    // an unknown id passes the colour through.
    auto mono = FilterCatalog::look("mono", {0.9f, 0.2f, 0.4f});
    EXPECT_EQ(mono.r, mono.g);
    EXPECT_EQ(mono.g, mono.b);
    auto sepia = FilterCatalog::look("sepia", {0.5f, 0.5f, 0.5f});
    EXPECT_FLOAT_EQ(sepia.r, 1.07f * 0.5f + 0.04f);
    EXPECT_FLOAT_EQ(sepia.b, 0.78f * 0.5f);
    auto same = FilterCatalog::look("unknown", {0.1f, 0.2f, 0.3f});
    EXPECT_EQ(same.g, 0.2f);
}

TEST(FilterCatalogCache, NoneFilesAndSwatches) {
    FilterCatalog catalog;
    EXPECT_FALSE(catalog.cube(ColorFilter::none()));
    auto vivid = catalog.cube(builtIn("vivid"));
    ASSERT_TRUE(vivid);
    // Equal pointers show that the second request reuses the first cube.
    EXPECT_EQ(catalog.cube(builtIn("vivid")), vivid);  // served from the cache

    TempDir dir;
    auto good = dir / "Good.cube";
    writeFile(good, "LUT_3D_SIZE 2\n" + eightEntries());
    auto first = catalog.cube(ColorFilter::imported(good.string()));
    ASSERT_TRUE(first);
    // The file is gone, yet the same cube comes back without another read.
    std::filesystem::remove(good);
    EXPECT_EQ(catalog.cube(ColorFilter::imported(good.string())), first);  // read once

    auto broken = dir / "Broken.cube";
    // A size line with no entries fails.
    writeFile(broken, "LUT_3D_SIZE 2\n");
    EXPECT_FALSE(catalog.cube(ColorFilter::imported(broken.string())));
    writeFile(broken, "LUT_3D_SIZE 2\n" + eightEntries());
    EXPECT_TRUE(catalog.cube(ColorFilter::imported(broken.string())));  // not remembered: read again

    // Swatches come out at 64 x 40 here. None shows the reference image unchanged, and so does an
    // imported file that cannot be read.
    QImage reference = FilterCatalog::referenceImage(QSize(64, 40));
    QImage none = catalog.swatch(ColorFilter::none());
    EXPECT_EQ(none.size(), QSize(64, 40));
    EXPECT_EQ(none, reference);
    QImage sepia = catalog.swatch(builtIn("sepia"));
    EXPECT_EQ(sepia.size(), QSize(64, 40));
    EXPECT_NE(sepia, reference);
    // The cached swatch shares its pixel data with the first one returned.
    EXPECT_EQ(catalog.swatch(builtIn("sepia")).constBits(), sepia.constBits());  // cached
    EXPECT_EQ(catalog.swatch(ColorFilter::imported("/missing.cube")), reference);
}

TEST(FilterCatalogCache, EveryBuiltInLookHasACubeExceptNone) {
    // There are twelve built-ins, and every one except none gets a 33-point cube from the shared
    // catalog.
    ASSERT_EQ(ColorFilter::builtIn().size(), 12u);
    for (const auto& f : ColorFilter::builtIn()) {
        auto c = FilterCatalog::shared().cube(f);
        EXPECT_EQ(bool(c), f.id != "none") << f.id;
        if (c) {
            EXPECT_EQ(c->dimension, 33) << f.id;
        }
    }
}

TEST(FilterCatalogCache, ReferenceImage) {
    QImage img = FilterCatalog::referenceImage(QSize(64, 40));
    ASSERT_EQ(img.size(), QSize(64, 40));
    // The skin rectangle at (18, 8, 28, 24) from the bottom-left corner.
    QRgb skin = img.pixel(20, 40 - 10);
    // The skin rectangle is measured from the bottom-left corner, so 10 up from the bottom is row
    // 40 - 10 = 30 from the top.
    EXPECT_NEAR(qRed(skin), 219, 1);
    EXPECT_NEAR(qGreen(skin), 163, 1);
    EXPECT_NEAR(qBlue(skin), 133, 1);
    // Gradient: bluish at the bottom-left, warm at the top-right.
    QRgb bl = img.pixel(0, 39), tr = img.pixel(63, 0);
    EXPECT_LT(qRed(bl), qBlue(bl));
    EXPECT_GT(qRed(tr), qBlue(tr));
    // 0.15 x 255 ≈ 38 and 0.95 x 255 ≈ 242, each allowed 6 either way.
    EXPECT_NEAR(qRed(bl), 0.15 * 255, 6);
    EXPECT_NEAR(qRed(tr), 0.95 * 255, 6);
}
