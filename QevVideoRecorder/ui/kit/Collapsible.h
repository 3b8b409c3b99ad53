#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

namespace qev {

// Shows or hides its content by collapsing to zero height. Closed, the content stays in
// the tree (its own state survives) but takes no height, is invisible and gets no clicks.
class Collapsible : public QWidget {
public:
    Collapsible(bool open, QWidget* content, QWidget* parent = nullptr);
    // With `milliseconds`, the height eases in and out to the new state over that time.
    void setOpen(bool open, int milliseconds = 0);
    bool isOpen() const { return open_; }
    QWidget* content() const { return content_; }
    // The change of height under way, if any.
    QVariantAnimation* heightAnimation() const { return change_; }

private:
    void settle();

    bool open_ = true;
    QWidget* content_;
    QPointer<QVariantAnimation> change_;
};

}  // namespace qev
