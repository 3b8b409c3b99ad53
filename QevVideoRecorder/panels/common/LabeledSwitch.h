#pragma once

#include "ui/kit/Switch.h"

#include <QWidget>

class QLabel;

namespace qev {

// A switch with its title to the left (12 px medium), as the cards of the panels use it; the
// whole row reads as one control. `toggled` is the switch's own.
class LabeledSwitch : public QWidget {
    Q_OBJECT
public:
    LabeledSwitch(const QString& title, bool on = false, QWidget* parent = nullptr);

    void setOn(bool on);  // no signal
    bool isOn() const;
    Switch* toggle() const { return switch_; }
    QString title() const;

signals:
    void toggled(bool on);

private:
    QLabel* label_;
    Switch* switch_;
};

}  // namespace qev
