#pragma once

#include <QColor>
#include <QWidget>

namespace qev {

// A plain area filled with one colour (window backgrounds, side panel frames, dividers).
class ColorFill : public QWidget {
public:
    explicit ColorFill(const QColor& color, QWidget* parent = nullptr);
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

}  // namespace qev
