#pragma once

#include "ui/kit/CardFrame.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <QStringList>

class QLabel;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace qev {

class ColorWell;
class LabeledSlider;
class SegmentedText;

// A colour for a style sheet, its opacity kept ("rgba(...)").
QString cssColor(const QColor& color);

// The monospaced system font at a pixel size.
QFont monospaceFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// Shows a value on a slider without its change signal: showing the model is no edit.
void setSlider(LabeledSlider* slider, double value);

// A plain-text label that wraps at the width it is given.
QLabel* wrappedLabel(const QString& text, const QFont& font, const QColor& color);

// Fills `pane` with `fill` and one scroll area without bars (the panes scroll by the wheel and
// by following the playhead) over a content widget of the same fill, which is returned for
// the caller's layout. The scroll area is put in `scroll`.
QWidget* scrollingContent(QWidget& pane, const QColor& fill, QScrollArea*& scroll);

// A thin bar showing a share from 0 to 1 in the accent colour.
QProgressBar* accentProgressBar();
void showProgress(QProgressBar* bar, double fraction);

// The tools' standard button: the symbol before the title (12 px medium) on the card look,
// stretched to its row. The title is primary while enabled, secondary while not.
class ToolButton : public QAbstractButton {
    Q_OBJECT
public:
    ToolButton(const QString& title, const QString& icon, int height = 34, QWidget* parent = nullptr);
    const QString& iconName() const { return icon_; }
    QColor titleColor() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString icon_;
};

// A call to action: black semibold text after a symbol on an accent rounded rectangle.
class AccentButton : public QAbstractButton {
    Q_OBJECT
public:
    AccentButton(const QString& title, const QString& icon, int height, qreal radius, bool fullWidth,
                 QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString icon_;
    qreal radius_;
};

// A flat button of a symbol and, when given, a text after it, both in one colour.
class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(const QString& icon, const QString& text, const QFont& font, const QColor& color,
                 QWidget* parent = nullptr);
    void setLook(const QString& icon, const QColor& color);
    const QString& iconName() const { return icon_; }
    const QColor& color() const { return color_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString icon_;
    QFont font_;
    QColor color_;
};

// The warning symbol beside a message on the card look.
class ErrorCard : public CardFrame {
    Q_OBJECT
public:
    ErrorCard(int inset, int spacing, QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;

private:
    QLabel* message_;
};

class LabeledSwitch;
// A switch row of the title cards: its title in 11 px medium.
// The size of a small switch.
inline constexpr QSize kSmallSwitch{28, 16};
LabeledSwitch* smallSwitch(const QString& title);

// A card holding a column: `spacing` between items, `inset` on every side.
CardFrame* cardColumn(int spacing, int inset, QVBoxLayout** column);

// A title over a segmented choice (the caption section's rows).
QWidget* segmentedRow(const QString& title, SegmentedText* picker);
// A title, a flexible space and a colour well.
QWidget* colorRow(const QString& title, ColorWell* well);

}  // namespace qev

namespace qev {

// A flat button that is only its text, in one font and colour, left-aligned.
class TextButton : public QAbstractButton {
    Q_OBJECT
public:
    TextButton(const QFont& font, const QColor& color, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    const QColor& color() const { return color_; }
    // Every digit as wide as the widest one (times that change keep their width).
    void setTabularDigits(bool on);
    bool tabularDigits() const { return tabular_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont font_;
    QColor color_;
    bool tabular_ = false;
};

// A rounded card that turns accent while it is active (the titles under the playhead).
class HighlightCard : public QWidget {
    Q_OBJECT
public:
    explicit HighlightCard(qreal radius, QWidget* parent = nullptr);
    void setActive(bool active);
    bool isActive() const { return active_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
    bool active_ = false;
};

}  // namespace qev
