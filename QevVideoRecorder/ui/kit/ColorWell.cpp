#include "ColorWell.h"

#include "ui/kit/Theme.h"

#include <QColorDialog>
#include <QPainter>

namespace qev {

ColorWell::ColorWell(const QColor& color, QWidget* parent) : QAbstractButton(parent), color_(color) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, this, &ColorWell::openDialog);
}

void ColorWell::setColor(const QColor& color) {
    color_ = color;
    color_.setAlphaF(1);
    // The dialog shows the same colour already while the user picks in it; setting it again
    // would disturb a hex value being typed.
    if (dialog_ && dialog_->currentColor().rgb() != color_.rgb()) {
        const QSignalBlocker quiet(dialog_.data());
        dialog_->setCurrentColor(color_);
    }
    update();
}

void ColorWell::openDialog() {
    if (dialog_) {
        dialog_->raise();
        return;
    }
    auto* dialog = new QColorDialog(color_, window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOptions(QColorDialog::DontUseNativeDialog);
    dialog_ = dialog;
    auto report = [this](const QColor& picked) {
        if (!picked.isValid()) return;
        QColor opaque = picked;
        opaque.setAlphaF(1);
        color_ = opaque;
        update();
        emit colorChosen(opaque);
    };
    connect(dialog, &QColorDialog::currentColorChanged, this, report);
    connect(dialog, &QColorDialog::colorSelected, this, report);
    // Cancel returns to the colour the well had when the dialog opened.
    const QColor before = color_;
    connect(dialog, &QDialog::rejected, this, [report, before] { report(before); });
    dialog->open();
}

void ColorWell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    fadeWhenDisabled(painter, *this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    fillAndStroke(painter, continuousRoundedRect(box, 6), Theme::elevated(), Theme::border());
    fillAndStroke(painter, continuousRoundedRect(box.adjusted(3, 3, -3, -3), 4), color_, Theme::white(0.15));
}

}  // namespace qev
