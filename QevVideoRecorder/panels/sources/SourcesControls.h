#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <vector>

namespace qev {

// The panel's own small controls. Like the kit's buttons they take no keyboard focus, so a
// click leaves the window's bare-key shortcuts working.

// A plain text button with an optional icon before its title (medium weight), in one colour:
// the panel's small actions ("Импорт LUT (.cube)", "Проверить динамик" …).
class LinkButton : public QAbstractButton {
public:
    LinkButton(const QString& title, const QString& icon, const QColor& color, int fontSize = 12,
               QWidget* parent = nullptr);
    void setLook(const QString& title, const QString& icon, const QColor& color);
    const QString& iconName() const { return icon_; }
    const QColor& color() const { return color_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal iconWidth() const;

    QString icon_;
    QColor color_;
    int fontSize_;
};

// One frame-rate button of the quality section: 40 × 26, the rate as a whole number, a light
// fill when it is the chosen rate; disabled when the mode does not run at it.
class RateButton : public QAbstractButton {
public:
    RateButton(double rate, QWidget* parent = nullptr);
    double rate() const { return rate_; }
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    QColor textColor() const;
    QSize sizeHint() const override { return {40, 26}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double rate_;
    bool selected_ = false;
};

// A look of the filter grid: its preview picture (filled into a 40 px high rounded frame,
// outlined in the accent colour when chosen) and its title below.
class FilterSwatch : public QAbstractButton {
public:
    FilterSwatch(const QString& id, const QString& title, const QImage& picture, QWidget* parent = nullptr);
    const QString& id() const { return id_; }
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString id_;
    QImage picture_;
    bool selected_ = false;
};

// A row of text segments of equal width, one of them chosen; a click reports its value.
class TextSegments : public QWidget {
    Q_OBJECT
public:
    struct Item {
        QVariant value;
        QString title;
    };
    explicit TextSegments(std::vector<Item> items, QWidget* parent = nullptr);
    void setSelection(const QVariant& value);  // no signal
    const QVariant& selection() const { return selection_; }
    QAbstractButton* button(int index) const { return buttons_[size_t(index)]; }
    int count() const { return int(buttons_.size()); }

signals:
    void selectionChanged(const QVariant& value);

private:
    std::vector<Item> items_;
    std::vector<QAbstractButton*> buttons_;
    QVariant selection_;
};

}  // namespace qev
