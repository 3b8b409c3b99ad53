/*
 * Connects the studio's call state and running session to the broadcast panel, its host view, the
 * waiting banner and the call controls. The constructor wires the panel through bindPanel. Each
 * CallState change signal pushes its current value into a view, and each view request goes to a
 * studio operation, a CallState setter or the host session returned by host(). When the session
 * changes, followSession replaces sessionLinks_ so the old session's connections go with the old
 * context object, connects the new host or guest session, and then refreshes the host, guest and
 * role views. The banner and the controls are attached later through their setters; given null, a
 * setter stores it and wires nothing.
 */
#include "CallBinding.h"

#include "CallControls.h"
#include "CallTexts.h"
#include "WaitingBanner.h"

#include "call/session/GuestSession.h"
#include "call/transport/Invite.h"
#include "call/transport/LocalAddress.h"

#include "ui/kit/Reveal.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

namespace qev {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Maps the call's role onto the panel's. The none case falls out of the switch to the shared
// return, so every enum value ends in a return.
BroadcastPanel::Role panelRole(CallState::Role role) {
    switch (role) {
    case CallState::Role::host: return BroadcastPanel::Role::host;
    case CallState::Role::guest: return BroadcastPanel::Role::guest;
    case CallState::Role::none: break;
    }
    return BroadcastPanel::Role::none;
}

// An invite that yields no URL gives an empty string, which copy() ignores and the host view takes
// as no link.
QString linkOf(const Invite& invite) {
    const std::optional<std::string> url = invite.url();
    return url ? qs(*url) : QString();
}

}  // namespace

// call_ is taken from studio.call() before bindPanel runs, because every binding made there reads
// it.
CallBinding::CallBinding(Studio& studio, BroadcastPanel& panel) : studio_(studio), call_(studio.call()), panel_(panel) {
    bindPanel();
}

CallBinding::~CallBinding() = default;

// Null when there is no session or the session is a guest's. Every host-only request checks this
// first, so an admit, reject, check or moderation that arrives after hosting ended does nothing.
std::shared_ptr<HostSession> CallBinding::host() const {
    return std::dynamic_pointer_cast<HostSession>(call_.session());
}

// publicAddress stays unset while the session has none; mainInvite relies on that to give no
// direct link.
HostReachText CallBinding::reachOf(const HostSession& host) {
    HostReachText reach;
    reach.mapping = qs(host.mapping());
    if (const auto& address = host.publicAddress()) reach.publicAddress = qs(*address);
    reach.reachable = host.reachable();
    reach.checking = host.checksReach();
    return reach;
}

// A relay session's link always points at the relay with the relay flag set, whatever the direct
// reach shows. For example, relay host r and port p give Invite{r, p, roomCode, true}.
QString CallBinding::mainInvite(const HostSession& host, const HostReachText& reach) {
    if (const auto& relay = host.relay()) return linkOf(Invite{relay->host, relay->port, host.roomCode(), true});
    // A direct host whose port was refused has no call to give a link to.
    if (!host.listening() || !reach.publicAddress) return {};
    return linkOf(Invite{reach.publicAddress->toStdString(), host.port(), host.roomCode(), false});
}

// Without a local IPv4 address the link falls back to the loopback address, which only reaches
// this machine.
QString CallBinding::localInvite(const HostSession& host) {
    // The port may be another program's (another studio's call, say).
    if (!host.listening()) return {};
    return linkOf(Invite{LocalAddress::localIPv4().value_or("127.0.0.1"), host.port(), host.roomCode(), false});
}

