#pragma once

#include "settings/NormPoint.h"

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace qev {

struct PrompterSettings;

// Where the floating teleprompter lies over the stage and how the user's drags move and size
// it. Sizes and places are fractions of the stage, so the panel keeps its place when the
// window changes size.
namespace prompter_geometry {

// The handle's drag starts after 2 px, the grip's after 1 px.
constexpr qreal kDragThreshold = 2;
constexpr qreal kResizeThreshold = 1;
constexpr qreal kHandleHeight = 26;
constexpr qreal kGripSide = 22;

// The panel's frame in a stage of `stage`.
QRectF panelRect(const PrompterSettings& settings, const QSizeF& stage);

// `rect` in whole pixels for a widget. The stored fractions are not limited, so a damaged
// settings file may hold huge or non-finite ones: those are cut to what a screen can show
// instead of overflowing the pixel type.
QRect widgetRect(const QRectF& rect);

// A font size that can be laid out: the stored one within 1 ... 400 px (34 when not finite).
double drawableFontSize(double fontSize);

// The place after dragging the handle by `translation` from `start`: the panel of `panel` size
// stays inside the stage; one at least as large as the stage is pinned to its left or top edge.
NormPoint draggedPosition(const NormPoint& start, const QPointF& translation, const QSizeF& panel, const QSizeF& stage);

struct PanelSize {
    double width = 0;   // of the stage width
    double height = 0;  // of the stage height
    bool operator==(const PanelSize&) const = default;
};

// The size after dragging the grip: 10 % to 100 % of the width, 10 % to 90 % of the height.
// The place is kept, so the panel may grow past the right or bottom edge.
PanelSize resizedSize(const PanelSize& start, const QPointF& translation, const QSizeF& stage);

struct Fit {
    double height = 0;
    double width = 0;
    NormPoint position;
};

// The size and place that fit the panel into the band above a vertically centred picture of
// `videoHeight` in a stage `stageHeight` high, while the user has not placed it; none when it
// keeps its own (placed, or no stage yet).
std::optional<Fit> fitAboveVideo(bool placed, double stageHeight, double videoHeight);

}  // namespace prompter_geometry
}  // namespace qev
