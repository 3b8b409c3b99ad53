#pragma once

#include <QColor>
#include <QWidget>

#include <vector>

class QVariantAnimation;

namespace qev {

// A row of capsule segments showing a level between 0 and 1 in three colour zones.
class LevelMeter : public QWidget {
public:
    explicit LevelMeter(int segments = 30, QWidget* parent = nullptr);

    void setLevel(float level);
    float level() const { return level_; }
    int segments() const { return segments_; }
    // Segment `index` (0-based from the left) is lit when the level exceeds index / segments.
    static bool isLit(float level, int index, int segments);
    static QColor segmentColor(float level, int index, int segments);
    // The colour segment `index` shows right now: a change of level fades each segment from
    // the colour it had to its new one.
    QColor shownColor(int index) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int segments_;
    float level_ = 0;
    std::vector<QColor> from_, to_;
    qreal progress_ = 1;
    QVariantAnimation* animation_;
};

}  // namespace qev
