#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

namespace qev {

// A line of text cut with an ellipsis when it has less room than it wants; it may shrink
// to nothing. Outside text is shown as it is, never as markup.
class ElidedLabel : public QWidget {
public:
    ElidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // Every digit as wide as the widest one, so a changing number keeps its width.
    void setTabularDigits(bool on);
    bool isTabularDigits() const { return tabular_; }
    // The text as drawn at `width`: whole, or cut with an ellipsis.
    QString shownText(qreal width) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal textWidth(const QString& text) const;

    QString text_;
    QColor color_;
    bool tabular_ = false;
};

}  // namespace qev
