#pragma once

#include <QPointer>
#include <QWidget>

namespace qev {

// A popup card above the button it belongs to, its arrow pointing at the button; it closes
// when the user clicks elsewhere. A click on the button itself only closes it, so the button
// can toggle it.
class Popover : public QWidget {
    Q_OBJECT
public:
    static constexpr int kArrowWidth = 18;
    static constexpr int kArrowHeight = 9;

    explicit Popover(QWidget* parent = nullptr);
    // Replaces the content; the popover takes ownership.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // Opens centred over `anchor`, the arrow's tip on the anchor's top edge, inside the screen.
    void openAbove(QWidget* anchor);
    // The arrow's tip, in the popover's coordinates.
    QPoint arrowTip() const;

signals:
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* content_ = nullptr;
    QPointer<QWidget> anchor_;
    int arrowX_ = 0;
};

}  // namespace qev
