#pragma once

#include "settings/AvatarStyle.h"

#include "Theme.h"

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QVariantAnimation;

namespace qev {

class ValueText;

// Seconds as "HH:MM:SS" from the whole seconds (truncated toward zero); hours are not
// wrapped and may take more digits. Values that are not finite or do not fit show 00:00:00.
QString formatElapsed(double seconds);
// The sliders' default value text: value × 100 rounded half away from zero, then "%".
QString formatPercent(double value);

// Text whose digits all take the width of the widest digit, so running numbers do not
// make the text around them jiggle.
qreal tabularTextWidth(const QFont& font, const QString& text);
void drawTabularText(QPainter& painter, const QPointF& baselineOrigin, const QFont& font, const QString& text);

// Capsule button with an icon and a title, for the stage toolbar. Disabled (setEnabled)
// it ignores clicks; an active one keeps its accent look even when disabled.
class ToolbarButton : public QAbstractButton {
    Q_OBJECT
public:
    ToolbarButton(const QString& title, const QString& icon, bool enabled, bool active, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const { return text(); }
    void setIconName(const QString& icon);
    const QString& iconName() const { return icon_; }
    void setActive(bool active);
    bool isActive() const { return active_; }
    // Compact: the icon alone, for a toolbar too narrow for every title; the title then
    // shows as the help text when the button has none of its own.
    void setCompact(bool compact);
    bool isCompact() const { return compact_; }
    // The width the button takes with its title, and without.
    int fullWidth() const;
    int compactWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The colour of the icon and the title in the current state.
    QColor foreground() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    bool event(QEvent* event) override;

private:
    QString icon_;
    bool active_ = false;
    bool compact_ = false;
};

// A titled group: the title in upper case as a small caption above the content.
class PanelSection : public QWidget {
public:
    PanelSection(const QString& title, QWidget* content, QWidget* parent = nullptr);
    QString caption() const;
    QWidget* content() const { return content_; }

private:
    QLabel* caption_;
    QWidget* content_;
};

// An on/off switch tinted with the accent colour.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A card with a title, an optional subtitle and a switch.
class SettingToggle : public CardFrame {
    Q_OBJECT
public:
    SettingToggle(const QString& title, const std::optional<QString>& subtitle, bool isOn, QWidget* parent = nullptr);

    bool isOn() const;
    void setOn(bool on);  // no signal
    Switch* toggle() const { return switch_; }
    bool hasSubtitle() const { return subtitle_ != nullptr; }

signals:
    void toggled(bool on);

private:
    Switch* switch_;
    QLabel* subtitle_ = nullptr;
};

// A row of icon buttons of which the ones whose value equals the selection are
// highlighted; a click reports the clicked item's value, also when it is selected already.
class SegmentedIcons : public CardFrame {
    Q_OBJECT
public:
    struct Item {
        QVariant value;
        QString icon;
        QString help;
    };
    SegmentedIcons(std::vector<Item> items, const QVariant& selection, QWidget* parent = nullptr);

    void setSelection(const QVariant& selection);  // no signal
    const QVariant& selection() const { return selection_; }
    bool isHighlighted(int index) const;
    QAbstractButton* button(int index) const;

signals:
    void selectionChanged(const QVariant& value);

private:
    std::vector<Item> items_;
    std::vector<QAbstractButton*> buttons_;
    QVariant selection_;
};

// A slider without steps over a range of doubles, tinted with the accent colour.
class ContinuousSlider : public QWidget {
    Q_OBJECT
public:
    ContinuousSlider(double minimum, double maximum, QWidget* parent = nullptr);
    void setValue(double value);  // no signal
    double value() const { return value_; }
    QSize sizeHint() const override;

signals:
    void valueChanged(double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QRectF track() const;
    void setFromPosition(qreal x);

    double min_, max_, value_;
};

// A title, the formatted value at the right edge, and a slider below them.
class LabeledSlider : public QWidget {
    Q_OBJECT
public:
    using Format = std::function<QString(double)>;
    LabeledSlider(const QString& title, double value, double minimum, double maximum, Format format = formatPercent,
                  QWidget* parent = nullptr);

