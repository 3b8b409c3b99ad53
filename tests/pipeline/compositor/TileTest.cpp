// Call tiles: order, layout per style and stage side, placeholders, labels and the glide.
#include "CompositorTestUtil.h"

namespace qev::test {
namespace {

// Colour a tile shows where its participant has sent no picture. The centre checks compare against
// it with tolerance 0, so it must match the compositor's placeholder exactly.
const Px kPlaceholder = rgb(31, 31, 36);  // (0.12, 0.12, 0.14)

// Builds a compositor for a call with the local tile first, then guestCount guests named "Гость
// 1", "Гость 2" and so on. It runs on a clock the test sets through now, and Frames collects each
// rendered frame.
struct TileRig {
    Compositor c;
    Frames f;
    std::vector<QUuid> guests;
    // Seconds on the compositor's clock. Time moves only when a test assigns this or calls render.
    double now = 0;

    // withFrames is how many guests, counted from the first, get a picture; -1 gives every guest
    // one. TileRig(3, 2) leaves the third guest without a picture, so its tile shows the
    // placeholder.
    explicit TileRig(int guestCount, int withFrames = -1) {
        f.attach(c);
        // The clock lambda captures this, so the rig must stay at one address while the compositor
        // can call it.
        c.setClock([this] { return now; });
        // The camera picture fills the local tile; the centre checks compare it with kCam.
        c.updateCamera(sampleOf(solid(64, 36, kCam)));
        std::vector<Compositor::Participant> order{{Compositor::localTileID, "Я"}};
        for (int i = 0; i < guestCount; ++i) {
            guests.push_back(QUuid::createUuid());
            order.push_back({guests.back(), "Гость " + std::to_string(i + 1)});
            // Guest i gets a solid green of 40 x (i + 1): 40 for the first guest and 80 for the
            // second. This lets the centre checks tell the tiles apart.
            if (withFrames < 0 || i < withFrames)
                c.updateParticipant(guests.back(), solid(32, 18, rgb(0, 40 * (i + 1), 0)));
        }
        // The order given here is the tile order, so the local tile takes the first slot in every
        // layout.
        c.setParticipants(order);
    }
    // The frame once every tile has reached its place (a changed layout makes tiles glide).
    const Frames::Frame& render(const RenderConfig& config) {
        // The first tick applies the config and may start a glide. The second tick comes one
        // second later, well past the 0.38 s glide timed below, so every tile is drawn in its
        // final place.
        c.configure(config);
        c.tick();
        now += 1;
        c.tick();
        return f.frames.back();
    }
    // A missing tile records a failure but returns an empty rect, so the test still reports its
    // other checks.
    QRectF rect(const Frames::Frame& frame, const QUuid& id) {
        auto it = frame.tiles.find(id);
        EXPECT_NE(it, frame.tiles.end());
        return it == frame.tiles.end() ? QRectF() : it->second;
    }
    // Tile rects are fractions of the frame. Scaling the centre by the buffer's width and height
    // gives the pixel to sample.
    Px centre(const QRectF& r) {
        const PixelBuffer& b = f.pixels();
        return at(b, int(r.center().x() * b.width()), int(r.center().y() * b.height()));
    }
};

// Names are off by default so no label covers the pixels the tests sample; the label tests switch
// them back on.
RenderConfig scene(SceneKind kind, CallLayout::Style style = CallLayout::Style::grid) {
    RenderConfig config;
    config.scene = kind;
    config.callLayout.style = style;
    config.callLayout.showNames = false;
    return config;
}

TEST(CompositorTiles, FourTilesInTwoColumnsShrinkToTheGridArea) {
    TileRig r(3, 2);  // the third guest has sent no picture yet
    const auto& frame = r.render(scene(SceneKind::grid));
    // The guest without a picture still has a tile: tiles follow the participant list, not the
    // pictures received.
    ASSERT_EQ(frame.tiles.size(), 4u);
    // tiles 889.00 x 500.06, x0 = 59.48, the block's top 28.42 below the top edge.
    const double w = 889.0035, h = 500.0645, x0 = 59.4782, y0 = 28.4178, pitch = 23.04 + w;
    expectRect(r.rect(frame, Compositor::localTileID), hd(x0, y0, w, h));
    expectRect(r.rect(frame, r.guests[0]), hd(x0 + pitch, y0, w, h));
    expectRect(r.rect(frame, r.guests[1]), hd(x0, y0 + h + 23.04, w, h));
    expectRect(r.rect(frame, r.guests[2]), hd(x0 + pitch, y0 + h + 23.04, w, h));
    EXPECT_PX_NEAR(r.centre(r.rect(frame, Compositor::localTileID)), kCam, 0);
    EXPECT_PX_NEAR(r.centre(r.rect(frame, r.guests[0])), rgb(0, 40, 0), 0);
    EXPECT_PX_NEAR(r.centre(r.rect(frame, r.guests[1])), rgb(0, 80, 0), 0);
    EXPECT_PX_NEAR(r.centre(r.rect(frame, r.guests[2])), kPlaceholder, 0) << "no picture: placeholder";
    // With showNames off, nothing is drawn over the tiles.
    EXPECT_TRUE(frame.overlays.empty());
}

TEST(CompositorTiles, ShortLastRowsAreCentred) {
    struct Case {
        int guests;
        int columns;
    };
    // Each case gives a guest count and the column count expected for it: 3 tiles take 2 columns,
    // 5 tiles take 3.
    for (Case k : {Case{2, 2}, Case{4, 3}}) {
        TileRig r(k.guests);
        const auto& frame = r.render(scene(SceneKind::grid));
        // Worked for 5 tiles in 3 columns: rows = 2 and inLast = 2. The last row therefore starts
        // pitch x (3 - 2) / 2, half a pitch, right of the first column.
        int n = k.guests + 1, rows = (n + k.columns - 1) / k.columns;
        ASSERT_EQ(int(frame.tiles.size()), n);
        QRectF first = r.rect(frame, Compositor::localTileID);
        // The pitch comes from the first two tiles, which share the top row in both cases.
        double pitch = r.rect(frame, r.guests[0]).x() - first.x();
        int inLast = n - k.columns * (rows - 1);
        // Tile t is guests[t - 1] because the local tile is tile 0. The last row's first tile is
        // tile columns x (rows - 1).
        QRectF lastRowFirst = r.rect(frame, r.guests[size_t(k.columns * (rows - 1) - 1)]);
        EXPECT_NEAR(lastRowFirst.x(), first.x() + pitch * (k.columns - inLast) / 2, 1e-9) << n << " tiles";
        // The block is centred: as much room left of the first column as right of the last.
        double right = first.x() + pitch * (k.columns - 1) + first.width();
        // Rect coordinates run from 0 to 1, so the room to the right of the block is 1 - right.
        EXPECT_NEAR(first.x(), 1 - right, 1e-9);
    }
}

// No participant list and no clock are set. A single tick with showNames on must still give one
// frame holding just the local tile.
TEST(CompositorTiles, NoCallGivesTheLocalTileAloneWithoutLabel) {
    Compositor c;
    Frames f;
    f.attach(c);
    c.updateCamera(sampleOf(solid(64, 36, kCam)));
    RenderConfig config = scene(SceneKind::grid);
    config.callLayout.showNames = true;
    c.configure(config);
    c.tick();
    ASSERT_EQ(f.count(), 1u);
    // Worked: 1022.4 x 16 / 9 = 1817.6, and (1862.4 - 1817.6) / 2 = 22.4 plus the 28.8 margin
    // gives x 51.2. The sampled pixel, 120 right of the tile's left edge and 60 above its bottom,
    // is where a label would sit, yet it must be exactly kCam.
    ASSERT_EQ(f.last().tiles.size(), 1u);
    // The whole grid area (28.8, 28.8, 1862.4, 1022.4) as far as 16:9 allows: 1817.6 x 1022.4.
    expectRect(f.last().tiles.at(Compositor::localTileID), hd(51.2, 28.8, 1817.6, 1022.4));
    // No label: the tile's bottom-left corner region is the camera picture.
    EXPECT_PX_NEAR(at(f.pixels(), 51 + 120, 28 + 1022 - 60), kCam, 0);
}

TEST(CompositorTiles, RowSpotlightAndStageLayouts) {
    TileRig r(3);
    RenderConfig row = scene(SceneKind::grid, CallLayout::Style::row);
    row.callLayout.tileAspect = CallLayout::TileAspect::portrait;
    const auto& rowFrame = r.render(row);
    // One row of four 9:16 tiles of 448.32 x 797.01, 23.04 apart, 141.49 below the top.
    QRectF first = r.rect(rowFrame, Compositor::localTileID);
    // Four widths and three gaps fill 1862.4, so each tile is 448.32 wide and 448.32 x 16 / 9 =
    // 797.0133 high. The row is centred vertically: (1080 - 797.0133) / 2 = 141.4933.
    expectRect(first, hd(28.8, 141.4933, 448.32, 797.0133));
    EXPECT_NEAR((r.rect(rowFrame, r.guests[0]).x() - first.right()) * 1920, 23.04, 1e-6);

    RenderConfig spot = scene(SceneKind::grid, CallLayout::Style::spotlight);
    const auto& spotFrame = r.render(spot);
    // Main area 1862.4 - 446.976 - 23.04 = 1392.384 wide; the strip 446.976 wide beside it.
    QRectF main = r.rect(spotFrame, Compositor::localTileID);
    EXPECT_NEAR(main.width() * 1920, 1392.384, 1e-6);
    QRectF side = r.rect(spotFrame, r.guests[0]);
    EXPECT_NEAR(side.x() * 1920, 28.8 + 1392.384 + 23.04, 1e-6);
    EXPECT_NEAR(side.width() * 1920, 446.976, 1e-6);

    // With only the local tile, spotlight gives the same rect as the lone tile outside a call.
    TileRig one(0);
    const auto& alone = one.render(spot);
    expectRect(one.rect(alone, Compositor::localTileID), hd(51.2, 28.8, 1817.6, 1022.4));

    TileRig pair(1);
    RenderConfig stage = scene(SceneKind::callStage);
    stage.callLayout.stageSide = CallLayout::StageSide::bottom;
    const auto& bottom = pair.render(stage);
    // Strip (28.8, 28.8, 1862.4, 237.6) from the bottom; tiles shrink to 422.4 x 237.6.
    expectRect(pair.rect(bottom, Compositor::localTileID), hd(526.08, 1080 - 28.8 - 237.6, 422.4, 237.6));
    expectRect(pair.rect(bottom, pair.guests[0]), hd(526.08 + 422.4 + 23.04, 1080 - 28.8 - 237.6, 422.4, 237.6));

    stage.callLayout.stageSide = CallLayout::StageSide::top;
    const auto& top = pair.render(stage);
    // On the top side, the tiles start at the 28.8 top margin.
    EXPECT_NEAR(pair.rect(top, Compositor::localTileID).y() * 1080, 28.8, 1e-6);

    stage.callLayout.stageSide = CallLayout::StageSide::right;
    // Each case pairs a stageStrip with the strip width the layout should use: 0.05 is widened to
    // 0.1, 0.9 is narrowed to 0.5, and 0.3 is kept.
    struct Clamp {
        double strip, width;
    };
    for (Clamp k : {Clamp{0.05, 0.1}, Clamp{0.9, 0.5}, Clamp{0.3, 0.3}}) {
        stage.callLayout.stageStrip = k.strip;
        const auto& frame = pair.render(stage);
        QRectF a = pair.rect(frame, Compositor::localTileID), b = pair.rect(frame, pair.guests[0]);
        // In a side strip the two tiles stack in one column, local above guest.
        EXPECT_NEAR(a.x(), b.x(), 1e-9) << "one column";
        EXPECT_LT(a.y(), b.y());
        // The strip ends at W - m; its tiles are at most the strip's width, centred in it.
        double stripLeft = 1 - 0.015 - k.width;
        EXPECT_NEAR(a.center().x(), stripLeft + k.width / 2, 1e-9) << k.strip;
        EXPECT_LE(a.width(), k.width + 1e-9);
        // At the narrowest strip, 0.1, the tile fills the strip's whole width.
        if (k.strip == 0.05) {
            EXPECT_NEAR(a.width(), 0.1, 1e-9);
        }
    }
    stage.callLayout.stageSide = CallLayout::StageSide::left;
    stage.callLayout.stageStrip = 0.22;
    const auto& left = pair.render(stage);
    // A left strip of 0.22 centres the tile at the margin plus half the strip: 0.015 + 0.11.
    EXPECT_NEAR(pair.rect(left, Compositor::localTileID).center().x(), 0.015 + 0.11, 1e-9);
}

TEST(CompositorTiles, LabelsShowGuestNamesButNeverTheLocalTile) {
    // One guest with no picture, so its tile is the placeholder and the label is the only bright
    // thing on it.
    TileRig r(1, 0);
    RenderConfig config = scene(SceneKind::grid);
    config.callLayout.showNames = true;
    const auto& frame = r.render(config);
    QRectF guest = r.rect(frame, r.guests[0]);
    const PixelBuffer& b = r.f.pixels();
    // The label sits near the tile's bottom-left corner: something lighter than the placeholder.
    int x0 = int((guest.x() + 0.03 * guest.width()) * 1920), y1 = int((guest.bottom() - 0.04 * guest.height()) * 1080);
    int brightest = 0;
    for (int y = y1 - 40; y < y1; ++y)
        for (int x = x0; x < x0 + 100; ++x) brightest = std::max(brightest, at(b, x, y)[2]);
    EXPECT_GT(brightest, 150) << "white label text";
    // The centre stays placeholder, so the label keeps to its corner.
    EXPECT_PX_NEAR(r.centre(guest), kPlaceholder, 0);
}

TEST(CompositorTiles, SwappedTilesGlideForThirtyEightHundredthsOfASecond) {
    TileRig r(1);
    RenderConfig config = scene(SceneKind::grid);
    const auto& before = r.render(config);
    QRectF localAt = r.rect(before, Compositor::localTileID), guestAt = r.rect(before, r.guests[0]);

    r.now = 0;  // times whose differences are exact in binary
    // Reversing the order makes the two tiles trade places. The local tile keeps its id even with
    // an empty name.
    r.c.setParticipants({{r.guests[0], "Гость 1"}, {Compositor::localTileID, ""}});
    r.c.tick();
    const auto& start = r.f.frames.back();
    expectRect(r.rect(start, Compositor::localTileID), localAt, 1e-9);  // the move starts where the tile was

    size_t count = r.f.count();
    r.now += 0.19;  // half-way in time: ease-out has covered 1 - 0.5^3 = 87.5 %
    r.c.tick();
    ASSERT_EQ(r.f.count(), count + 1) << "a move renders frames without any input";
    const auto& mid = r.f.frames.back();
    // Worked: at the half-way time each tile has covered 87.5 % of its way. The local tile is at
    // localAt + 0.875 x (guestAt - localAt), and the guest tile mirrors it.
    EXPECT_NEAR(r.rect(mid, Compositor::localTileID).x(), localAt.x() + 0.875 * (guestAt.x() - localAt.x()), 1e-9);
    EXPECT_NEAR(r.rect(mid, r.guests[0]).x(), guestAt.x() + 0.875 * (localAt.x() - guestAt.x()), 1e-9);

    // 0.38 s in all, so the glide ends with each tile exactly on the other's former rect.
    r.now += 0.19;
    r.c.tick();
    const auto& end = r.f.frames.back();
    expectRect(r.rect(end, Compositor::localTileID), guestAt, 1e-12);
    expectRect(r.rect(end, r.guests[0]), localAt, 1e-12);
    count = r.f.count();
    // A full second later with no new input, the tick renders nothing.
    r.now += 1;
    r.c.tick();
    EXPECT_EQ(r.f.count(), count) << "the move is over: no more frames without input";

    // A nudge of a pixel or less starts no move.
    r.c.updateCamera(sampleOf(solid(64, 36, kCam)));
    // 0.012 is the 23.04 gap as a fraction of 1920, so adding 0.4 / 1920 moves tiles by under a
    // pixel. The camera update above gives render's first tick an input to draw.
    config.callLayout.gap = 0.012 + 0.4 / 1920;
    const auto& nudged = r.render(config);
    EXPECT_EQ(nudged.tiles.size(), 2u);
    r.c.tick();
    // count was taken before the camera update, so the single new frame is render's first tick. A
    // glide would have added frames on the later ticks.
    EXPECT_EQ(r.f.count(), count + 1) << "no glide after a sub-pixel change";
}

}  // namespace
}  // namespace qev::test
