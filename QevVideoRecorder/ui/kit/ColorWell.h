#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QColorDialog>
#include <QPointer>

namespace qev {

// A colour swatch that opens the toolkit's own colour dialog (never the desktop's, which
// would differ from one desktop to the next) without an alpha channel: the looks store
// opaque colours. Every colour the user settles on in the dialog is reported at once, so
// the programme follows the pick live.
class ColorWell : public QAbstractButton {
    Q_OBJECT
public:
    explicit ColorWell(const QColor& color = Qt::black, QWidget* parent = nullptr);

    void setColor(const QColor& color);  // no signal
    const QColor& color() const { return color_; }
    // The open dialog, none while closed.
    QColorDialog* dialog() const { return dialog_; }

    QSize sizeHint() const override { return {44, 24}; }

signals:
    // An opaque colour the user chose.
    void colorChosen(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void openDialog();

    QColor color_;
    QPointer<QColorDialog> dialog_;
};

}  // namespace qev
