// Fonts and colours that need Qt's GUI side: the font entries resolve to installed families
// with the weight rule, missing ones fall back to the interface font, and picker colours convert
// to sRGB components.
#include "settings/ColorRGB.h"
#include "settings/LowerThird.h"
#include "settings/PlateFont.h"
#include "support/TestSupport.h"

#include <QColor>
#include <QColorSpace>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace qev;

// The ids are checked in exact order. The titles go into a set, so a repeated family would leave
// it under 10. withID matches case-sensitively, so "Menlo" finds nothing.
TEST(PlateFont, TheTenEntriesKeepTheirIds) {
    std::vector<std::string> ids;
    std::set<std::string> titles;
    for (const auto& font : PlateFont::all()) {
        ids.push_back(font.id);
        titles.insert(font.title);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"system", "rounded", "serif", "mono", "helvetica", "avenir", "futura",
                                             "georgia", "didot", "menlo"}));
    EXPECT_EQ(titles.size(), 10u) << "every entry names a different family";
    EXPECT_EQ(PlateFont::withID("menlo")->title, "DejaVu Sans Mono");
    EXPECT_EQ(PlateFont::withID("Menlo"), std::nullopt);
}

TEST(PlateFont, EveryEntryIsInstalledAndItsTitleNamesTheFamilyUsed) {
    // tools/install-deps installs the families; the title is what the user sees in the picker.
    for (const auto& entry : PlateFont::all()) {
        // The requested size 40 must come back as pixelSize 40, and the family must be the entry's
        // title rather than a substitute.
        QFont font = entry.nsFont(40, QFont::Normal);
        EXPECT_EQ(font.family().toStdString(), entry.title) << entry.id;
        EXPECT_TRUE(QFontDatabase::hasFamily(font.family())) << entry.id << ": " << entry.title << " is not installed";
        // A family shipped by two foundries is reported as "Family [foundry]".
        QString matched = QFontInfo(font).family().section(QStringLiteral(" ["), 0, 0);
        EXPECT_EQ(matched.toStdString(), entry.title) << entry.id << " is matched to another family";
        EXPECT_EQ(font.pixelSize(), 40);
    }
}

// For a named family, DemiBold and Bold set the bold trait with scale weights 7 and 9. Heavier
// weights set the trait with scale 5 and come out as QFont::Bold. Medium and lighter keep no
// trait, scale 5, and QFont::Normal.
TEST(PlateFont, WeightRuleForNamedFamilies) {
    struct Case {
        int weight;
        bool boldTrait;
        int scaleWeight;
        QFont::Weight qtWeight;
    };
    const Case cases[] = {
        {QFont::Normal, false, 5, QFont::Normal}, {QFont::DemiBold, true, 7, QFont::DemiBold},
        {QFont::Bold, true, 9, QFont::Bold},      {QFont::Black, true, 5, QFont::Bold},
        {QFont::ExtraBold, true, 5, QFont::Bold}, {QFont::Medium, false, 5, QFont::Normal},
        {QFont::Light, false, 5, QFont::Normal},
    };
    const PlateFont futura = *PlateFont::withID("futura");
    for (const auto& c : cases) {
        auto request = PlateFont::familyRequest(c.weight);
        EXPECT_EQ(request.boldTrait, c.boldTrait) << c.weight;
        EXPECT_EQ(request.scaleWeight, c.scaleWeight) << c.weight;
        QFont font = futura.nsFont(30, c.weight);
        EXPECT_EQ(font.weight(), c.qtWeight) << c.weight;
    }
    // The interface font and its designs take the weight as given.
    EXPECT_EQ(PlateFont::all().front().nsFont(30, QFont::DemiBold).weight(), QFont::DemiBold);
    EXPECT_EQ(PlateFont::withID("rounded")->nsFont(30, QFont::Black).weight(), QFont::Black);
    // fontWeight maps the plate's semibold choice to QFont::DemiBold.
    EXPECT_EQ(fontWeight(LowerThird::Weight::semibold), QFont::DemiBold);
}

