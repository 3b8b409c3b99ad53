/*
 * Implements a toolbar button that pops up a menu of saved profiles and a small popover for naming
 * a new one. The menu is thrown away and rebuilt from the stored list and active id on every
 * setProfiles, and the button's title follows the active profile. Menu items and the popover only
 * emit signals; the list shown changes only when the caller hands a new one back through
 * setProfiles. In the popover, the confirm button is enabled only while the trimmed name is
 * non-empty, and saving by button or Return emits that trimmed name and closes the popover.
 */
#include "ProfilesMenu.h"

#include "ui/kit/Icons.h"
#include "ui/kit/PlainLabel.h"
#include "ui/kit/Popover.h"
#include "ui/kit/ProminentButton.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>

namespace qev {

namespace {

// Menus read "&" as a mnemonic mark; profile names are the user's own text.
QString menuText(const QString& text) {
    // Works on a copy: "Rock & Roll" becomes "Rock && Roll", which the menu shows with one
    // ampersand instead of underlining the next letter.
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QIcon checkIcon() {
    // A 24 px mark inset 4 px in a transparent 32 px square, so only the checkmark is painted.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    Icons::paint(painter, QStringLiteral("checkmark"), QRectF(4, 4, 24, 24), Theme::textPrimary());
    return QIcon(pixmap);
}

}  // namespace

ProfilesMenu::ProfilesMenu(QWidget* parent)
    : ToolbarButton(kNoProfile, QStringLiteral("slider.horizontal.3"), true, false, parent) {
    menu_ = new QMenu(this);
    // Pops up 4 px below the button's bottom-left corner.
    connect(this, &QAbstractButton::clicked, this, [this] { menu_->popup(mapToGlobal(QPoint(0, height() + 4))); });

    popover_ = new Popover(this);
    popover_->setPadding(14);
    auto* content = new QWidget;
    // The 28 taken off is twice the 14 px padding set just above.
    content->setFixedWidth(260 - 28);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    stack->addWidget(
        plainLabel(QStringLiteral("Название профиля"), uiFont(12, QFont::DemiBold), Theme::textSecondary()));
    field_ = new QLineEdit;
    field_->setPlaceholderText(QStringLiteral("Например, Подкаст"));
    stack->addWidget(field_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Отмена"));
    buttons->addWidget(cancel_);
    confirm_ = new ProminentButton(QStringLiteral("Сохранить"));
    buttons->addWidget(confirm_);
    stack->addLayout(buttons);
    popover_->setContent(content);

    connect(field_, &QLineEdit::textChanged, this, [this] { refreshConfirm(); });
    // Return saves like the confirm button; save checks the name again, so Return in a blank field
    // does nothing.
    connect(field_, &QLineEdit::returnPressed, this, [this] { save(); });
    connect(confirm_, &QAbstractButton::clicked, this, [this] { save(); });
    // Cancel only closes the popover: nothing is emitted, and the typed text stays until the next
    // startNaming clears it.
    connect(cancel_, &QAbstractButton::clicked, popover_, &QWidget::close);
    // The field starts empty, so this leaves confirm disabled.
    refreshConfirm();
    rebuildMenu();
}

// Separator_Space also catches spaces such as the non-breaking one, but line breaks are control
// characters and stay: "\t Podcast  " gives "Podcast", an all-blank name gives an empty string.
QString ProfilesMenu::trimmedName(const QString& name) {
    qsizetype begin = 0, end = name.size();
    auto blank = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
    };
    while (begin < end && blank(name[begin])) ++begin;
    while (end > begin && blank(name[end - 1])) --end;
    return name.mid(begin, end - begin);
}

void ProfilesMenu::setProfiles(std::vector<Entry> profiles, std::optional<QUuid> active) {
    profiles_ = std::move(profiles);
    // The id may match no entry; active() then finds none and the button shows kNoProfile.
    active_ = active;
    rebuildMenu();
    setTitle(activeName());
}

const ProfilesMenu::Entry* ProfilesMenu::active() const {
    if (!active_) return nullptr;
    // Linear search; with duplicate ids the first match wins.
    for (const Entry& entry : profiles_)
        if (entry.id == *active_) return &entry;
    return nullptr;
}

QString ProfilesMenu::activeName() const {
    const Entry* entry = active();
    return entry ? entry->name : kNoProfile;
}

void ProfilesMenu::rebuildMenu() {
    // The list changes from inside an item's own handler (choosing a profile makes it active),
    // so the old items go when that handler has returned.
    for (QAction* action : menu_->actions()) {
        // Removing at once keeps old items out of the new menu, while deleteLater postpones
        // destruction until the triggering handler has returned.
        menu_->removeAction(action);
        action->deleteLater();
    }
    const Entry* current = active();
    for (const Entry& entry : profiles_) {
        QAction* item = menu_->addAction(menuText(entry.name));
        if (current && entry.id == current->id) item->setIcon(checkIcon());
        const QUuid id = entry.id;
        // Each item captures its own id by value, so it reports that profile even after the list
        // changes.
        connect(item, &QAction::triggered, this, [this, id] { emit profileChosen(id); });
    }
    // A separator only when profile items sit above it, so an empty list doesn't begin with a
    // line.
    if (!profiles_.empty()) menu_->addSeparator();
    save_ = menu_->addAction(QStringLiteral("Сохранить как новый…"));
    connect(save_, &QAction::triggered, this, [this] { startNaming(); });
    // Reset before rebuilding, so the accessors return null rather than actions pending deletion
    // when no profile is active.
    update_ = delete_ = nullptr;
    if (current) {
        // The name is escaped here as well and quoted with guillemets.
        update_ = menu_->addAction(QStringLiteral("Обновить «") + menuText(current->name) + QStringLiteral("»"));
        connect(update_, &QAction::triggered, this, [this] { emit updateRequested(); });
        delete_ = menu_->addAction(QStringLiteral("Удалить «") + menuText(current->name) + QStringLiteral("»"));
        const QUuid id = current->id;
        // Delete carries the id captured at rebuild; update carries no id and leaves the choice of
        // profile to the receiver.
        connect(delete_, &QAction::triggered, this, [this, id] { emit deleteRequested(id); });
    }
}

bool ProfilesMenu::isNaming() const { return popover_->isVisible(); }

QAbstractButton* ProfilesMenu::confirmButton() const { return confirm_; }

void ProfilesMenu::startNaming() {
    // Clearing non-empty text fires textChanged, which disables confirm again before the popover
    // shows.
    field_->clear();
    popover_->openBelow(this);
    popover_->show();
    // Focus goes to the field, so typing and Return reach it at once.
    field_->setFocus();
}

void ProfilesMenu::refreshConfirm() { confirm_->setEnabled(!trimmedName(field_->text()).isEmpty()); }

void ProfilesMenu::save() {
    const QString name = trimmedName(field_->text());
    // Guards the Return path, which bypasses the disabled confirm button.
    if (name.isEmpty()) return;
    emit saveRequested(name);
    // Closes once the name is emitted, whatever the receivers do with it.
    popover_->close();
}

}  // namespace qev
