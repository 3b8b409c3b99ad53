#pragma once

#include "ui/kit/Bindings.h"

#include <QAbstractButton>
#include <QColor>
#include <QRectF>
#include <QString>
#include <QTextDocument>
#include <QWidget>

namespace qev {

class Prompter;

// One icon button of the teleprompter's bar. It never takes keyboard focus, so Space and the
// toolbar's shortcuts keep working after a click.
class PrompterBarButton : public QAbstractButton {
public:
    // `circle`: the icon sits on an accent-filled circle that is also the hit area.
    PrompterBarButton(const QString& icon, int iconPixels, qreal weight, const QColor& color, const QSize& frame,
                      bool circle, QWidget* parent = nullptr);
    void setIconName(const QString& icon);
    const QString& iconName() const { return icon_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString icon_;
    int iconPixels_;
    qreal weight_;
    QColor color_;
    bool circle_;
};

// The teleprompter itself: a dark rounded panel with the script scrolling past a reading
// line, a fade at the top and a bar with play/pause, back to start and close. It reads and
// writes the prompter directly: the script's offset, its measured height, running, visible.
class PrompterPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kCornerRadius = 16;
    static constexpr int kBarHeight = 32;
    static constexpr qreal kSidePadding = 32;  // outside the scroller's width, so cut off
    // Shown in place of an empty script.
    static QString emptyHint();

    explicit PrompterPanel(Prompter& prompter, QWidget* parent = nullptr);

    // The scrolling area above the bar.
    QRectF scrollerRect() const;
    // The text's first line starts this far below the scroller's top at offset 0.
    qreal topPadding() const;
    QRectF readingLineRect() const;
    QRectF fadeRect() const;
    // The laid-out script's height, as last written to the prompter.
    qreal measuredHeight() const { return measured_; }
    // The text drawn now (the script or the hint).
    QString shownText() const;

    PrompterBarButton* playButton() const { return play_; }
    PrompterBarButton* backButton() const { return back_; }
    PrompterBarButton* closeButton() const { return close_; }

    // A wheel delta in px, positive towards the top of the script.
    void scrollBy(qreal delta);
    // The delta a wheel event stands for: a precise one moves by its pixels, a notched wheel
    // by 10 px a notch.
    static qreal wheelDelta(const QPoint& pixelDelta, const QPoint& angleDelta);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // Lays the script out again for the current text, font and width, and writes its height.
    void relayout();

    struct Layout {
        QString text;
        double fontSize = -1;
        qreal width = -1;
        bool operator==(const Layout&) const = default;
    };

    Prompter& prompter_;
    QTextDocument document_;
    Layout laidOut_;
    qreal measured_ = -1;
    PrompterBarButton* play_;
    PrompterBarButton* back_;
    PrompterBarButton* close_;
    Bindings links_;
};

}  // namespace qev
