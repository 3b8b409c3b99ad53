#pragma once

#include "ui/kit/CardFrame.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <QWidget>

class QBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace qev {

class ElidedLabel;

// Small pieces the call views share.
namespace CallWidgets {

// A card (the shared card look) holding a vertical stack with the given padding and spacing.
CardFrame* card(int padding, int spacing, QVBoxLayout** column, QWidget* parent = nullptr);
// A plain-text label in the system font at `size` pixels.
QLabel* text(const QString& text, int size, const QColor& color, QFont::Weight weight = QFont::Normal,
             QWidget* parent = nullptr);
// A wrapping plain-text note.
QLabel* note(const QString& text, int size, const QColor& color, QWidget* parent = nullptr);
// A caption in capitals with letter spacing.
QLabel* caps(const QString& text, int size, qreal spacing, const QColor& color, QWidget* parent = nullptr);
// A one-line text cut with an ellipsis (names from the other side).
ElidedLabel* line(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
// A text field with an empty or given placeholder.
QLineEdit* field(const QString& placeholder, QWidget* parent = nullptr);
// Sets a field's text unless it already holds it, so typing keeps its cursor.
void showText(QLineEdit* field, const QString& text);
// `font` (sized in pixels), its size stepped down to at most `smallestPixelSize` while `text`
// would be wider than `room`: a text kept on one line, whole.
QFont fittedFont(QFont font, const QString& text, int room, int smallestPixelSize);
// An icon of the kit's set as a QIcon, for menu entries.
QIcon icon(const QString& name, const QColor& color, int size = 16);
// The first descendant of `parent` of type T; unlike findChild() it needs no meta-object in T.
template <class T>
T* descendant(QWidget* parent) {
    for (QWidget* child : parent->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<T*>(child)) return found;
    return nullptr;
}
// Removes and deletes every item of a layout.
void clear(QBoxLayout* layout);

}  // namespace CallWidgets

// A push button drawn as a bordered button: text on a faint fill, outlined (the system's
// bordered style), at the small size (22 high) or the regular one (28 high).
class BorderedButton : public QAbstractButton {
public:
    BorderedButton(const QString& title, bool small, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool small_;
};

// A borderless button showing one icon at its natural size; `side` is the box around it.
class IconButton : public QAbstractButton {
public:
    IconButton(const QString& icon, int fontSize, const QColor& color, QWidget* parent = nullptr);
    void setIcon(const QString& icon);
    const QString& iconName() const { return icon_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString icon_;
    int fontSize_;
    QColor color_;
};

// A plain button that is only its text (no chrome).
class PlainTextButton : public QAbstractButton {
public:
    PlainTextButton(const QString& title, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

// An 8 by 8 filled circle, the call's state light.
class Dot : public QWidget {
public:
    explicit Dot(const QColor& color, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    const QColor& color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

}  // namespace qev