TEST(PlateFont, MissingFamiliesFallBackToTheInterfaceFont) {
    // Neither entry is in the list. The first names a family that is not installed; the second
    // names the "rounded" design instead of a family.
    const PlateFont missing{"x", "Nowhere", "No Such Family 12345"};
    const PlateFont missingDesign{"y", "Nowhere", "rounded"};
    // A fractional size of 33.4 ends as pixelSize 33, and the requested weight carries over to the
    // fallback font.
    QFont font = missing.nsFont(33.4, QFont::Bold);
    EXPECT_EQ(font.family(), QString::fromLatin1(PlateFont::interfaceFamily));
    EXPECT_EQ(font.pixelSize(), 33);
    EXPECT_EQ(font.weight(), QFont::Bold);
    // Nonsense sizes still give a usable font.
    EXPECT_GE(missing.nsFont(0, QFont::Normal).pixelSize(), 1);
    EXPECT_GE(missing.nsFont(std::numeric_limits<double>::quiet_NaN(), QFont::Normal).pixelSize(), 1);
    // A design name is resolved to its family, Comfortaa, rather than falling back to the
    // interface font.
    EXPECT_EQ(missingDesign.nsFont(20, QFont::Normal).family().toStdString(), "Comfortaa");
}

TEST(PlateFont, ListIsSafeToTouchFromSeveralThreads) {
    std::vector<std::thread> threads;
    std::vector<std::size_t> sizes(8);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Each thread adds the list size, 10, to the length of the default plate's font id,
        // "system", which is 6, giving the 16 checked below.
        threads.emplace_back([&sizes, i] { sizes[i] = PlateFont::all().size() + LowerThird{}.font().id.size(); });
    }
    for (auto& t : threads) t.join();
    for (auto size : sizes) EXPECT_EQ(size, 10u + 6u);
}

TEST(ColorRGBConversion, PickerColoursBecomeSRGBComponents) {
    EXPECT_EQ(ColorRGB(QColor(Qt::red)), ColorRGB(1, 0, 0));
    EXPECT_EQ(ColorRGB(QColor()), ColorRGB(0, 0, 0)) << "an invalid colour gives black";
    // Other models are converted; alpha is dropped.
    ColorRGB fromHsv(QColor::fromHsvF(1.0f / 3.0f, 1, 1, 0.25f));
    EXPECT_NEAR(fromHsv.r, 0, 1e-4);
    EXPECT_NEAR(fromHsv.g, 1, 1e-4);
    EXPECT_NEAR(fromHsv.b, 0, 1e-4);
    ColorRGB fromCmyk(QColor::fromCmykF(0, 1, 1, 0));
    EXPECT_NEAR(fromCmyk.r, 1, 1e-4);
    EXPECT_NEAR(fromCmyk.g, 0, 1e-4);
    // Extended-range colours keep components beyond 0 to 1.
    ColorRGB extended(QColor::fromRgbF(1.5f, -0.25f, 0.5f));
    EXPECT_NEAR(extended.r, 1.5, 1e-3);
    EXPECT_NEAR(extended.g, -0.25, 1e-3);
    EXPECT_NEAR(extended.b, 0.5, 1e-3);
    // And back.
    QColor back = ColorRGB(0.2, 0.4, 0.6).qColor();
    EXPECT_NEAR(back.redF(), 0.2, 1e-3);
    EXPECT_NEAR(back.blueF(), 0.6, 1e-3);
    // The way back always gives an opaque colour.
    EXPECT_EQ(back.alphaF(), 1.0f);
}

int main(int argc, char** argv) {
    // This is called before the application object exists, so nothing below runs ahead of it.
    qev::test::keepOutOfUserFolders();
    // QGuiApplication must exist before QFont or QFontDatabase is used. It also takes Qt's own
    // options out of argc and argv before gtest reads the rest.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
