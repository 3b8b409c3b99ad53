/*
 * Sets up a loopback call for tests: `startHost` must run first, because `invite` and `join` read
 * `host_` (and `relay_` on the relay route). `join` builds each guest from `invite` and keeps it
 * until the rig is destroyed. The destructor closes the guests before the host, gives them event
 * time, then releases them. `rosterReads` waits for a roster to match and otherwise reports the
 * names it last saw.
 */
#include "SessionRig.h"

#include <chrono>

namespace qev::test {

std::string routeName(Route route) { return route == Route::direct ? "direct" : "relay"; }

SessionRig::~SessionRig() {
    for (auto& guest : guests_) guest->close();
    if (host_) host_->close();
    // The closes get 50 ms of event processing before the sessions are released.
    pumpEvents(std::chrono::milliseconds(50));
    guests_.clear();
    host_.reset();
}

std::shared_ptr<HostSession> SessionRig::startHost(HostSession::Options options,
                                                   const std::function<void(HostSession&)>& prepare) {
    // Port 0 lets the system pick a free port, whatever port the caller passed.
    options.port = 0;
    if (route_ == Route::relay) {
        relay_ = std::make_unique<LoopbackRelay>();
        options.relay = RelayEndpoint{"127.0.0.1", relay_->port()};
    }
    host_ = std::make_shared<HostSession>(std::move(options));
    if (prepare) prepare(*host_);
    host_->start();
    // Only the relay route waits here, and the result of `waitUntil` is ignored.
    if (route_ == Route::relay) waitUntil([&] { return host_->relayConnected(); });
    return host_;
}

Invite SessionRig::invite(const CutProxy* proxy) const {
    Invite invite;
    invite.host = "127.0.0.1";
    invite.code = host_->roomCode();
    if (route_ == Route::relay) {
        invite.port = relay_->port();
        invite.relay = true;
    } else {
        // On the relay route, `proxy` is ignored; the guest always dials the relay.
        invite.port = proxy ? proxy->port() : host_->port();
    }
    return invite;
}

std::shared_ptr<GuestSession> SessionRig::join(const std::string& name, const CutProxy* proxy,
                                               const std::function<void(GuestSession&)>& prepare) {
    auto guest = std::make_shared<GuestSession>(name, invite(proxy));
    guests_.push_back(guest);
    if (prepare) prepare(*guest);
    guest->connect();
    return guest;
}

bool SessionRig::waitSeated(GuestSession& guest) {
    return waitUntil([&] { return guest.connected() && guest.participantID().has_value(); }, kHungRun);
}

std::vector<std::string> names(const std::vector<ParticipantInfo>& roster) {
    std::vector<std::string> list;
    for (const ParticipantInfo& info : roster) list.push_back(info.name);
    return list;
}

::testing::AssertionResult rosterReads(const CallSessionBase& session, const std::vector<std::string>& expected) {
    if (waitUntil([&] { return names(session.roster()) == expected; })) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure() << "the roster reads {";
    // A failure shows the roster read at that moment, e.g. `the roster reads { "a" "b" }`.
    for (const std::string& name : names(session.roster())) failure << " \"" << name << "\"";
    return failure << " }";
}

}  // namespace qev::test
