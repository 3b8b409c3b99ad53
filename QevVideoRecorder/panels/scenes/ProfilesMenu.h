#pragma once

#include "ui/kit/ToolbarButton.h"

#include <QAbstractButton>
#include <QUuid>

#include <optional>
#include <vector>

class QAction;
class QLineEdit;
class QMenu;

namespace qev {

class Popover;
class ProminentButton;

// The stage toolbar's profiles button: a capsule with the active profile's name that opens a
// menu of the saved profiles (the active one checked), "Сохранить как новый…" (a small
// popover asks for the name) and, while a profile is active, its update and delete items.
// Knows no studio: it shows the list it is given and reports what the user asks. It is a
// toolbar button, so a toolbar too narrow for every title may show it as its icon alone.
// Main thread.
class ProfilesMenu : public ToolbarButton {
    Q_OBJECT
public:
    struct Entry {
        QUuid id;
        QString name;
    };
    static inline const QString kNoProfile = QStringLiteral("Профиль");

    explicit ProfilesMenu(QWidget* parent = nullptr);

    void setProfiles(std::vector<Entry> profiles, std::optional<QUuid> active);
    // The name the button shows: the active profile's, else "Профиль".
    QString activeName() const;
    // The menu as it is now (rebuilt on every change of the list).
    QMenu* menu() const { return menu_; }
    QAction* saveAction() const { return save_; }
    QAction* updateAction() const { return update_; }
    QAction* deleteAction() const { return delete_; }

    // The naming popover and its parts.
    Popover* namingPopover() const { return popover_; }
    bool isNaming() const;
    QLineEdit* nameField() const { return field_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    QAbstractButton* confirmButton() const;
    // Opens the popover with an empty name, as the menu's save item does.
    void startNaming();

    // Spaces and tabs trimmed from both ends (line breaks are not whitespace here).
    static QString trimmedName(const QString& name);

signals:
    void profileChosen(const QUuid& id);
    // A trimmed, non-empty name.
    void saveRequested(const QString& name);
    void updateRequested();
    void deleteRequested(const QUuid& id);

private:
    void rebuildMenu();
    void save();
    void refreshConfirm();
    const Entry* active() const;

    std::vector<Entry> profiles_;
    std::optional<QUuid> active_;
    QMenu* menu_;
    QAction* save_ = nullptr;
    QAction* update_ = nullptr;
    QAction* delete_ = nullptr;
    Popover* popover_;
    QLineEdit* field_;
    QAbstractButton* cancel_;
    ProminentButton* confirm_;
};

}  // namespace qev
