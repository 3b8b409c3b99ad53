#pragma once

#include <QAbstractButton>
#include <QString>

namespace qev {

// A call to action on the accent colour: an icon before the title, both in black, 12 px
// semibold, in a rounded rectangle of radius 8 padded 12 px left and right. Pressed, the
// accent darkens. The icon is one of `Icons`, drawn with the given stroke weight.
class AccentIconButton : public QAbstractButton {
public:
    static constexpr int kPadding = 12;
    static constexpr int kGap = 6;  // between the icon and the title

    AccentIconButton(const QString& title, const QString& icon, qreal iconWeight, int height,
                     QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString icon_;
    qreal iconWeight_;
    int height_;
};

}  // namespace qev
