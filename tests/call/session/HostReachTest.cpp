// How a host makes itself reachable, all on loopback: a direct host maps its port through the
// fake router, learns its address from a loopback echo service and probes its own port there;
// a relay host registers at the loopback relay. Closing takes every part of it down, also the
// parts still under way.

#include "SessionRig.h"

#include "call/transport/HttpClient.h"
#include "call/transport/RelayEndpoint.h"
#include "support/FakeRouterEnvironment.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

namespace qev::test {
namespace {

using namespace std::chrono_literals;

// The service type the fake router lists in its description; soapCalls matches SOAPAction headers
// against this same string, so a call for any other service is not counted.
const std::string kWanIP = "urn:schemas-upnp-org:service:WANIPConnection:1";

// A PortMapper environment whose gateway, NAT-PMP and SSDP all lead to the given fake router.
PortMapper::Environment routerAt(const FakeRouter& router) { return routerEnvironment(router); }

// Makes the fake router findable over UPnP: its one SSDP reply points LOCATION at /rootDesc.xml,
// and that description offers the WANIPConnection service with control URL /ctl/IPConn, where the
// mapper then posts its SOAP actions.
void offerUpnp(FakeRouter& router) {
    router.setSsdpReplies({"HTTP/1.1 200 OK\r\nLOCATION: " + router.httpBase() + "/rootDesc.xml\r\n\r\n"});
    router.setDescription("/rootDesc.xml", "<root><serviceList><service><serviceType>" + kWanIP +
                                               "</serviceType><controlURL>/ctl/IPConn</controlURL></service>"
                                               "</serviceList></root>");
}

// Counts the NAT-PMP requests that are byte for byte a mapping request for this port and lifetime.
// The tests ask for lifetime 7200 to see a mapping or renewal and lifetime 0 to see a delete, so
// one router log answers both questions.
size_t natPMPRequestsFor(const FakeRouter& router, uint16_t port, uint32_t lifetime) {
    size_t n = 0;
    for (const auto& request : router.natPMPRequests())
        n += request == PortMapper::natPMPMappingRequest(port, lifetime);
    return n;
}

// Counts POSTs whose soapaction header is the quoted service type, '#', and the action, e.g.
// "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"". The header is looked up
// under its lowercase name.
size_t soapCalls(const FakeRouter& router, const std::string& action) {
    size_t n = 0;
    for (const auto& r : router.httpRequests())
        if (r.method == "POST" && r.headers.count("soapaction") &&
            r.headers.at("soapaction") == "\"" + kWanIP + "#" + action + "\"")
            ++n;
    return n;
}

// A direct host whose router, echo service and probe are the loopback fakes given.
std::shared_ptr<HostSession> directHost(PortMapper::Environment router, const LoopbackHttpServer& echo,
                                        std::chrono::nanoseconds renewInterval = 1h) {
    HostSession::Options options;
    options.localName = "Zed";
    // Port 0 lets the host take any free port; the tests read the chosen one back with
    // host->port().
    options.port = 0;
    options.waitingRoom = false;
    HostSession::DirectReach reach;
    reach.router = std::move(router);
    reach.echo = {echo.url("/ip"), HttpClient::standard()};
    reach.renewInterval = renewInterval;
    // With no probe delay the port check starts as soon as an address is known. The 3 s timeout
    // bounds a probe that never gets an answer.
    reach.probeDelay = 0;
    reach.probeTimeout = 3000ms;
    options.directReach = reach;
    auto host = std::make_shared<HostSession>(std::move(options));
    host->start();
    return host;
}

// The published values as they came, in order (main thread).
struct ReachLog {
    // Each slot reads the host's value when the signal arrives, so the vectors hold what was
    // published, in order. This includes nullopt entries for an address or reachability that is
    // unknown.
    explicit ReachLog(HostSession& host) {
        QObject::connect(&host, &HostSession::mappingChanged, &receiver,
                         [this, &host] { mappings.push_back(host.mapping()); });
        QObject::connect(&host, &HostSession::publicAddressChanged, &receiver,
                         [this, &host] { addresses.push_back(host.publicAddress()); });
        QObject::connect(&host, &HostSession::reachableChanged, &receiver,
                         [this, &host] { reachables.push_back(host.reachable()); });
    }
    QObject receiver;  // ends the connections with this log
    std::vector<std::string> mappings;
    std::vector<std::optional<std::string>> addresses;
    std::vector<std::optional<bool>> reachables;
};

TEST(DirectReach, MapsRenewsFindsItsAddressChecksThePortAndDeletesTheMappingOnClose) {
    struct Case {
        const char* name;
        bool natPMP;                      // else the NAT-PMP responder is silent and UPnP maps
        std::array<uint8_t, 4> external;  // the router's own address by NAT-PMP
        std::string method;
        std::string natNote;  // after the mapping text; PORT stands for the port
    } cases[] = {
        {"NAT-PMP, public router", true, {203, 0, 113, 7}, "NAT-PMP", ""},
        {"NAT-PMP, router behind NAT",
         true,
         {10, 0, 0, 2},
         "NAT-PMP",
         " \u00b7 Роутер сам за NAT (10.0.0.2): на модеме провайдера тоже пробрось порт PORT \u2192 10.0.0.2"},
        {"UPnP", false, {203, 0, 113, 7}, "UPnP", ""},
    };
    // Each case builds its own router, echo service, log and host, so the requests counted below
    // belong to this case alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetLogCapture log;
        FakeRouter router;
        FakeRouter::NatPMP config;
        config.answer = c.natPMP;
        std::copy(c.external.begin(), c.external.end(), config.publicAddress);
        router.setNatPMP(config);
        offerUpnp(router);
        LoopbackHttpServer echo;
        echo.answer(200, "127.0.0.1\n");

        // The router answers whatever this case asks of it, so long waits cost nothing and keep a
        // late answer on a busy machine from reading as no answer. The silent NAT-PMP responder
        // keeps its short wait: each renewal pays it.
        PortMapper::Environment env = c.natPMP ? answeringRouterEnvironment(router) : routerAt(router);
        env.ssdpTimeout = 10s;
        // A 200 ms renew interval lets three renewals arrive well within the waits below.
        auto host = directHost(env, echo, 200ms);
        ReachLog seen(*host);
        // Before any answer the host shows the asking text; the first mappingChanged carries the
        // outcome.
        EXPECT_EQ(host->mapping(), "Просим роутер открыть порт…");
        ASSERT_TRUE(waitUntil([&] { return !seen.mappings.empty(); }));
        const std::string port = std::to_string(host->port());
        std::string note = c.natNote;
        // Puts the real port in place of the PORT placeholder once; with port 40123 the note then
        // names 40123.
        if (auto at = note.find("PORT"); at != std::string::npos) note.replace(at, 4, port);
        const std::string text = "Роутер открыл порт " + port + " (" + c.method + ") \u2713" + note;
        // Exactly one published mapping: later renewals must not publish the same text again.
        EXPECT_EQ(seen.mappings, std::vector<std::string>{text});
        EXPECT_TRUE(log.waitFor("mapping: " + text));

        // The address the echo service gave, and the port answering there.
        ASSERT_TRUE(waitUntil([&] { return host->publicAddress() && host->reachable(); }));
        EXPECT_EQ(*host->publicAddress(), "127.0.0.1");
        EXPECT_EQ(host->reachable(), std::optional<bool>(true));
        // The first reachability published is nullopt, shown while the probe runs; true comes
        // after it.
        EXPECT_EQ(seen.reachables.front(), std::nullopt) << "unknown while checking";
        // One echo request: renewing the mapping never asks for the address again.
        EXPECT_EQ(echo.requests().size(), 1u);

        // Renewed on its own, without a word.
        if (c.natPMP)
            ASSERT_TRUE(waitUntil([&] { return natPMPRequestsFor(router, host->port(), 7200) >= 3; }));
        else
            ASSERT_TRUE(waitUntil([&] { return soapCalls(router, "AddPortMapping") >= 3; }));
        // Still one published mapping after at least three renewals, which shows they were silent.
        EXPECT_EQ(seen.mappings.size(), 1u);

        host->close();
        // Deleted both ways, whichever way mapped it.
        EXPECT_TRUE(waitUntil([&] { return natPMPRequestsFor(router, host->port(), 0) >= 1; }));
        // Both deletes are expected whichever way mapped the port; the SOAP delete is given a 30 s
        // wait.
        EXPECT_TRUE(waitUntil([&] { return soapCalls(router, "DeletePortMapping") >= 1; }, 30s));
        if (c.natPMP) {
            // For NAT-PMP the last request must be the delete, so no renewal went out after it.
            EXPECT_TRUE(waitUntil(
                [&] { return router.natPMPRequests().back() == PortMapper::natPMPMappingRequest(host->port(), 0); }));
        }
    }
}

TEST(DirectReach, WithoutARouterTheFailureShowsAndRenewalGoesOn) {
    NetLogCapture log;
    LoopbackHttpServer echo;
    echo.answer(404, "");
    // The counter is shared and captured by value, so the host's gateway calls never touch this
    // test's stack.
    auto asked = std::make_shared<std::atomic<int>>(0);
    FakeRouter router;
    PortMapper::Environment env = routerAt(router);
    // A gateway that finds nothing: no router at all.
    env.gateway = [asked] {
        ++*asked;
        return std::optional<std::string>();
    };
    auto host = directHost(env, echo, 50ms);
    ReachLog seen(*host);
    ASSERT_TRUE(waitUntil([&] { return !seen.mappings.empty(); }));
    EXPECT_EQ(host->mapping(), std::string(PortMapper::kNoGatewayText));
    EXPECT_TRUE(log.waitFor("mapping: " + std::string(PortMapper::kNoGatewayText)));
    // The failure is published, yet with a 50 ms interval the renewal keeps asking for the
    // gateway; three asks show it goes on.
    EXPECT_TRUE(waitUntil([&] { return asked->load() >= 3; })) << "the renewal asks again";
    host->close();
    // With no gateway, nothing is sent by NAT-PMP.
    EXPECT_TRUE(router.natPMPRequests().empty());
}

TEST(DirectReach, OnlyAnAddressFromAGoodAnswerIsPublishedAndProbed) {
    struct Case {
        int status;
        std::string body;
        // The address expected once the echo answer has been read; nullopt where the status or
        // body is not a bare address.
        std::optional<std::string> address;
    } cases[] = {
        {200, "127.0.0.1\n", "127.0.0.1"},
        {200, " ::1 \r\n", "::1"},
        {503, "127.0.0.1", std::nullopt},
        {404, "<html>not here</html>", std::nullopt},
        {200, "<html>127.0.0.1</html>", std::nullopt},
        {200, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        LoopbackHttpServer echo;
        echo.answer(c.status, c.body);
        PortMapper::Environment noRouter;
        // Only the echo service acts here; the mapping fails at once.
        noRouter.gateway = [] { return std::optional<std::string>(); };
        auto host = directHost(noRouter, echo);
        ReachLog seen(*host);
        // An address is published even when the answer is bad, as nullopt, so this wait ends in
        // every case.
        ASSERT_TRUE(waitUntil([&] { return !seen.addresses.empty(); }));
        EXPECT_EQ(host->publicAddress(), c.address);
        if (c.address) {
            ASSERT_TRUE(waitUntil([&] { return host->reachable().has_value(); }));
            EXPECT_EQ(host->reachable(), std::optional<bool>(true));
        } else {
            // For a bad answer the test waits for the mapping outcome, then pumps 100 ms more, and
            // still sees no reachability published.
            ASSERT_TRUE(waitUntil([&] { return !seen.mappings.empty(); }));
            pumpEvents(100ms);
            EXPECT_TRUE(seen.reachables.empty()) << "no address, no probe";
        }
        host->close();
    }
}

TEST(DirectReach, APortCheckAskedForPassesThroughUnknownToItsAnswer) {
    LoopbackHttpServer echo;
    // The echo fails, so no probe starts by itself; only the check asked for below can publish
    // reachability.
    echo.answer(500, "");
    PortMapper::Environment noRouter;
    noRouter.gateway = [] { return std::optional<std::string>(); };
    auto host = directHost(noRouter, echo);
    ReachLog seen(*host);
    bool done = false;
    // An explicit check publishes nullopt while it runs, then the result, and then calls its
    // callback.
    host->checkReachability("127.0.0.1", [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(seen.reachables, (std::vector<std::optional<bool>>{std::nullopt, true}));
    host->close();
    // Nothing is probed once closed.
    host->checkReachability("127.0.0.1", [&] { done = false; });
    pumpEvents(100ms);
    EXPECT_TRUE(done);
    // Nothing more was published after close.
    EXPECT_EQ(seen.reachables.size(), 2u);
}

TEST(DirectReach, AMappingThatSucceedsAfterCloseIsDeletedAgain) {
    NetLogCapture log;
    FakeRouter router;
    LoopbackHttpServer echo;
    echo.answer(500, "");
    // The first question for the gateway (the mapping's) waits until the test lets it go.
    struct Gate {
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        std::atomic<int> asked{0};
        ~Gate() { release(); }
        void release() {
            if (!released.exchange(true)) open.set_value();
        }
        std::atomic<bool> released{false};
    };
    auto gate = std::make_shared<Gate>();
    PortMapper::Environment env = routerAt(router);
    env.gateway = [gate] {
        // Only the first question (asked was 0) waits; every later one returns the loopback
        // gateway at once.
        if (gate->asked.fetch_add(1) == 0) gate->opened.wait();
        return std::optional<std::string>("127.0.0.1");
    };
    auto host = directHost(env, echo);
    ReachLog seen(*host);
    ASSERT_TRUE(waitUntil([&] { return gate->asked.load() >= 1; }));
    host->close();  // deletes at once, without waiting for the mapping under way
    const uint16_t port = host->port();
    // At close only the delete (lifetime 0) has gone out; the mapping itself is still blocked at
    // the gateway.
    EXPECT_EQ(router.natPMPRequests(), std::vector<std::vector<uint8_t>>{PortMapper::natPMPMappingRequest(port, 0)});

    gate->release();
    // Once released, the late mapping (7200) reaches the router and is deleted again by a second
    // lifetime-0 request: three requests in that order.
    ASSERT_TRUE(waitUntil([&] { return router.natPMPRequests().size() >= 3; }));
    EXPECT_EQ(router.natPMPRequests(), (std::vector<std::vector<uint8_t>>{PortMapper::natPMPMappingRequest(port, 0),
                                                                          PortMapper::natPMPMappingRequest(port, 7200),
                                                                          PortMapper::natPMPMappingRequest(port, 0)}));
    pumpEvents(100ms);
    EXPECT_TRUE(seen.mappings.empty()) << "a closed call publishes nothing";
    // The mapping text is still the initial asking text.
    EXPECT_EQ(host->mapping(), "Просим роутер открыть порт…");
    // No line of the late mapping was logged.
    for (const std::string& line : log.lines()) EXPECT_FALSE(line.starts_with("mapping: ")) << line;
}

TEST(DirectReach, ARelayHostAsksNoRouterAndNoEchoService) {
    FakeRouter router;
    LoopbackHttpServer echo;
    echo.answer(200, "127.0.0.1");
    LoopbackRelay relay;
    HostSession::Options options;
    options.localName = "Zed";
    options.port = 0;
    // A relay host is also given a direct reach here, so the test can show that its router and
    // echo service go unused.
    options.relay = RelayEndpoint{"127.0.0.1", relay.port()};
    HostSession::DirectReach reach;
    reach.router = routerAt(router);
    reach.echo = {echo.url("/ip"), HttpClient::standard()};
    options.directReach = reach;
    auto host = std::make_shared<HostSession>(options);
    host->start();
    ASSERT_TRUE(waitUntil([&] { return host->relayConnected(); }));
    host->close();
    EXPECT_TRUE(router.natPMPRequests().empty());
    EXPECT_TRUE(echo.requests().empty());
}

TEST(DirectReach, TheEnvironmentPointsTheServicesElsewhereOrTurnsThemOff) {
    struct Variable {
        const char* name;
        std::optional<std::string> saved;
    } variables[] = {{"QEV_REACH", {}},        {"QEV_ROUTER_GATEWAY", {}}, {"QEV_NATPMP_PORT", {}},
                     {"QEV_SSDP_ADDRESS", {}}, {"QEV_SSDP_PORT", {}},      {"QEV_IP_ECHO_URL", {}}};
    // Each variable is saved and then unset, so the first read sees defaults only; the loop at the
    // end puts the saved values back.
    for (Variable& v : variables) {
        if (const char* value = std::getenv(v.name)) v.saved = value;
        ::unsetenv(v.name);
    }

    std::optional<HostSession::DirectReach> reach = HostSession::DirectReach::fromEnvironment();
    ASSERT_TRUE(reach);
    // Defaults: the lookup's built-in echo endpoint and NAT-PMP port 5351.
    EXPECT_EQ(reach->echo.url, PublicAddressLookup::defaultEndpoint().url);
    EXPECT_EQ(reach->router.natPMPPort, 5351);

    ::setenv("QEV_ROUTER_GATEWAY", "127.0.0.1", 1);
    ::setenv("QEV_NATPMP_PORT", "15351", 1);
    ::setenv("QEV_SSDP_ADDRESS", "127.0.0.1", 1);
    ::setenv("QEV_SSDP_PORT", "11900", 1);
    ::setenv("QEV_IP_ECHO_URL", "http://127.0.0.1:18080/ip", 1);
    reach = HostSession::DirectReach::fromEnvironment();
    ASSERT_TRUE(reach);
    // The gateway is a function; calling it returns the variable's value.
    EXPECT_EQ(reach->router.gateway(), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(reach->router.natPMPPort, 15351);
    EXPECT_EQ(reach->router.ssdpAddress, "127.0.0.1");
    EXPECT_EQ(reach->router.ssdpPort, 11900);
    EXPECT_EQ(reach->echo.url, "http://127.0.0.1:18080/ip");
    EXPECT_TRUE(reach->echo.client);

    // A port that is no port keeps the built-in one; "none" means no router at all.
    ::setenv("QEV_NATPMP_PORT", "70000", 1);
    ::setenv("QEV_ROUTER_GATEWAY", "none", 1);
    reach = HostSession::DirectReach::fromEnvironment();
    EXPECT_EQ(reach->router.natPMPPort, 5351);
    // "none" gives a gateway that returns no address.
    EXPECT_EQ(reach->router.gateway(), std::nullopt);

    ::setenv("QEV_REACH", "off", 1);
    // "off" makes fromEnvironment return nothing: the host then gets no direct reach.
    EXPECT_FALSE(HostSession::DirectReach::fromEnvironment());

    for (const Variable& v : variables) {
        if (v.saved)
            ::setenv(v.name, v.saved->c_str(), 1);
        else
            ::unsetenv(v.name);
    }
}

// --- Relay dials that finish after the call closed -------------------------------------------

TEST(RelayHosting, ARegistrationAnsweredAfterCloseIsLetGo) {
    NetLogCapture log;
    LoopbackRelay relay;
    // The relay keeps back the host's registration line, which begins with "HOST ", until it is
    // released.
    relay.hold("HOST ");
    HostSession::Options options;
    options.localName = "Zed";
    options.port = 0;
    options.relay = RelayEndpoint{"127.0.0.1", relay.port()};
    auto host = std::make_shared<HostSession>(options);
    host->start();
    // Waiting until the relay holds the line makes close fall while the registration is under way.
    ASSERT_TRUE(waitUntil([&] { return relay.holding(); }));
    host->close();
    relay.release();
    // The relay registers the room and answers; the host hangs up at once.
    const std::string room = RelayEndpoint::roomID(host->roomCode());
    ASSERT_TRUE(waitUntil([&] { return !relay.holding(); }));
    // The room going away shows the host hung up the control channel that the late answer opened.
    EXPECT_TRUE(waitUntil([&] { return !relay.hasRoom(room); })) << "the control channel outlived the call";
    pumpEvents(100ms);
    EXPECT_FALSE(host->relayConnected());
    // The status stays the connecting text, and no open room is logged.
    EXPECT_EQ(host->relayStatus(), "Подключаемся к серверу…");
    EXPECT_FALSE(log.has("relay: room open at 127.0.0.1:" + std::to_string(relay.port())));
}

TEST(RelayHosting, AGuestPickedUpAfterCloseIsNeverSeated) {
    NetLogCapture log;
    SessionRig rig(Route::relay);
    HostSession::Options options;
    options.localName = "Zed";
    options.waitingRoom = false;
    HostSession& host = *rig.startHost(options);
    ASSERT_TRUE(host.relayConnected());
    // The relay keeps back the guest's pickup, which begins with "ACCEPT ", so the call closes
    // while it is pending.
    rig.relay()->hold("ACCEPT ");
    auto anna = rig.join("Anna");
    ASSERT_TRUE(waitUntil([&] { return rig.relay()->holding(); }));
    host.close();
    rig.relay()->release();
    ASSERT_TRUE(waitUntil([&] { return !rig.relay()->holding(); }));
    // The pipe the relay made is hung up from the host's side: the guest's link ends.
    pumpEvents(300ms);
    // No connection, no participant, and the guest's link is gone.
    EXPECT_EQ(host.connectionCount(), 0u);
    EXPECT_TRUE(host.participants().empty());
    EXPECT_FALSE(anna->connected());
    EXPECT_FALSE(log.has("relay: guest link accepted"));
    // And the guest's next try finds no room.
    EXPECT_FALSE(rig.relay()->hasRoom(RelayEndpoint::roomID(host.roomCode())));
}

}  // namespace
}  // namespace qev::test
