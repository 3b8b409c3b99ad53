/*
 * Stacks an upper-cased caption, 11 px demi-bold with wide letter spacing, 10 px above an optional
 * content widget.
 */
#include "PanelSection.h"

#include "PlainLabel.h"
#include "Theme.h"

#include <QBoxLayout>
#include <QLabel>

namespace qev {

PanelSection::PanelSection(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    QFont font = uiFont(11, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.1);
    caption_ = plainLabel(title.toUpper(), font, Theme::textSecondary(), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(caption_, 0, Qt::AlignLeft);
    // A null content leaves only the caption; otherwise the layout reparents the widget to this
    // section.
    if (content_) layout->addWidget(content_);
}

QString PanelSection::caption() const { return caption_->text(); }

}  // namespace qev
