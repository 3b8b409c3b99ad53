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
    // The title's font and colour, and the switch's size (36 x 20 unless set; 28 x 16 is the
    // small control size, 24 x 14 the smallest).
    void setTitleLook(const QFont& font, const QColor& color);
    void setSwitchSize(const QSize& size);
    QString title() const;

signals:
    void toggled(bool on);

private:
    QLabel* label_;
    Switch* switch_;
};

}  // namespace qev
