#pragma once

#include "settings/AvatarStyle.h"
#include "settings/SceneKind.h"

#include <QImage>
#include <QRectF>

class QPainter;

namespace qev {

// The drawing of a scene kind's layout that stands for a template's picture until the
// studio has rendered one: a dark base, stylised screens and faces. Only the pip drawing
// depends on the avatar (its shape, size and place).
void paintSceneSchematic(QPainter& painter, const QRectF& box, SceneKind scene, const AvatarStyle& avatar);

// A template's picture: the rendered preview scaled to fill `box` (the caller clips), or the
// schematic when there is none yet.
void paintLiveThumbnail(QPainter& painter, const QRectF& box, const QImage& image, SceneKind scene,
                        const AvatarStyle& avatar);

}  // namespace qev
