/*
 * Draws a row of capsule segments whose colours fade when the level changes. setLevel takes a
 * snapshot of what each segment shows and computes the new targets. A linear animation then moves
 * progress_, and shownColor mixes from_ and to_ by it for paintEvent.
 */
#include "LevelMeter.h"

#include "Theme.h"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

namespace qev {

LevelMeter::LevelMeter(int segments, QWidget* parent) : QWidget(parent), segments_(std::max(0, segments)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(6);
    // Every segment starts in its unlit colour and from_ equals to_, so nothing fades at first.
    for (int i = 0; i < segments_; ++i) to_.push_back(segmentColor(0, i, segments_));
    from_ = to_;
    animation_ = new QVariantAnimation(this);
    animation_->setEasingCurve(QEasingCurve::Linear);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        progress_ = v.toReal();
        update();
    });
}

bool LevelMeter::isLit(float level, int index, int segments) {
    // The test is strictly greater: with 30 segments, a level of 0.5 lights indices 0 to 14,
    // because 15/30 is not exceeded.
    return segments > 0 && level > float(index) / float(segments);
}

QColor LevelMeter::segmentColor(float level, int index, int segments) {
    if (!isLit(level, index, segments)) return Theme::white(0.08);
    // With 30 segments, indices 27 to 29 take the record colour and indices 22 to 26 the warning
    // colour.
    if (index >= segments - 3) return Theme::record();
    if (index >= segments - 8) return Theme::warning();
    return Theme::accent();
}

QColor LevelMeter::shownColor(int index) const {
    if (index < 0 || index >= segments_) return {};
    const QColor& a = from_[size_t(index)];
    const QColor& b = to_[size_t(index)];
    if (progress_ >= 1 || a == b) return b;
    // Mixed premultiplied, so an unlit (nearly transparent) segment fades into the lit
    // colour instead of passing through a washed-out white.
    const qreal t = progress_;
    const qreal alpha = a.alphaF() * (1 - t) + b.alphaF() * t;
    // Both ends are fully transparent here, and returning also avoids dividing by zero below.
    if (alpha <= 0) return Qt::transparent;
    auto channel = [&](qreal ca, qreal cb) {
        // For example, white at alpha 0.08 mixed into an opaque colour at t 0.5 gives alpha 0.54,
        // and each channel comes to about 0.07 + 0.93 × target.
        return std::clamp((ca * a.alphaF() * (1 - t) + cb * b.alphaF() * t) / alpha, 0.0, 1.0);
    };
    return QColor::fromRgbF(float(channel(a.redF(), b.redF())), float(channel(a.greenF(), b.greenF())),
                            float(channel(a.blueF(), b.blueF())), float(alpha));
}

void LevelMeter::setLevel(float level) {
    if (level == level_) return;
    level_ = level;
    std::vector<QColor> now(static_cast<size_t>(segments_)), target(static_cast<size_t>(segments_));
    for (int i = 0; i < segments_; ++i) {
        // Starts from what is on screen now, so a change mid-fade goes on without a jump; this
        // must read from_ and to_ before they are replaced.
        now[size_t(i)] = shownColor(i);
        target[size_t(i)] = segmentColor(level, i, segments_);
    }
    from_ = std::move(now);
    to_ = std::move(target);
    animation_->stop();
    const int ms = Animations::duration(60);
    // A zero duration or a hidden widget jumps straight to the target colours.
    if (ms == 0 || !isVisible()) {
        progress_ = 1;
        update();
        return;
    }
    progress_ = 0;
    animation_->setDuration(ms);
    animation_->start();
}

QSize LevelMeter::sizeHint() const { return {segments_ * 9, 6}; }

void LevelMeter::paintEvent(QPaintEvent*) {
    if (segments_ <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal spacing = 3;
    // For example, 270 px wide with 30 segments gives (270 − 87) / 30 = 6.1 px each.
    const qreal segmentWidth = (width() - spacing * (segments_ - 1)) / segments_;
    if (segmentWidth <= 0) return;
    const qreal y = (height() - 6) / 2.0;
    for (int i = 0; i < segments_; ++i) {
        const QRectF box(i * (segmentWidth + spacing), y, segmentWidth, 6);
        painter.fillPath(capsulePath(box), shownColor(i));
    }
}

}  // namespace qev
