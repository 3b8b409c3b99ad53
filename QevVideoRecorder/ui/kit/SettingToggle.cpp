/*
 * Lays out a card with a word-wrapping title and an optional subtitle stacked on the left, taking
 * the spare width, and a switch centred vertically on the right. The switch's toggled signal is
 * forwarded as the card's own, while setOn changes the switch without it.
 */
#include "SettingToggle.h"

#include "PlainLabel.h"
#include "Theme.h"

#include <QBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

namespace qev {

SettingToggle::SettingToggle(const QString& title, const std::optional<QString>& subtitle, bool isOn, QWidget* parent)
    : CardFrame(parent) {
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    QLabel* titleLabel = plainLabel(title, uiFont(13, QFont::Medium), Theme::textPrimary());
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    // The subtitle label exists only when one is given here. Without one, setSubtitle does nothing
    // and subtitle returns an empty string.
    if (subtitle) {
        subtitle_ = plainLabel(*subtitle, uiFont(11), Theme::textSecondary());
        subtitle_->setWordWrap(true);
        texts->addWidget(subtitle_);
    }
    // Made without a parent; adding it to the row layout below reparents it to the card.
    switch_ = new Switch;
    switch_->setChecked(isOn);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    row->addLayout(texts, 1);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // A signal-to-signal connection, so every change made through the switch reaches the card's
    // listeners.
    connect(switch_, &QAbstractButton::toggled, this, &SettingToggle::toggled);
}

void SettingToggle::setSubtitle(const QString& subtitle) {
    if (subtitle_) subtitle_->setText(subtitle);
}

QString SettingToggle::subtitle() const { return subtitle_ ? subtitle_->text() : QString(); }

bool SettingToggle::isOn() const { return switch_->isChecked(); }

void SettingToggle::setOn(bool on) {
    // The blocker suppresses toggled until the end of this scope, so neither the switch nor the
    // card emits it; update then schedules a repaint so the new state shows.
    QSignalBlocker block(switch_);
    switch_->setChecked(on);
    switch_->update();
}

}  // namespace qev
