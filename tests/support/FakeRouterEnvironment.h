#pragma once

#include "call/transport/HttpClient.h"
#include "call/transport/PortMapper.h"
#include "support/FakeRouter.h"

#include <chrono>
#include <optional>
#include <string>

namespace qev::test {

// The port mapper's environment that finds `router` as the gateway on loopback, with short
// waits for the answers that a test leaves out. `localIPv4` is this machine's address as the
// mapper reports it to the router.
inline PortMapper::Environment routerEnvironment(const FakeRouter& router, std::string localIPv4 = "127.0.0.1") {
    using namespace std::chrono_literals;
    PortMapper::Environment e;
    e.gateway = [] { return std::optional<std::string>("127.0.0.1"); };
    e.natPMPPort = router.natPMPPort();
    e.ssdpAddress = "127.0.0.1";
    e.ssdpPort = router.ssdpPort();
    e.natPMPTimeout = 300ms;
    e.addressTimeout = 300ms;
    e.ssdpTimeout = 300ms;
    e.httpTimeout = 5000ms;
    e.http = HttpClient::standard();
    e.localIPv4 = [localIPv4] { return std::optional<std::string>(localIPv4); };
    return e;
}

// The same for a router whose NAT-PMP responder answers: long waits for its answers cost
// nothing then, and keep an answer that comes late on a busy machine from reading as none
// (the mapper would go on to UPnP).
inline PortMapper::Environment answeringRouterEnvironment(const FakeRouter& router) {
    using namespace std::chrono_literals;
    PortMapper::Environment e = routerEnvironment(router);
    e.natPMPTimeout = 10s;
    e.addressTimeout = 10s;
    return e;
}

}  // namespace qev::test
