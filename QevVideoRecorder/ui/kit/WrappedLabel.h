#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace qev {

// Text wrapped to at most `maxLines` lines, the last one cut with an ellipsis.
class WrappedLabel : public QWidget {
public:
    WrappedLabel(const QString& text, const QFont& font, const QColor& color, int maxLines, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // The lines as drawn at `width`.
    QStringList linesForWidth(qreal width) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor color_;
    int maxLines_;
};

}  // namespace qev
