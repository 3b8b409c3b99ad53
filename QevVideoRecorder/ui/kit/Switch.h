#pragma once

#include <QAbstractButton>

namespace qev {

// An on/off switch tinted with the accent colour.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace qev