// follow entries carry state into views and request entries carry view actions back; all are held
// in links_ for the binding's lifetime.
void CallBinding::bindPanel() {
    CallState* call = &call_;
    links_.follow(call, &CallState::sessionChanged, [this] { followSession(); });
    links_.follow(call, &CallState::roleChanged, [this] { showRole(); });
    links_.follow(call, &CallState::displayNameChanged, [this] { panel_.setDisplayName(qs(call_.displayName())); });
    links_.follow(call, &CallState::useRelayChanged, [this] { panel_.setUseRelay(call_.useRelay()); });
    links_.follow(call, &CallState::relayAddressChanged,
                  [this] { panel_.setRelayAddress(qs(call_.relayAddress()), qs(CallState::defaultRelayAddress())); });
    links_.follow(call, &CallState::portChanged, [this] { panel_.setPort(call_.port()); });
    links_.follow(call, &CallState::waitingRoomChanged, [this] {
        panel_.setWaitingRoom(call_.waitingRoom());
        panel_.hostView()->setWaitingRoom(call_.waitingRoom());
    });
    links_.follow(call, &CallState::allowGuestShareChanged,
                  [this] { panel_.hostView()->setAllowGuestShare(call_.allowGuestShare()); });
    // The optional std::string becomes an optional QString, so an error cleared in the state also
    // removes the panel's warning card.
    links_.follow(call, &CallState::errorChanged, [this] {
        const auto& error = call_.error();
        panel_.setError(error ? std::optional(qs(*error)) : std::nullopt);
    });
    links_.follow(call, &CallState::rosterChanged, [this] { panel_.setRoster(call_.roster()); });
    links_.follow(call, &CallState::statusChanged, [this] {
        panel_.setStatus(qs(call_.status()));
        panel_.hostView()->setStatus(qs(call_.status()));
    });
    links_.follow(call, &CallState::uploadsChanged, [this] { panel_.setUploads(call_.uploads()); });
    links_.follow(call, &CallState::endingChanged, [this] { panel_.hostView()->setEnding(call_.ending()); });
    links_.follow(call, &CallState::remoteRecordingChanged,
                  [this] { panel_.setRemoteRecording(call_.remoteRecording()); });

    links_.request(&panel_, &BroadcastPanel::displayNameEdited,
                   [this](const QString& name) { call_.setDisplayName(name.toStdString()); });
    links_.request(&panel_, &BroadcastPanel::useRelayEdited, [this](bool relay) { call_.setUseRelay(relay); });
    links_.request(&panel_, &BroadcastPanel::relayAddressEdited,
                   [this](const QString& address) { call_.setRelayAddress(address.toStdString()); });
    links_.request(&panel_, &BroadcastPanel::portEdited, [this](qint64 port) { call_.setPort(port); });
    links_.request(&panel_, &BroadcastPanel::waitingRoomEdited, [this](bool on) { call_.setWaitingRoom(on); });
    links_.request(&panel_, &BroadcastPanel::startRequested, [this] { studio_.startHosting(); });
    // A link that does not parse never reaches the studio. Its error goes into the call state, and
    // the errorChanged follow above shows it on the panel.
    links_.request(&panel_, &BroadcastPanel::joinRequested, [this](const QString& link) {
        if (std::optional<Invite> invite = Invite::parse(link.toStdString()))
            studio_.join(*invite);
        else
            call_.setError(CallTexts::kBadLink.toStdString());
    });
    links_.request(&panel_, &BroadcastPanel::leaveRequested, [this] { studio_.endCall(); });

    // Ending from the host view and leaving from the panel both go to studio_.endCall().
    HostView* view = panel_.hostView();
    links_.request(view, &HostView::endRequested, [this] { studio_.endCall(); });
    links_.request(view, &HostView::displayNameEdited,
                   [this](const QString& name) { call_.setDisplayName(name.toStdString()); });
    links_.request(view, &HostView::copyRequested, [this](const QString& link) { copy(link); });
    links_.request(view, &HostView::checkRequested, [this](const QString& address) {
        if (auto session = host()) session->checkReachability(address.toStdString());
    });
    links_.request(view, &HostView::admitRequested, [this](const QUuid& id) {
        if (auto session = host()) session->admit(id);
    });
    links_.request(view, &HostView::rejectRequested, [this](const QUuid& id) {
        if (auto session = host()) session->reject(id);
    });
    links_.request(view, &HostView::waitingRoomToggled, [this](bool on) { call_.setWaitingRoom(on); });
    links_.request(view, &HostView::allowGuestShareToggled, [this](bool on) { call_.setAllowGuestShare(on); });
    links_.request(view, &HostView::moderationRequested, [this](Moderation action, const QUuid& id) {
        if (auto session = host()) session->moderate(action, id);
    });
}

// The closing showHost fills the new banner with the current waiting list at once, instead of
// waiting for the next waitingChanged.
void CallBinding::setWaitingBanner(WaitingBanner* banner) {
    banner_ = banner;
    if (!banner) return;
    links_.request(banner, &WaitingBanner::admitRequested, [this](const QUuid& id) {
        if (auto session = host()) session->admit(id);
    });
    links_.request(banner, &WaitingBanner::rejectRequested, [this](const QUuid& id) {
        if (auto session = host()) session->reject(id);
    });
    showHost();
}

// The controls are redrawn whenever the role, the mic or camera switch, share permission or any of
// the studio's screen settings below change.
void CallBinding::setCallControls(CallControls* controls) {
    controls_ = controls;
    if (!controls) return;
    CallState* call = &call_;
    for (auto changed : {&CallState::roleChanged, &CallState::micMutedChanged, &CallState::cameraOffChanged,
                         &CallState::canShareScreenChanged})
        links_.follow(call, changed, [this] { showControls(); });
    for (auto changed : {&Studio::screenEnabledChanged, &Studio::sceneChanged, &Studio::screenTargetsChanged,
                         &Studio::selectedScreenTargetIDChanged})
        links_.follow(&studio_, changed, [this] { showControls(); });
    // Each action reads the switch and stores its opposite through the setter, so the
    // setter's own rules run (switching back on withdraws the host's request).
    links_.request(controls, &CallControls::micToggleRequested, [this] { call_.setMicMuted(!call_.micMuted()); });
    links_.request(controls, &CallControls::cameraToggleRequested, [this] { call_.setCameraOff(!call_.cameraOff()); });
    links_.request(controls, &CallControls::stopShareRequested, [this] { studio_.stopSharingScreen(); });
    // Looks the id up in the studio's current target list; an id no longer in that list is
    // ignored.
    links_.request(controls, &CallControls::shareRequested, [this](const QString& id) {
        for (const ScreenTarget& target : studio_.screenTargets())
            if (QString::fromStdString(target.id) == id) {
                studio_.shareScreen(target);
                return;
            }
    });
    links_.request(controls, &CallControls::targetsWanted, [this] { studio_.refreshScreenTargets(); });
}

