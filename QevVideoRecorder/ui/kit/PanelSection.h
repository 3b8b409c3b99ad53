#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace qev {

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

}  // namespace qev
