/*
 * Pure helpers that turn the stored fraction-of-stage place and size into pixels, and turn drag
 * travel in pixels back into fractions. Zero, negative or non-finite stage sizes leave the input
 * unchanged rather than storing infinities.
 */
#include "PrompterGeometry.h"

#include "studio/Teleprompter.h"

#include <algorithm>
#include <cmath>

namespace qev::prompter_geometry {

namespace {
// Rejects zero, negative, NaN and infinite lengths.
bool usable(double length) { return std::isfinite(length) && length > 0; }
}  // namespace

QRectF panelRect(const PrompterSettings& s, const QSizeF& stage) {
    return {stage.width() * s.position.x, stage.height() * s.position.y, stage.width() * s.width,
            stage.height() * s.height};
}

QRect widgetRect(const QRectF& rect) {
    // Non-finite values become 0, and finite ones are held within ±100000 px.
    auto bound = [](double v) { return std::isfinite(v) ? std::clamp(v, -1e5, 1e5) : 0.0; };
    const double x = bound(rect.x()), y = bound(rect.y());
    // A negative width or height becomes an empty size.
    const double w = std::max(0.0, bound(rect.width())), h = std::max(0.0, bound(rect.height()));
    return QRectF(x, y, w, h).toRect();
}

// NaN or infinity falls back to 34 px; for example, 500 becomes 400.
double drawableFontSize(double fontSize) { return std::isfinite(fontSize) ? std::clamp(fontSize, 1.0, 400.0) : 34; }

NormPoint draggedPosition(const NormPoint& start, const QPointF& translation, const QSizeF& panel,
                          const QSizeF& stage) {
    // No stage to measure against yet: a fraction of nothing would store infinities.
    if (!usable(stage.width()) || !usable(stage.height())) return start;
    // On a 1000 px stage with a 700 px panel, a start of 0.15 dragged by +200 px gives 0.35, which
    // is capped at 1 − 0.7 = 0.3. A 1200 px panel gives a negative cap, which max turns into 0.
    const double x = std::min(std::max(0.0, 1 - panel.width() / stage.width()),
                              std::max(0.0, start.x + translation.x() / stage.width()));
    const double y = std::min(std::max(0.0, 1 - panel.height() / stage.height()),
                              std::max(0.0, start.y + translation.y() / stage.height()));
    return {x, y};
}

PanelSize resizedSize(const PanelSize& start, const QPointF& translation, const QSizeF& stage) {
    if (!usable(stage.width()) || !usable(stage.height())) return start;
    // A width of 0.5 on a 1000 px stage grown by 100 px becomes 0.6. The clamp ranges match the
    // settings sliders.
    return {std::clamp(start.width + translation.x() / stage.width(), 0.1, 1.0),
            std::clamp(start.height + translation.y() / stage.height(), 0.1, 0.9)};
}

std::optional<Fit> fitAboveVideo(bool placed, double stageHeight, double videoHeight) {
    if (placed) return std::nullopt;
    const double h = stageHeight;
    if (!(h > 0) || !std::isfinite(h)) return std::nullopt;
    // The free band above a vertically centred picture, less a 12 px margin.
    const double band = (h - videoHeight) * 0.5 - 12;
    // A stage 800 px high with a 450 px picture gives a band of 350 × 0.5 − 12 = 163, and a height
    // of 163 / 800 ≈ 0.204. A 780 px picture gives a band of −2, raised to 0.12 × 800 = 96 px. The
    // width of 0.7 at x 0.15 leaves 0.15 on each side.
    return Fit{std::min(std::max(band, 0.12 * h) / h, 0.8), 0.7, NormPoint{0.15, 0}};
}

}  // namespace qev::prompter_geometry
