#pragma once

#include "call/session/GuestSession.h"
#include "call/session/HostSession.h"
#include "CutProxy.h"
#include "call/transport/PeerTestSupport.h"
#include "support/LoopbackRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qev::test {

enum class Route { direct, relay };
std::string routeName(Route route);

// A host session on loopback with its guests, both ends in this process; direct or through
// the loopback relay. Everything is closed on the main thread when the rig goes.
class SessionRig {
public:
    explicit SessionRig(Route route) : route_(route) {}
    ~SessionRig();

    // Starts the host (port chosen by the system) and waits until it can take guests;
    // `prepare` sets it up before it starts.
    std::shared_ptr<HostSession> startHost(HostSession::Options options,
                                           const std::function<void(HostSession&)>& prepare = {});
    HostSession& host() { return *host_; }
    // The invitation a guest would open; through `proxy` when given (direct calls).
    Invite invite(const CutProxy* proxy = nullptr) const;
    // A guest that starts joining at once; `prepare` sets it up before it dials.
    std::shared_ptr<GuestSession> join(const std::string& name, const CutProxy* proxy = nullptr,
                                       const std::function<void(GuestSession&)>& prepare = {});
    // Waits until the guest is in the call.
    bool waitSeated(GuestSession& guest);
    Route route() const { return route_; }
    LoopbackRelay* relay() { return relay_.get(); }

private:
    Route route_;
    std::unique_ptr<LoopbackRelay> relay_;
    std::shared_ptr<HostSession> host_;
    std::vector<std::shared_ptr<GuestSession>> guests_;
};

// The roster's names in order.
std::vector<std::string> names(const std::vector<ParticipantInfo>& roster);
// Whether the session's roster comes to read `expected` (names in order). Waited for, with
// events taken meanwhile: a session publishes its roster at its interval, so a change the
// guests have already heard of may not show in the host's own roster yet.
::testing::AssertionResult rosterReads(const CallSessionBase& session, const std::vector<std::string>& expected);

}  // namespace qev::test