    void setValue(double value);  // no signal; the text follows even outside the range
    double value() const { return value_; }
    QString valueText() const;
    ContinuousSlider* slider() const { return slider_; }

signals:
    void valueChanged(double value);

private:
    double value_;
    Format format_;
    ValueText* valueLabel_;
    ContinuousSlider* slider_;
};

// A 2 × 2 grid of small rectangles for choosing one corner of the picture.
class CornerGrid : public QWidget {
    Q_OBJECT
public:
    using Corner = AvatarStyle::Corner;
    explicit CornerGrid(Corner corner, QWidget* parent = nullptr);
    void setCorner(Corner corner);  // no signal
    Corner corner() const { return corner_; }
    QAbstractButton* cell(Corner corner) const;

signals:
    void cornerChanged(Corner corner);  // on every click, also of the chosen corner

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Corner corner_;
    std::vector<QAbstractButton*> cells_;
};

// Grey 6 px checkerboard that shows transparency behind images.
class Checkerboard : public QWidget {
public:
    explicit Checkerboard(QWidget* parent = nullptr);
    static void paint(QPainter& painter, const QSizeF& size);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Shows or hides its content by collapsing to zero height. Closed, the content stays in
// the tree (its own state survives) but takes no height, is invisible and gets no clicks.
class Collapsible : public QWidget {
public:
    Collapsible(bool open, QWidget* content, QWidget* parent = nullptr);
    void setOpen(bool open);
    bool isOpen() const { return open_; }
    QWidget* content() const { return content_; }

private:
    bool open_ = true;
    QWidget* content_;
};

// A row of capsule segments showing a level between 0 and 1 in three colour zones.
class LevelMeter : public QWidget {
public:
    explicit LevelMeter(int segments = 30, QWidget* parent = nullptr);

    void setLevel(float level);
    float level() const { return level_; }
    int segments() const { return segments_; }
    // Segment `index` (0-based from the left) is lit when the level exceeds index / segments.
    static bool isLit(float level, int index, int segments);
    static QColor segmentColor(float level, int index, int segments);
    // The colour segment `index` shows right now: a change of level fades each segment from
    // the colour it had to its new one.
    QColor shownColor(int index) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int segments_;
    float level_ = 0;
    std::vector<QColor> from_, to_;
    qreal progress_ = 1;
    QVariantAnimation* animation_;
};

// The microphone's meter: 30 segments; the studio feeds it the live microphone level.
class MicLevel : public LevelMeter {
public:
    explicit MicLevel(QWidget* parent = nullptr) : LevelMeter(30, parent) {}
};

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

// The capsule record button: a recording dot with a pulsing ring while recording, and the
// running time. A click or Ctrl+R emits clicked().
class RecordPill : public QAbstractButton {
    Q_OBJECT
public:
    explicit RecordPill(QWidget* parent = nullptr);

    void setRecordingState(bool isRecording, bool isPaused);
    void setElapsed(double seconds);
    bool isRecording() const { return recording_; }
    bool isPaused() const { return paused_; }
    double elapsed() const { return elapsed_; }
    // "Записывать", "Пауза · 00:00:05" or "Стоп · 00:00:05".
    QString labelText() const;
    // The ring's phase: 0 small and opaque, 1 large and invisible; none while not recording.
    std::optional<qreal> ringPhase() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void restartPulse();

    bool recording_ = false;
    bool paused_ = false;
    double elapsed_ = 0;
    qreal phase_ = 0;
    QVariantAnimation* pulse_;
};

// The record pill as the stage toolbar uses it: a click asks to stop while recording and
// to start otherwise. It never pauses (the toolbar's pause button does). The studio feeds
// it its state and connects the two requests.
class RecordControl : public QWidget {
    Q_OBJECT
public:
    explicit RecordControl(QWidget* parent = nullptr);

    void setRecordingState(bool isRecording, bool isPaused);
    void setElapsed(double seconds);
    RecordPill* pill() const { return pill_; }

signals:
    void startRecordingRequested();
    void stopRecordingRequested();

private:
    RecordPill* pill_;
};

}  // namespace qev
