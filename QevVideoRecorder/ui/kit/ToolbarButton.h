#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

namespace qev {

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

}  // namespace qev
