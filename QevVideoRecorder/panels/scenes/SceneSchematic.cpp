/*
 * Paints small previews of scene layouts. paintSceneSchematic darkens the box, then for each
 * SceneKind lays out screen blocks (a vertical white gradient) and faces (a tinted box with a head
 * and shoulders) sized as fractions of the box. paintLiveThumbnail instead draws a real frame
 * scaled to cover the box, falling back to the schematic when there is no image. Both save and
 * restore the painter, so the caller's state is unchanged afterwards.
 */
#include "SceneSchematic.h"

#include "ui/kit/Theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace qev {

namespace {

void screenBlock(QPainter& painter, const QRectF& frame) {
    // Runs top to bottom, from 22% white down to 10%.
    QLinearGradient fill(frame.topLeft(), frame.bottomLeft());
    fill.setColorAt(0, Theme::white(0.22));
    fill.setColorAt(1, Theme::white(0.1));
    painter.fillRect(frame, fill);
}

// A stylised person: a tinted box with a head and shoulders of fixed size at its centre.
void face(QPainter& painter, const QRectF& frame, qreal clipRadius) {
    // Saved and restored so each face's clip is undone before the next; IntersectClip keeps the
    // face inside the caller's clip too.
    painter.save();
    if (clipRadius > 0)
        painter.setClipPath(continuousRoundedRect(frame, clipRadius), Qt::IntersectClip);
    else
        painter.setClipRect(frame, Qt::IntersectClip);
    painter.fillRect(frame, Theme::withOpacity(Theme::accent(), 0.35));
    const QColor figure = Theme::withOpacity(Theme::accent(), 0.9);
    const QPointF centre = frame.center();
    QPainterPath head;
    // The head is a 10 px circle spanning centre-8 to centre+2; the shoulders, an 18x10 capsule,
    // span centre+3 to centre+13. Sizes are fixed, so a small frame clips the figure.
    head.addEllipse(QRectF(centre.x() - 5, centre.y() - 3 - 5, 10, 10));
    painter.fillPath(head, figure);
    painter.fillPath(capsulePath(QRectF(centre.x() - 9, centre.y() + 8 - 5, 18, 10)), figure);
    painter.restore();
}

}  // namespace

void paintSceneSchematic(QPainter& painter, const QRectF& box, SceneKind scene, const AvatarStyle& avatar) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Nothing drawn below can spill outside the box.
    painter.setClipRect(box, Qt::IntersectClip);
    const qreal x0 = box.x(), y0 = box.y(), W = box.width(), H = box.height();
    painter.fillRect(box, Theme::black(0.5));
    switch (scene) {
    case SceneKind::camera: face(painter, box, 0); break;
    case SceneKind::screen: screenBlock(painter, box); break;
    case SceneKind::pip: {
        screenBlock(painter, box);
        // Size is a fraction of the width: size 0.25 with W 160 gives s = 40, height 22.5 at 16:9;
        // a circle makes it 40 tall with radius 20, rounded gives radius 3.6. Position is likewise
        // fractional: x 0.7 puts the face 112 px right of the box's left.
        const qreal s = avatar.size * W;
        qreal h = s * 9 / 16, r = 0;
        if (avatar.shape == AvatarStyle::Shape::circle) {
            h = s;
            r = s / 2;
        } else if (avatar.shape == AvatarStyle::Shape::rounded) {
            r = s * 0.09;
        }
        face(painter, QRectF(x0 + avatar.position.x * W, y0 + avatar.position.y * H, s, h), r);
        break;
    }
    case SceneKind::split: {
        // Gaps of 2% of width; the screen takes 68% of what three gaps leave. With W 200: n = 4, a
        // = 127.84, so the screen spans 4 to 131.84 and the face 135.84 to 196.
        const qreal n = 0.02 * W, a = (W - 3 * n) * 0.68;
        screenBlock(painter, QRectF(x0 + n, y0 + n, a, H - 2 * n));
        face(painter, QRectF(x0 + a + 2 * n, y0 + n, W - a - 3 * n, H - 2 * n), 0);
        break;
    }
    case SceneKind::grid: {
        // With W 200, H 120: n = 6, each cell 91 x 51; cell 3 (column 1, row 1) starts at (103,
        // 63).
        const qreal n = 0.03 * W, c = (W - 3 * n) / 2, d = (H - 3 * n) / 2;
        for (int k = 0; k < 4; ++k) {
            const int column = k % 2, row = k / 2;  // a 2 x 2 grid, row by row
            face(painter, QRectF(x0 + (c + n) * column + n, y0 + (d + n) * row + n, c, d), 3);
        }
        break;
    }
    case SceneKind::callStage: {
        // With W 200, H 120: n = 6, s = 48, t = 32; the screen is 134 wide and the three faces sit
        // at x = 146, y = 6, 44 and 82.
        const qreal n = 0.03 * W, s = 0.24 * W, t = (H - 4 * n) / 3;
        screenBlock(painter, QRectF(x0 + n, y0 + n, W - s - 3 * n, H - 2 * n));
        for (int k = 0; k < 3; ++k) face(painter, QRectF(x0 + W - s - n, y0 + (t + n) * k + n, s, t), 3);
        break;
    }
    }
    painter.restore();
}

void paintLiveThumbnail(QPainter& painter, const QRectF& box, const QImage& image, SceneKind scene,
                        const AvatarStyle& avatar) {
    // A null or zero-sized image falls back to the schematic.
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        paintSceneSchematic(painter, box, scene, avatar);
        return;
    }
    // Scaled to fill: the larger of the two scales, centred; the caller's clip crops the rest.
    const qreal scale = std::max(box.width() / image.width(), box.height() / image.height());
    const QSizeF size(image.width() * scale, image.height() * scale);
    const QRectF target(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                        size.height());
    painter.save();
    // Smooth filtering only for the scaled image; the setting is restored with the painter.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
}

}  // namespace qev
