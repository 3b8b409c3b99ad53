#pragma once

#include <QSizeF>
#include <QWidget>

class QPainter;

namespace qev {

// Grey 6 px checkerboard that shows transparency behind images.
class Checkerboard : public QWidget {
public:
    explicit Checkerboard(QWidget* parent = nullptr);
    static void paint(QPainter& painter, const QSizeF& size);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace qev
