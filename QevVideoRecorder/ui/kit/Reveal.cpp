#include "Reveal.h"

#include "Theme.h"

#include <QGraphicsEffect>
#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>

namespace qev {

namespace {

// Draws its widget moved towards `edge` and faded by (1 - progress): the look of a banner
// arriving from that edge. It may draw past the widget's own rectangle.
class SlideFade : public QGraphicsEffect {
public:
    static constexpr qreal kDistance = 12;
    SlideFade(Qt::Edge edge, QObject* parent) : QGraphicsEffect(parent), edge_(edge) {}
    void setProgress(qreal p) {
        progress_ = p;
        update();
    }
    QRectF boundingRectFor(const QRectF& rect) const override { return rect.adjusted(0, -kDistance, 0, kDistance); }

protected:
    void draw(QPainter* painter) override {
        QPoint offset;
        const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        const qreal shift = (1 - progress_) * kDistance * (edge_ == Qt::TopEdge ? -1 : 1);
        painter->save();
        painter->setOpacity(progress_);
        painter->drawPixmap(QPointF(offset) + QPointF(0, shift), pixmap);
        painter->restore();
    }

private:
    Qt::Edge edge_;
    qreal progress_ = 0;
};

}  // namespace

void setShownAnimated(QWidget* widget, bool shown, Qt::Edge edge) {
    if (!widget) return;
    if (!widget->parentWidget()) {
        widget->setVisible(shown);
        return;
    }
    // A change under way ends where this one starts.
    if (auto* running =
            widget->findChild<QVariantAnimation*>(QStringLiteral("qev.reveal"), Qt::FindDirectChildrenOnly)) {
        running->stop();
        delete running;
        widget->setGraphicsEffect(nullptr);
    }
    const bool onScreen = widget->parentWidget() && widget->parentWidget()->isVisible();
    if (!Animations::enabled() || !onScreen || widget->isVisibleTo(widget->parentWidget()) == shown) {
        widget->setVisible(shown);
        return;
    }
    auto* effect = new SlideFade(edge, widget);
    widget->setGraphicsEffect(effect);
    auto* animation = new QVariantAnimation(widget);
    animation->setObjectName(QStringLiteral("qev.reveal"));
    animation->setDuration(Animations::duration(250));
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(shown ? 0.0 : 1.0);
    animation->setEndValue(shown ? 1.0 : 0.0);
    QPointer<QWidget> target(widget);
    QObject::connect(animation, &QVariantAnimation::valueChanged, effect,
                     [effect](const QVariant& v) { effect->setProgress(v.toReal()); });
    QObject::connect(animation, &QVariantAnimation::finished, widget, [target, shown, animation] {
        if (!target) return;
        if (!shown) target->hide();
        target->setGraphicsEffect(nullptr);
        animation->deleteLater();
    });
    effect->setProgress(shown ? 0.0 : 1.0);
    // Showing can run code that reveals or hides this widget again, which ends (deletes) this
    // animation: only one still there is started.
    QPointer<QVariantAnimation> alive(animation);
    if (shown) widget->show();
    if (alive) animation->start();
}

}  // namespace qev
