#pragma once

#include <QAbstractButton>

namespace qev {

// A button of the banners laid over a picture: bordered (a light outline on a faint
// fill) or prominent (filled with the accent), at the small or the regular size.
class BannerButton : public QAbstractButton {
public:
    BannerButton(const QString& title, bool prominent, bool small, QWidget* parent = nullptr);
    bool isProminent() const { return prominent_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool prominent_;
    bool small_;
};

}  // namespace qev
