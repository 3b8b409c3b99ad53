#pragma once

#include <QAbstractButton>
#include <QString>

namespace qev {

// An icon on a dark round button (black 0.6): the close and move controls laid over pictures.
class RoundIconButton : public QAbstractButton {
public:
    RoundIconButton(const QString& icon, int side, int iconFontSize, qreal weight, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString icon_;
    int iconFontSize_;
    qreal weight_;
};

}  // namespace qev
