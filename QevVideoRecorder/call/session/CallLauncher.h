#pragma once

#include "call/transport/Invite.h"
#include "call/transport/RelayEndpoint.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qev {

// A running host session as far as its invitation is concerned.
struct HostedCall {
    uint16_t port = 0;
    std::string roomCode;
    std::optional<RelayEndpoint> relay;  // set when the call runs through a relay server
};

// How guests outside reach a call hosted directly, as far as known: the router's answer to the
// port mapping, the public address, and whether the port answered there.
struct HostReach {
    std::string mapping;
    std::optional<std::string> publicAddress;
    std::optional<bool> reachable;
    friend bool operator==(const HostReach&, const HostReach&) = default;
};

// How the studio starts and ends the sessions of a call. The host and guest sessions fill it
// in; an empty member leaves its request without effect. Every member is called on the main
// thread.
struct CallLauncher {
    std::function<void()> startHosting;
    std::function<void(const Invite&)> join;
    std::function<void()> endCall;
    // The running host session; nothing while not hosting.
    std::function<std::optional<HostedCall>()> hostedCall;
};

}  // namespace qev
