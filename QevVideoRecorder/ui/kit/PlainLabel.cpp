/*
 * Creates a QLabel with the given font and palette colour that shows its text as plain text.
 */
#include "PlainLabel.h"

#include <QLabel>
#include <QPalette>

namespace qev {

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // PlainText shows tags literally instead of as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

}  // namespace qev
