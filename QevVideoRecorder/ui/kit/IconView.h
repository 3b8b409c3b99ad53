#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QWidget>

namespace qev {

// A widget that shows one icon at a fixed size.
class IconView : public QWidget {
public:
    IconView(const QString& name, int fontPixelSize, const QColor& color, qreal weight = 1.0,
             QWidget* parent = nullptr);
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
