// The call tiles: which tiles exist and in what order, their layout in an area (equal sizes,
// gaps, centring, a short last row centred), the glide of a tile to a new place, placeholders
// and name labels. Tile geometry is computed bottom-up (the last row is the lowest) and each
// tile is flipped into the frame's top-down coordinates to be drawn.
#include "Compositor.h"

#include "pipeline/image/Raster.h"

#include <algorithm>
#include <cmath>

namespace qev {

namespace {

// How long a tile takes to glide from its previous resting box to a new one.
constexpr double kMoveSeconds = 0.38;

// Returns tile height as a fraction of tile width: 9/16 = 0.5625 for wide, 16/9 for portrait, 1
// for square. Any other value falls back to wide.
double tileFactor(CallLayout::TileAspect aspect) {
    switch (aspect) {
    case CallLayout::TileAspect::wide: return 0.5625;
    case CallLayout::TileAspect::portrait: return 1.7777777777777777;
    case CallLayout::TileAspect::square: return 1.0;
    }
    return 0.5625;
}

// The dark picture of a tile whose participant has sent nothing yet.
const Compositor::Picture& placeholder() {
    // Built once on first use, as an opaque dark grey 4x4 picture that fillPlacement stretches
    // over the tile.
    static const Compositor::Picture picture = [] {
        auto buffer = PixelBuffer::create(PixelFormat::BGRA, 4, 4);
        if (buffer)
            raster::clear(raster::ImageView::of(*buffer),
                          raster::packPremultiplied(raster::Color{0.12f, 0.12f, 0.14f, 1}));
        return Compositor::Picture::of(buffer);
    }();
    return picture;
}

LowerThird tileLabel(const std::string& name) {
    LowerThird label;
    label.enabled = true;
    label.name = name;
    label.subtitle.clear();
    label.position = NormPoint{0.03, 0.84};
    label.scale = 1.0;
    label.fontID = "system";
    label.weight = LowerThird::Weight::semibold;
    label.fontSize = 28;
    label.textColor = ColorRGB(1, 1, 1);
    label.showBar = false;
    label.accent = ColorRGB(0.19, 0.84, 0.78);
    label.backgroundColor = ColorRGB(0, 0, 0);
    label.backgroundOpacity = 0.5;
    label.cornerRadius = 10;
    return label;
}

}  // namespace

// The local tile shows the camera with no name, so it gets no label. Other listed participants
// show their latest frame or, lacking one, the placeholder. The local tile goes first unless the
// order already places it.
std::vector<Compositor::Tile> Compositor::participantTiles(const Picture& camera, const CallLayout&,
                                                           bool preview) const {
    if (preview && participantOrder_.size() < 2) {
        // Thumbnails of call scenes show a pair of tiles even when no call runs.
        return {Tile{localTileID, camera, {}}, Tile{QUuid::createUuid(), camera, "Гость"}};
    }
    std::vector<Tile> tiles;
    bool hasLocal = false;
    for (const Participant& p : participantOrder_) {
        if (p.id == localTileID) {
            tiles.push_back(Tile{p.id, camera, {}});
            hasLocal = true;
            continue;
        }
        auto frame = participantFrames_.find(p.id);
        tiles.push_back(Tile{p.id, frame != participantFrames_.end() ? Picture::of(frame->second) : Picture{}, p.name});
    }
    if (!hasLocal) tiles.insert(tiles.begin(), Tile{localTileID, camera, {}});
    return tiles;
}

void Compositor::placeTiles(raster::ImageView dst, const std::vector<Tile>& tiles, const QRectF& area, int columns,
                            const CallLayout& layout, bool live) {
    int n = int(tiles.size());
    if (n == 0) return;
    double W = dst.width, H = dst.height;
    int c = std::max(columns, 1);
    // Example: n = 5 and c = 3 give r = 2 rows, with 3 tiles in the first row and 2 in the last.
    int r = (n + c - 1) / c;
    double g = layout.gap * W, gx = g * (c - 1);
    double tw = (area.width() - gx) / c, th = tw * tileFactor(layout.tileAspect);
    double needed = g * (r - 1) + th * r;
    // When the rows are taller than the area, k shrinks the tiles but not the gaps. For example, W
    // = 1920, gap 0.01, area 1800x600, wide tiles: tw = 587.2, th = 330.3, needed = 679.8, so k is
    // about 0.883.
    double k = area.height() < needed ? area.height() / needed : 1.0;
    double x0 = area.left() + (area.width() - (gx + tw * k * c)) / 2;
    // The upper edge of the centred block in bottom-up coordinates, with rows laid downwards from
    // it.
    double top = area.bottom() - (area.height() - (g * (r - 1) + th * k * r)) / 2;  // bottom-up maxY
    double pitch = g + tw * k;
    double radius = layout.cornerRadius * W;
    for (int i = 0; i < n; ++i) {
        const Tile& tile = tiles[size_t(i)];
        int row = i / c, column = i % c;
        // A short last row is offset by half a pitch for each missing tile, which centres it.
        int inRow = row == r - 1 ? n - c * (r - 1) : c;
        QRectF target(x0 + pitch * (c - inRow) / 2 + pitch * column, top - th * k * (row + 1) - g * row, tw * k,
                      th * k);
        QRectF box = live ? animatedBox(tile.id, target) : target;
        // Geometry is bottom-up, so the box is flipped into the frame's top-down coordinates
        // before drawing.
        QRectF drawn = raster::flipRect(box, H);
        raster::drawRounded(dst, tile.image ? tile.image.view : placeholder().view,
                            raster::fillPlacement(tile.image ? tile.image.size() : placeholder().size(), drawn, 0),
                            drawn, radius, &workers_);
        if (live) tileLayout_[tile.id] = QRectF(drawn.x() / W, drawn.y() / H, drawn.width() / W, drawn.height() / H);
        if (layout.showNames && !tile.name.empty()) {
            if (PixelBufferRef plate = overlays_.lowerThird(tileLabel(tile.name), W)) {
                // Bottom-left corner near the tile's bottom-left corner.
                double left = box.left() + 0.03 * box.width();
                // In bottom-up terms box.top() is the tile's lowest edge, so the label sits 4% of
                // the tile height above it. H - bottom - plate height turns that into the plate's
                // top-down top row.
                double bottom = box.top() + 0.04 * box.height();  // bottom-up minY
                QPoint at(int(std::lround(left)), int(std::lround(H - bottom - plate->height())));
                raster::drawAt(dst, raster::ConstImageView::of(*plate), at, raster::Composite::SourceOver);
            }
        }
    }
}

QRectF Compositor::animatedBox(const QUuid& id, const QRectF& target) {
    double now = clock_();
    auto rest = tileRest_.find(id);
    // A glide starts only for a tile that has a previous resting box, no glide running, and a
    // top-left corner moved by more than 1 px in summed x and y distance. New tiles and size-only
    // changes snap into place.
    if (rest != tileRest_.end() && rest->second != target && !tileAnim_.count(id) &&
        std::abs(rest->second.left() - target.left()) + std::abs(rest->second.top() - target.top()) > 1.0) {
        tileAnim_[id] = TileMove{rest->second, now};
    }
    // Updated even mid-glide, so a running glide heads toward the latest target without
    // restarting.
    tileRest_[id] = target;
    auto move = tileAnim_.find(id);
    if (move == tileAnim_.end()) return target;
    double t = (now - move->second.start) / kMoveSeconds;
    if (t >= 1) {
        tileAnim_.erase(move);
        return target;
    }
    // Keeps frames rendering until the glide ends, even when no input changes.
    dirty_ = true;
    // Ease-out cubic: at t = 0.5, e = 1 - 0.5^3 = 0.875. A clock reading earlier than the start
    // clamps t to 0.
    double e = 1 - std::pow(1 - std::max(t, 0.0), 3);
    const QRectF& f = move->second.from;
    return QRectF(f.x() + e * (target.x() - f.x()), f.y() + e * (target.y() - f.y()),
                  f.width() + e * (target.width() - f.width()), f.height() + e * (target.height() - f.height()));
}

}  // namespace qev
