/*
 * Builds one participant line as a row of role icon, name, mute and camera-off marks, a stretch,
 * an upload label and, for a guest only, a menu button. The role icon and the button are fixed at
 * construction, while showPerson refreshes the name, marks and upload text from the stored entry
 * whenever setPerson brings a different one. The moderation menu is built anew on each click from
 * the entry's current flags, and each of its entries emits moderationRequested with its action and
 * the guest's id.
 */
#include "ParticipantRow.h"

#include "CallTexts.h"

#include "ui/kit/ElidedLabel.h"
#include "ui/kit/IconView.h"
#include "ui/kit/Theme.h"

#include <QBoxLayout>
#include <QLabel>
#include <QMenu>

namespace qev {

// The entry is taken by value and moved in, so a caller can move a roster entry into the row
// without copying it.
ParticipantRow::ParticipantRow(ParticipantInfo person, QWidget* parent) : QWidget(parent), person_(std::move(person)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Read once: the icon, its colour and whether a menu button exists follow from it and are
    // never rebuilt, which is why setPerson must keep the same kind.
    const bool host = person_.isHost;
    role_ = new IconView(host ? QStringLiteral("star.fill") : QStringLiteral("person.fill"), 10,
                         host ? Theme::warning() : Theme::accent(), 1.0, this);
    role_->setFixedWidth(14);
    row->addWidget(role_, 0, Qt::AlignVCenter);
    name_ = CallWidgets::line(QString(), uiFont(12), Theme::textPrimary(), this);
    row->addWidget(name_, 0, Qt::AlignVCenter);
    mic_ = new IconView(QStringLiteral("mic.slash.fill"), 9, Theme::record(), 1.0, this);
    row->addWidget(mic_, 0, Qt::AlignVCenter);
    camera_ = new IconView(QStringLiteral("video.slash.fill"), 9, Theme::record(), 1.0, this);
    row->addWidget(camera_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    upload_ = CallWidgets::text(QString(), 10, Theme::accent(), QFont::Normal, this);
    row->addWidget(upload_, 0, Qt::AlignVCenter);
    showPerson();
    if (!host) {
        menuButton_ = new IconButton(QStringLiteral("ellipsis.circle"), 13, Theme::textSecondary(), this);
        row->addWidget(menuButton_, 0, Qt::AlignVCenter);
        connect(menuButton_, &QAbstractButton::clicked, this, [this] {
            // A fresh menu per click, deleted when it closes, so repeated clicks leave no menus
            // piling up under the row.
            QMenu* menu = makeMenu(this);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            // Opens at the button's bottom-left corner: for a button 20 px tall, the menu's top
            // sits 20 px below the button's top.
            menu->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
        });
    }
}

namespace {
// A mark of the row while it shows; none while the entry has nothing to show there.
template <class T>
T* whileShown(T* widget) {
    // Uses isHidden rather than isVisible, so the answer follows the row's own flags even while
    // the row or its window is not on screen.
    return widget->isHidden() ? nullptr : widget;
}
}  // namespace

IconView* ParticipantRow::micMark() const { return whileShown(mic_); }
IconView* ParticipantRow::cameraMark() const { return whileShown(camera_); }
QLabel* ParticipantRow::uploadLabel() const { return whileShown(upload_); }

void ParticipantRow::setPerson(ParticipantInfo person) {
    // Skips relabelling when the new entry equals the shown one.
    if (person == person_) return;
    person_ = std::move(person);
    showPerson();
}

void ParticipantRow::showPerson() {
    name_->setText(QString::fromStdString(person_.name));
    // The host's own flags are never shown: only what a guest switched off is news to the host.
    mic_->setHidden(person_.isHost || !person_.micMuted);
    camera_->setHidden(person_.isHost || !person_.cameraOff);
    // Text is set only while progress exists; the stale text left behind stays hidden, and
    // uploadLabel returns none for it.
    if (person_.uploadProgress) upload_->setText(CallTexts::hostUploadText(*person_.uploadProgress));
    upload_->setHidden(!person_.uploadProgress);
}

QMenu* ParticipantRow::makeMenu(QWidget* parent) {
    // Callers must check for null: a host row offers no menu.
    if (person_.isHost) return nullptr;
    auto* menu = new QMenu(parent);
    // The id is copied into every entry's handler, so each emits the guest the menu was built for,
    // even if setPerson changes the row afterwards.
    const QUuid id = person_.id;
    const auto add = [this, menu, id](const QString& text, const QString& icon, Moderation action) {
        QAction* entry = menu->addAction(CallWidgets::icon(icon, Theme::textPrimary()), CallTexts::menuText(text));
        connect(entry, &QAction::triggered, this, [this, action, id] { emit moderationRequested(action, id); });
        return entry;
    };
    // Each entry offers the opposite of the current state: a muted guest gets the ask-to-unmute
    // entry, an unmuted one the mute entry.
    if (person_.micMuted)
        add(CallTexts::kAskUnmute, QStringLiteral("mic"), Moderation::askUnmute);
    else
        add(CallTexts::kMuteMic, QStringLiteral("mic.slash"), Moderation::muteMic);
    if (person_.cameraOff)
        add(CallTexts::kAskCamera, QStringLiteral("video"), Moderation::askCamera);
    else
        add(CallTexts::kStopCamera, QStringLiteral("video.slash"), Moderation::stopCamera);
    menu->addSeparator();
    // The destructive entry in the record colour, as the platform marks such actions.
    QAction* remove = add(CallTexts::kRemove, QStringLiteral("person.fill.xmark"), Moderation::remove);
    // The add helper gave the entry a primary-coloured icon; it is replaced here with the
    // record-coloured one.
    remove->setIcon(CallWidgets::icon(QStringLiteral("person.fill.xmark"), Theme::record()));
    remove->setProperty("destructive", true);
    return menu;
}

}  // namespace qev
