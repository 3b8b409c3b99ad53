#pragma once

#include "CallWidgets.h"

#include "call/transport/ControlMessage.h"

#include <QWidget>

class QMenu;

namespace qev {

class ElidedLabel;
class IconView;

// One line of the host's participant list: role icon, name, the guest's microphone and
// camera marks, upload progress and, for a guest, the moderation menu. It shows a copy of a
// roster entry; the list hands its row each new entry in that place (setPerson), so a
// changing roster edits the rows it has instead of making new ones.
class ParticipantRow : public QWidget {
    Q_OBJECT
public:
    explicit ParticipantRow(ParticipantInfo person, QWidget* parent = nullptr);

    const ParticipantInfo& person() const { return person_; }
    // Shows another entry of the same kind (host or guest) in place.
    void setPerson(ParticipantInfo person);
    ElidedLabel* nameLabel() const { return name_; }
    IconView* roleIcon() const { return role_; }
    IconView* micMark() const;                              // none for the host and an unmuted guest
    IconView* cameraMark() const;                           // none for the host and a guest with the camera on
    QLabel* uploadLabel() const;                            // none while no upload runs
    IconButton* menuButton() const { return menuButton_; }  // none for the host
    // The moderation menu as it is offered now (the caller owns it); none for the host.
    QMenu* makeMenu(QWidget* parent = nullptr);

signals:
    void moderationRequested(qev::Moderation action, const QUuid& participant);

private:
    void showPerson();

    ParticipantInfo person_;
    IconView* role_ = nullptr;
    ElidedLabel* name_ = nullptr;
    IconView* mic_ = nullptr;
    IconView* camera_ = nullptr;
    QLabel* upload_ = nullptr;
    IconButton* menuButton_ = nullptr;
};

}  // namespace qev
