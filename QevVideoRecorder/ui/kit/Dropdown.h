#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace qev {

class Popover;
class DropdownList;

// One row of a dropdown's list: a choice, or a header that titles the rows below it.
struct DropdownOption {
    QString id;     // written to the selection when the row is chosen
    QString title;  // outside text (device names): shown as plain text
    std::optional<QString> subtitle;
    bool enabled = true;    // false: dimmed, cannot be chosen
    bool isHeader = false;  // a section title, never chosen

    static DropdownOption header(const QString& title) { return {title, title, std::nullopt, false, true}; }
};

// The kit's own pop-up picker: the chosen row in a card-styled button with an icon, and a list
// of rows below it on click. The caller keeps the selection: it shows a value with
// setSelection and hears every choice through `chosen`, the current row included. Keyboard:
// Tab reaches the button (a click does not take the focus from the window's shortcuts),
// Space / Enter / Down open the list, the arrows move between the rows that can be chosen,
// Space / Enter choose, Escape closes.
class Dropdown : public QAbstractButton {
    Q_OBJECT
public:
    static inline const QString kDefaultPlaceholder = QStringLiteral("Нет устройств");
    static constexpr int kListWidth = 300;

    explicit Dropdown(const QString& icon, QWidget* parent = nullptr);
    ~Dropdown() override;

    // The dropdown is disabled while it has no options (it manages its own enabled state;
    // disable a parent to disable it for other reasons).
    void setOptions(std::vector<DropdownOption> options);
    const std::vector<DropdownOption>& options() const { return options_; }
    // Shows `id` as the choice; reports nothing.
    void setSelection(const QString& id);
    const QString& selection() const { return selection_; }
    // Shown when no row has the selection's id.
    void setPlaceholder(const QString& text);
    const QString& placeholder() const { return placeholder_; }
    const QString& iconName() const { return icon_; }

    // The first row whose id is the selection (headers too), or none.
    const DropdownOption* current() const;
    // What the button shows now, and in which colour.
    QString shownTitle() const;
    // shownTitle() in the lines the button draws: one, or two broken at a space when it is
    // too long for the button's width, and cut with "…" only when that is not enough.
    QStringList titleLines() const;
    // The lines as one text, for comparing with shownTitle().
    QString drawnTitle() const;
    QColor titleColor() const;

    bool isOpen() const;
    void setOpen(bool open);
    Popover* popover() const { return popover_; }
    DropdownList* list() const { return list_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The user chose the row with this id (also when it was chosen already).
    void chosen(const QString& id);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class DropdownList;
    void choose(int row);
    void toggle();
    int textHeight() const;
    // The width the title is drawn in, between the icon and the chevron.
    qreal titleWidth() const;

    QString icon_;
    std::vector<DropdownOption> options_;
    QString selection_;
    QString placeholder_ = kDefaultPlaceholder;
    Popover* popover_;
    DropdownList* list_;
};

// The rows of an open dropdown, drawn in one widget; 300 px wide with its padding.
class DropdownList : public QWidget {
public:
    explicit DropdownList(Dropdown* owner);

    // Lays the rows out again for the owner's options.
    void rebuild();
    int rowCount() const { return int(rows_.size()); }
    QRectF rowRect(int row) const { return rows_[size_t(row)]; }
    // Whether the row's check mark shows (the row is the selection).
    bool checkShown(int row) const;
    QColor rowColor(int row) const;
    // The row the keyboard is on, -1 when none.
    int keyboardRow() const { return keyboardRow_; }
    void setKeyboardRow(int row);
    // The next row that can be chosen after (or before, `step` -1) `from`; `from` when none.
    int nextChoosable(int from, int step) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Dropdown* owner_;
    std::vector<QRectF> rows_;
    int keyboardRow_ = -1;
    int height_ = 16;
};

}  // namespace qev
