#pragma once

#include <QPointer>
#include <QWidget>

class QAbstractButton;

namespace qev {

// A popup card above or below the button it belongs to, its arrow pointing at the button; it
// closes when the user clicks elsewhere. A click on the button itself only closes it, so the
// button can toggle it.
class Popover : public QWidget {
    Q_OBJECT
public:
    static constexpr int kArrowWidth = 18;
    static constexpr int kArrowHeight = 9;

    explicit Popover(QWidget* parent = nullptr);
    // Replaces the content; the popover takes ownership.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // The room between the card's edge and the content, 12 px unless set.
    void setPadding(int padding);
    // Opens centred over `anchor`, the arrow's tip on the anchor's top edge, inside the screen.
    void openAbove(QWidget* anchor);
    // Opens centred under `anchor`, the arrow's tip on the anchor's bottom edge; above it when
    // the screen has no room below. The popover keeps the size its content asks for.
    void openBelow(QWidget* anchor);
    bool opensBelow() const { return below_; }
    // The arrow's tip, in the popover's coordinates.
    QPoint arrowTip() const;
    // A click on `button` while a popover is open closes the popover and also clicks the
    // button, instead of only closing the popover (for buttons that must answer at once, like
    // a banner's over the picture).
    static void passClicks(QAbstractButton* button);

signals:
    void closed();

protected:
    bool event(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyPadding();
    void place(QWidget* anchor, QSize size, bool below);

    QWidget* content_ = nullptr;
    QPointer<QWidget> anchor_;
    int arrowX_ = 0;
    int padding_ = 12;
    bool below_ = false;
    bool replacing_ = false;
};

}  // namespace qev
