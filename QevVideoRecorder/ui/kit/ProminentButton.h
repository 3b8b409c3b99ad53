#pragma once

#include <QAbstractButton>
#include <QString>

namespace qev {

// A button filled with the accent colour, for the few calls to action on the stage.
class ProminentButton : public QAbstractButton {
public:
    explicit ProminentButton(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace qev
