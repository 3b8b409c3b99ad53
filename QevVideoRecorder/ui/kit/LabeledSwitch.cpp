/*
 * Pairs a stretching title label with a Switch and forwards the switch's toggled signal as its
 * own. setOn changes the state with signals blocked.
 */
#include "LabeledSwitch.h"

#include "ui/kit/PlainLabel.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

namespace qev {

LabeledSwitch::LabeledSwitch(const QString& title, bool on, QWidget* parent) : QWidget(parent) {
    label_ = plainLabel(title, uiFont(12, QFont::Medium), Theme::textPrimary(), this);
    switch_ = new Switch(this);
    // The state is set before the connection below is made, so the initial state emits nothing.
    switch_->setChecked(on);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(label_, 1);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    connect(switch_, &QAbstractButton::toggled, this, &LabeledSwitch::toggled);
}

void LabeledSwitch::setOn(bool on) {
    // Blocks the switch's signals until the end of the scope, so the forwarded toggled is not
    // emitted either.
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(on);
    switch_->update();
}

void LabeledSwitch::setTitleLook(const QFont& font, const QColor& color) {
    label_->setFont(font);
    // The colour goes through the palette's WindowText, the same way plainLabel colours the label.
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, color);
    label_->setPalette(palette);
}

void LabeledSwitch::setSwitchSize(const QSize& size) { switch_->setFixedSize(size); }

bool LabeledSwitch::isOn() const { return switch_->isChecked(); }

QString LabeledSwitch::title() const { return label_->text(); }

}  // namespace qev