// Sharing counts only while screen capture is on and the current scene uses the screen; capture
// alone is not enough.
void CallBinding::showControls() {
    if (!controls_) return;
    CallControls::State state;
    state.host = call_.role() == CallState::Role::host;
    state.micMuted = call_.micMuted();
    state.cameraOff = call_.cameraOff();
    state.canShareScreen = call_.canShareScreen();
    state.sharing = studio_.screenEnabled() && usesScreen(studio_.scene());
    for (const ScreenTarget& target : studio_.screenTargets())
        state.targets.push_back({qs(target.id), qs(target.title)});
    state.selectedTargetID = qs(studio_.selectedScreenTargetID());
    controls_->setState(std::move(state));
    // Shown during any call; it comes up from the bottom edge and leaves the same way.
    setShownAnimated(controls_, call_.role() != CallState::Role::none, Qt::BottomEdge);
}

// An empty link is ignored, so a session with no invitation never shows the copied mark.
void CallBinding::copy(const QString& link) {
    if (link.isEmpty()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(link);
    panel_.setCopied(true);
    // Every copy clears the mark after its own delay; none is cancelled.
    QPointer<BroadcastPanel> panel(&panel_);
    // The timer runs in links_.context(), and the QPointer covers a panel deleted before it fires.
    // Because no timer is cancelled, copies at 0 and 1000 ms clear the mark at 1500 ms, only 500
    // ms after the second copy.
    QTimer::singleShot(kCopiedMs, links_.context(), [panel] {
        if (panel) panel->setCopied(false);
    });
}

// Making a new QObject destroys the previous one, and Qt drops every connection that used it as
// context, so signals from an ended session no longer reach this binding.
void CallBinding::followSession() {
    sessionLinks_ = std::make_unique<QObject>();
    QObject* context = sessionLinks_.get();
    if (auto session = host()) {
        HostSession* raw = session.get();
        QObject::connect(raw, &HostSession::waitingChanged, context, [this] { showHost(); });
        QObject::connect(raw, &HostSession::relayStatusChanged, context, [this] { showHost(); });
        QObject::connect(raw, &HostSession::relayConnectedChanged, context, [this] { showHost(); });
        QObject::connect(raw, &HostSession::mappingChanged, context, [this] { showHost(); });
        QObject::connect(raw, &HostSession::publicAddressChanged, context, [this] { showHost(); });
        QObject::connect(raw, &HostSession::reachableChanged, context, [this] { showHost(); });
        // Relay mode is read once per session, when it is first followed.
        panel_.hostView()->setRelayMode(raw->relay().has_value());
    } else if (auto guest = std::dynamic_pointer_cast<GuestSession>(call_.session())) {
        GuestSession* raw = guest.get();
        QObject::connect(raw, &GuestSession::connectedChanged, context, [this] { showGuest(); });
        QObject::connect(raw, &GuestSession::waitingForHostChanged, context, [this] { showGuest(); });
        // The host's bye ends the call but leaves the session connected until it is closed.
        QObject::connect(raw, &CallSessionBase::statusChanged, context, [this] { showGuest(); });
        QObject::connect(raw, &GuestSession::hostEndedChanged, context, [this] { showGuest(); });
    }
    // Host and guest values are pushed before showRole switches views, so the view that appears
    // already shows the new session.
    showHost();
    showGuest();
    showRole();
}

// The host view appears only once a host session exists (hostReady). Until then the host role
// keeps the panel on its idle view.
void CallBinding::showRole() { panel_.setRole(panelRole(call_.role()), host() != nullptr); }

void CallBinding::showHost() {
    auto session = host();
    // With no host session the banner gets an empty list, so guests from a finished or guest call
    // are not left on it.
    if (banner_) banner_->setWaiting(session ? session->waiting() : std::vector<HostSession::WaitingGuest>{});
    if (!session) return;
    HostView* view = panel_.hostView();
    const HostReachText reach = reachOf(*session);
    view->setListening(session->listening());
    view->setRelayStatus(qs(session->relayStatus()), session->relayConnected());
    view->setReach(reach);
    view->setInvites(mainInvite(*session, reach), localInvite(*session), session->port());
    view->setWaiting(session->waiting());
}

// With no guest session, hostEnded and every guest flag read false. A session the user has closed
// reads as not connected even if its transport still is.
void CallBinding::showGuest() {
    auto guest = std::dynamic_pointer_cast<GuestSession>(call_.session());
    panel_.setHostEnded(guest && guest->hostEnded());
    panel_.setGuestState(guest != nullptr, guest && guest->connected() && !guest->closedByUser(),
                         guest && guest->waitingForHost());
}

}  // namespace qev
