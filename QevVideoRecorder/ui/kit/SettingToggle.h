#pragma once

#include "CardFrame.h"
#include "Switch.h"

#include <QString>

#include <optional>

class QLabel;

namespace qev {

// A card with a title, an optional subtitle and a switch.
class SettingToggle : public CardFrame {
    Q_OBJECT
public:
    SettingToggle(const QString& title, const std::optional<QString>& subtitle, bool isOn, QWidget* parent = nullptr);

    bool isOn() const;
    void setOn(bool on);  // no signal
    Switch* toggle() const { return switch_; }
    bool hasSubtitle() const { return subtitle_ != nullptr; }
    // Changes the subtitle of a toggle made with one.
    void setSubtitle(const QString& subtitle);
    QString subtitle() const;

signals:
    void toggled(bool on);

private:
    Switch* switch_;
    QLabel* subtitle_ = nullptr;
};

}  // namespace qev
