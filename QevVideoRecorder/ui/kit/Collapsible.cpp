#include "Collapsible.h"

#include "Theme.h"

#include <QBoxLayout>
#include <QVariantAnimation>

namespace qev {

Collapsible::Collapsible(bool open, QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignTop);
    if (content_) layout->addWidget(content_);
    open_ = !open;
    setOpen(open);
}

void Collapsible::setOpen(bool open, int milliseconds) {
    if (open == open_) return;
    open_ = open;
    setAttribute(Qt::WA_TransparentForMouseEvents, !open);
    const int from = height();
    delete change_.data();  // a change under way ends where this one starts
    const int duration = Animations::duration(milliseconds);
    if (duration <= 0 || !isVisible() || !content_) return settle();
    // The content shows while it opens and while it closes; the height between does the rest.
    content_->setVisible(true);
    const int to = open ? content_->sizeHint().height() : 0;
    auto* change = new QVariantAnimation(this);
    change->setDuration(duration);
    change->setEasingCurve(QEasingCurve::InOutQuad);
    change->setStartValue(from);
    change->setEndValue(to);
    connect(change, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        setMaximumHeight(v.toInt());
        updateGeometry();
    });
    connect(change, &QVariantAnimation::finished, this, [this] { settle(); });
    change_ = change;
    setMaximumHeight(from);
    change->start(QAbstractAnimation::DeleteWhenStopped);
}

void Collapsible::settle() {
    setMaximumHeight(open_ ? QWIDGETSIZE_MAX : 0);
    // Hidden, the content keeps its own state and leaves the tab chain while closed.
    if (content_) content_->setVisible(open_);
    updateGeometry();
}

}  // namespace qev
