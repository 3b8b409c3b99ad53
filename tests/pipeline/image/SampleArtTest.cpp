#include "ImageTestUtil.h"

#include "pipeline/image/SampleArt.h"

#include <gtest/gtest.h>

using namespace qev;
using namespace qev::test;

namespace {
// Spec drawings use bottom-up coordinates; buffers are top-down.
Px atUp(const PixelBuffer& b, int x, int y) { return at(b, x, 719 - y); }
int maskUp(const PixelBuffer& b, int x, int y) { return g8(b, x, 719 - y); }
Px rgb(double r, double g, double b) {
    return {int(std::lround(b * 255)), int(std::lround(g * 255)), int(std::lround(r * 255)), 255};
}
}  // namespace

TEST(SampleArt, PicturesAreDrawnToTheirCoordinates) {
    auto person = SampleArt::person();
    auto mask = SampleArt::personMask();
    auto screen = SampleArt::screen();
    ASSERT_TRUE(person && mask && screen);
    for (auto* b : {person.get(), mask.get(), screen.get()}) {
        EXPECT_EQ(b->width(), 1280);
        EXPECT_EQ(b->height(), 720);
    }
    EXPECT_EQ(person->format(), PixelFormat::BGRA);
    EXPECT_EQ(mask->format(), PixelFormat::Gray8);
    EXPECT_EQ(SampleArt::person(), person);  // made once

    // Without an installed photo: the drawn figure in its room.
    EXPECT_PX_NEAR(atUp(*person, 640, 100), rgb(0.16, 0.42, 0.45), 1);  // shirt
    EXPECT_PX_NEAR(atUp(*person, 640, 420), rgb(0.87, 0.68, 0.56), 1);  // face
    EXPECT_PX_NEAR(atUp(*person, 640, 590), rgb(0.24, 0.16, 0.12), 1);  // hair, upper half disc
    EXPECT_PX_NEAR(atUp(*person, 640, 40), rgb(0.16, 0.42, 0.45), 1);   // body over the floor
    EXPECT_PX_NEAR(atUp(*person, 100, 40), rgb(0.45, 0.36, 0.30), 1);   // floor
    EXPECT_PX_NEAR(atUp(*person, 589, 447), rgb(0.2, 0.14, 0.12), 2);   // an eye
    Px wall = atUp(*person, 600, 700);
    EXPECT_NEAR(wall[2], 0.93 * 255, 6);

    // The mask is white exactly where the figure is.
    EXPECT_EQ(maskUp(*mask, 640, 100), 255);
    EXPECT_EQ(maskUp(*mask, 640, 590), 255);
    EXPECT_EQ(maskUp(*mask, 589, 447), 255);  // eyes are not holes
    EXPECT_EQ(maskUp(*mask, 100, 40), 0);
    EXPECT_EQ(maskUp(*mask, 640, 640), 0);   // above the hair
    EXPECT_EQ(maskUp(*mask, 1100, 300), 0);  // the plant is not the person
    for (int y = 0; y < 720; y += 7)
        for (int x = 0; x < 1280; x += 7) {
            if (maskUp(*mask, x, y) == 0) {
                ASSERT_NE(atUp(*person, x, y), rgb(0.16, 0.42, 0.45)) << x << "," << y;
            }
        }

    EXPECT_PX_NEAR(atUp(*screen, 600, 690), rgb(0.18, 0.18, 0.22), 1);  // title bar
    EXPECT_PX_NEAR(atUp(*screen, 33, 691), rgb(0.98, 0.37, 0.33), 1);   // first window button
    EXPECT_PX_NEAR(atUp(*screen, 500, 587), rgb(0.19, 0.84, 0.78), 1);  // heading
    EXPECT_PX_NEAR(atUp(*screen, 100, 20), rgb(0.15, 0.15, 0.19), 1);   // sidebar
}
