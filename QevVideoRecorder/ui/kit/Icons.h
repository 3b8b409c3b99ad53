#pragma once

#include <QColor>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

class QPainter;

namespace qev {

// Our own small set of line icons, drawn with the painter and named after the symbol
// names the views ask for ("xmark", "folder", "pause.fill" ...).
namespace Icons {

// Every name the set draws.
QStringList names();
bool has(const QString& name);

// Draws `name` centred in `box` (the icon fills a square of the box's shorter side) in
// `color`. `weight` scales the line width: 1 regular, 0.75 light, 1.3 semibold/bold.
// Unknown names draw nothing.
void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal weight = 1.0);

// The square the icon takes beside text of the given pixel size.
qreal sizeForFont(int pixelSize);

}  // namespace Icons

// A widget that shows one icon at a fixed size.
class IconView : public QWidget {
public:
    IconView(const QString& name, int fontPixelSize, const QColor& color, qreal weight = 1.0, QWidget* parent = nullptr);
    void setIcon(const QString& name);
    void setColor(const QColor& color);
    const QString& iconName() const { return name_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    int fontPixelSize_;
    QColor color_;
    qreal weight_;
};

}  // namespace qev
