#pragma once

#include <QWidget>

namespace qev {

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

}  // namespace qev
