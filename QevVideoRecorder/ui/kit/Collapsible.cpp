#include "Collapsible.h"

#include <QBoxLayout>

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

void Collapsible::setOpen(bool open) {
    if (open == open_) return;
    open_ = open;
    setMaximumHeight(open ? QWIDGETSIZE_MAX : 0);
    setAttribute(Qt::WA_TransparentForMouseEvents, !open);
    // Hidden, the content keeps its own state and leaves the tab chain while closed.
    if (content_) content_->setVisible(open);
    updateGeometry();
}

}  // namespace qev
