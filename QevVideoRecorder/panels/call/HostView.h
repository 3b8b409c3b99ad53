#pragma once

#include "CallWidgets.h"

#include "call/session/HostSession.h"
#include "call/transport/ControlMessage.h"

#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QTextEdit;
class QVBoxLayout;

namespace qev {

class LabeledSwitch;
class ParticipantRow;

// The host session's reach of a direct call (`HostReach`) as the host view shows it: the
// router's port-mapping line, the public address once known, and whether the port answers
// there (none: unknown or being checked).
struct HostReachText {
    QString mapping;
    std::optional<QString> publicAddress;
    std::optional<bool> reachable;
    // False when the host asks nobody outside: no address or check will come.
    bool checking = true;
    friend bool operator==(const HostReachText&, const HostReachText&) = default;
};

// One invitation block: a title, the link (or "…" when there is none) with its copy button,
// and an optional note with the port check's button.
class InviteBlock : public CardFrame {
    Q_OBJECT
public:
    InviteBlock(const QString& title, bool withNote, QWidget* parent = nullptr);
    void setLink(const QString& link);  // empty: no invitation
    void setCopied(bool copied);
    void setNote(const QString& note, const QColor& color, bool offerCheck);
    QString title() const;
    QString linkText() const;
    // Where the link shows: whole, on as many lines as it takes at the smallest type.
    QWidget* linkView() const;
    IconButton* copyButton() const { return copy_; }
    QLabel* noteLabel() const { return note_; }
    QAbstractButton* checkButton() const { return check_; }

signals:
    void copyRequested(const QString& link);
    void checkRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitLink();

    QLabel* title_;
    QTextEdit* link_;
    IconButton* copy_;
    QLabel* note_ = nullptr;
    QAbstractButton* check_ = nullptr;
    QString url_;
};

// What the call panel shows while the studio hosts: the live header with its end button,
// the host's name, how guests reach the host and the invitation links, the guests knocking,
// the waiting-room and screen-sharing switches and the participants. It holds no call logic:
// a binding feeds it and carries out its requests.
class HostView : public QWidget {
    Q_OBJECT
public:
    explicit HostView(QWidget* parent = nullptr);

    void setStatus(const QString& status);
    // Whether the session's listener holds its port. Without it a direct call is no live
    // call: the header says so, and no way in is offered (the port may be another program's);
    // a relay call goes on through the relay, with no local-network link.
    void setListening(bool listening);
    void setDisplayName(const QString& name);
    // Relay or direct; fixed for the life of the host session.
    void setRelayMode(bool relay);
    void setRelayStatus(const QString& status, bool connected);
    void setReach(const HostReachText& reach);
    // The invitations' links; empty when that invitation can't be given (yet). The port is
    // the listening one, named by the reachability note.
    void setInvites(const QString& main, const QString& local, qint64 port);
    void setCopied(bool copied);
    void setWaiting(const std::vector<HostSession::WaitingGuest>& waiting);
    void setWaitingRoom(bool on);
    void setAllowGuestShare(bool on);
    void setRoster(const std::vector<ParticipantInfo>& roster);
    // The call waits for its guests' files: the end button ends it without them.
    void setEnding(bool ending);

    const HostReachText& reach() const { return reach_; }
    QLabel* statusLabel() const { return status_; }
    Dot* statusDot() const { return dot_; }
    QAbstractButton* endButton() const { return end_; }
    QLineEdit* nameField() const { return name_; }
    QLabel* reachLine() const { return reachLine_; }
    InviteBlock* mainInvite() const { return main_; }
    InviteBlock* localInvite() const { return local_; }
    QWidget* knockList() const { return knock_; }
    int knockCount() const { return int(knockRows_.size()); }
    QAbstractButton* admitButton(int row) const;
    QAbstractButton* rejectButton(int row) const;
    QString knockName(int row) const;
    LabeledSwitch* waitingRoomSwitch() const { return waitingRoom_; }
    LabeledSwitch* allowShareSwitch() const { return allowShare_; }
    int participantCount() const { return int(rows_.size()); }
    ParticipantRow* participant(int row) const;
    QLabel* noGuestsLabel() const { return noGuests_; }

signals:
    void endRequested();
    void displayNameEdited(const QString& name);
    void copyRequested(const QString& link);
    void checkRequested(const QString& publicAddress);
    void admitRequested(const QUuid& waitingID);
    void rejectRequested(const QUuid& waitingID);
    void waitingRoomToggled(bool on);
    void allowGuestShareToggled(bool on);
    void moderationRequested(qev::Moderation action, const QUuid& participant);

private:
    void showReach();
    void showStatus();
    // Whether guests can come in at all: through the listener, or through the relay.
    bool live() const { return listening_ || relay_; }

    bool relay_ = true;
    bool listening_ = true;
    QString statusText_;
    Dot* dot_;
    bool relayConnected_ = false;
    QString relayStatus_;
    HostReachText reach_;
    qint64 port_ = 8443;
    QLabel* status_;
    QAbstractButton* end_;
    QLineEdit* name_;
    QLabel* reachLine_;
    InviteBlock* main_ = nullptr;
    InviteBlock* local_;
    QVBoxLayout* mainSlot_;
    QWidget* knock_;
    QVBoxLayout* knockColumn_;
    std::vector<QWidget*> knockRows_;
    std::vector<HostSession::WaitingGuest> waiting_;
    LabeledSwitch* waitingRoom_;
    LabeledSwitch* allowShare_;
    QVBoxLayout* participants_;
    std::vector<ParticipantRow*> rows_;
    std::vector<ParticipantInfo> roster_;
    QLabel* noGuests_;
};

}  // namespace qev
