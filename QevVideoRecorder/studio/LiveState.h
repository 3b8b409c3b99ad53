#pragma once

// moc needs only the names of these types; their headers pull in more than it can parse.
#ifndef Q_MOC_RUN
#include "settings/OverlayKind.h"
#endif

#include <QObject>
#include <QRectF>
#include <QUuid>

#include <map>

namespace qev {

// The studio's values that change with every frame or tick, kept apart from the studio so that
// the level meter, the record button's clock and the on-stage overlay editor observe only this.
// Written on the main thread only; every assignment notifies, also with an unchanged value.
class LiveState final : public QObject {
    Q_OBJECT
public:
    using OverlayRects = std::map<OverlayKind, QRectF>;
    using TileRects = std::map<QUuid, QRectF>;

    explicit LiveState(QObject* parent = nullptr) : QObject(parent) {}

    float audioLevel() const { return audioLevel_; }
    double elapsed() const { return elapsed_; }
    const OverlayRects& overlayLayout() const { return overlayLayout_; }
    const TileRects& tileLayout() const { return tileLayout_; }

    void setAudioLevel(float level);
    void setElapsed(double seconds);
    void setOverlayLayout(OverlayRects layout);
    void setTileLayout(TileRects layout);

signals:
    void willChange();
    void audioLevelChanged();
    void elapsedChanged();
    void overlayLayoutChanged();
    void tileLayoutChanged();

private:
    float audioLevel_ = 0;
    double elapsed_ = 0;
    OverlayRects overlayLayout_;
    TileRects tileLayout_;
};

}  // namespace qev
