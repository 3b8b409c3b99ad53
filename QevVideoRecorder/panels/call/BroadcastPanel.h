#pragma once

#include "CallWidgets.h"
#include "HostView.h"

#include "call/transport/ControlMessage.h"

#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QHBoxLayout;
class QLineEdit;
class QStackedLayout;
class QTimer;
class QVBoxLayout;

namespace qev {

class LabeledSwitch;
class SegmentedText;

// The content of the stage's "Трансляция" popover: the idle view (name, hosting through the
// relay or directly, joining with a link), the host view while hosting, the joined view while
// a guest, and the call's last error below any of them. 380 wide; as high as its content.
// It holds no call logic: a binding feeds it and carries out its requests.
class BroadcastPanel : public QWidget {
    Q_OBJECT
public:
    enum class Role { none, host, guest };
    static constexpr int kWidth = 380;

    explicit BroadcastPanel(QWidget* parent = nullptr);

    // The view shown: idle, host (only once `hostReady`), joined.
    void setRole(Role role, bool hostReady);
    Role role() const { return role_; }
    HostView* hostView() const { return hostView_; }

    // Call settings.
    void setDisplayName(const QString& name);
    void setUseRelay(bool relay);
    void setRelayAddress(const QString& address, const QString& defaultAddress);
    void setPort(qint64 port);
    void setWaitingRoom(bool on);
    // The last error (none: no warning card).
    void setError(const std::optional<QString>& error);

    // The joined view.
    void setGuestState(bool hasSession, bool connected, bool waitingForHost);
    // The host has ended the call: the view says so with its status, lists nobody, says which
    // files go in the next call and offers only to close it.
    void setHostEnded(bool ended);
    void setStatus(const QString& status);
    void setRoster(const std::vector<ParticipantInfo>& roster);
    void setUploads(const std::map<std::string, double>& uploads);
    void setRemoteRecording(bool on);
    // While an invitation link has just been copied (the host view shows it).
    void setCopied(bool copied);
    bool copied() const { return copied_; }

    // Idle view.
    QWidget* idleView() const { return idle_; }
    QLineEdit* nameField() const { return name_; }
    SegmentedText* modeChoice() const { return mode_; }
    QLineEdit* serverField() const { return server_; }
    QLineEdit* portField() const { return port_; }
    LabeledSwitch* waitingRoomSwitch() const { return waitingRoom_; }
    QAbstractButton* startButton() const { return start_; }
    QLabel* hostingNote() const { return hostingNote_; }
    QLineEdit* joinField() const { return joinLink_; }
    QAbstractButton* joinButton() const { return join_; }
    // Joined view. Its name field says the name once typing has paused this long, or when
    // the field is left.
    static constexpr int kNameSettleMs = 150;
    QWidget* joinedView() const { return joined_; }
    Dot* statusDot() const { return statusDot_; }
    QLabel* statusLabel() const { return status_; }
    QAbstractButton* leaveButton() const { return leave_; }
    QLineEdit* guestNameField() const { return guestName_; }
    QWidget* waitingCard() const { return waitingCard_; }
    QWidget* rosterCard() const { return rosterCard_; }
    QWidget* recordingLine() const { return recording_; }
    QWidget* uploadsCard() const { return uploadsCard_; }
    // The texts of the roster list and the uploads card, row by row, for checks.
    QStringList rosterTexts() const;
    QStringList uploadTexts() const;
    // Warning card.
    QWidget* warningCard() const { return warning_; }
    QLabel* warningLabel() const { return warningText_; }

signals:
    void displayNameEdited(const QString& name);
    void useRelayEdited(bool relay);
    void relayAddressEdited(const QString& address);
    void portEdited(qint64 port);
    void waitingRoomEdited(bool on);
    void startRequested();
    // The join action: the field's text, as typed.
    void joinRequested(const QString& link);
    void leaveRequested();

private:
    QWidget* makeIdle();
    QWidget* makeJoined();
    void showMode();
    void showUploads();
    // The guest's name goes out once it has settled: a held key must not rename the guest
    // at the keyboard's repeat rate (the host cuts off a guest that renames that fast).
    void sendGuestName();

    Role role_ = Role::none;
    bool hostReady_ = false;
    bool relay_ = true;
    qint64 portValue_ = 8443;
    bool copied_ = false;
    QVBoxLayout* roleSlot_;
    QWidget* idle_;
    QWidget* joined_;
    HostView* hostView_;
    QLineEdit* name_;
    SegmentedText* mode_;
    QHBoxLayout* hostingRow_;
    QLabel* serverCaption_;
    QLineEdit* server_;
    QLabel* portCaption_;
    QLineEdit* port_;
    LabeledSwitch* waitingRoom_;
    QAbstractButton* start_;
    QLabel* hostingNote_;
    QLineEdit* joinLink_;
    QAbstractButton* join_;
    Dot* statusDot_;
    QLabel* status_;
    QAbstractButton* leave_;
    QLineEdit* guestName_;
    QTimer* guestNameSettle_;
    bool guestNameEdited_ = false;
    QWidget* waitingCard_;
    QWidget* rosterCard_;
    QVBoxLayout* rosterColumn_;
    QWidget* recording_;
    QWidget* uploadsCard_;
    QVBoxLayout* uploadsColumn_;
    QWidget* warning_;
    QLabel* warningText_;
    std::vector<ParticipantInfo> roster_;
    bool hostEnded_ = false;
    bool remoteRecording_ = false;
    std::map<std::string, double> uploads_;
};

}  // namespace qev
