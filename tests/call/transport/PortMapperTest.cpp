/*
 * Tests the router port mapper against a FakeRouter on loopback. They cover the exact bytes of
 * NAT-PMP, SSDP and SOAP messages, the parsing of route tables, interface lists and device
 * descriptions, and the full map, unmap and renewal paths. The fixture builds a
 * PortMapper::Environment aimed at the fake router. It switches between an answering and a silent
 * NAT-PMP setup and lengthens the SSDP wait only when replies are configured. Mapping tries
 * NAT-PMP first, then falls back to UPnP discovery, a description fetch and a SOAP AddPortMapping,
 * and otherwise fails with a message naming the gateway and the port; NetLogCapture checks the
 * lines each step logs.
 */
#include "PeerTestSupport.h"

#include "call/transport/LocalAddress.h"
#include "call/transport/PortMapper.h"
#include "call/transport/PortMapping.h"
#include "support/FakeRouterEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace qev;
using namespace qev::test;
using Outcome = PortMapper::Outcome;

namespace qev::PortMapper {
// Lets gtest print Outcome values in failed expectations. It sits in the PortMapper namespace so
// that argument-dependent lookup finds it.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.mapped ? "mapped " + std::to_string(o.externalPort) + " " + o.method : "failed " + o.message);
}
}  // namespace qev::PortMapper

namespace {

// Service types matched in the description XML and reused as the SOAP namespace and in the
// soapaction header.
const std::string kWanIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kWanPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Every destination on the fake router. A silent responder gets a short wait, which each
// question to it costs; one that answers gets a long one, which costs nothing and keeps an
// answer that comes late on a busy machine from reading as none.
class PortMapperTest : public ::testing::Test {
protected:
    NetLogCapture log;
    FakeRouter router;
    // env() picks the environment builder from natPMPAnswers, so the flag must track the router's
    // NAT-PMP config; setNatPMP keeps the two together.
    bool natPMPAnswers = true;
    bool ssdpAnswers = false;

    PortMapper::Environment env() const {
        PortMapper::Environment e =
            natPMPAnswers ? answeringRouterEnvironment(router) : routerEnvironment(router, "192.168.1.20");
        // Fixed to the address the SOAP body is expected to carry as NewInternalClient.
        e.localIPv4 = [] { return std::optional<std::string>("192.168.1.20"); };
        // The SSDP wait is raised to 10 seconds only when replies are configured; otherwise the
        // builder's wait stays.
        if (ssdpAnswers) e.ssdpTimeout = 10s;
        return e;
    }

    // Use this rather than router.setNatPMP whenever answer may be false, so that env() follows
    // the change.
    void setNatPMP(const FakeRouter::NatPMP& config) {
        router.setNatPMP(config);
        natPMPAnswers = config.answer;
    }

    void silenceNatPMP() {
        FakeRouter::NatPMP config;
        config.answer = false;
        setNatPMP(config);
    }

    void answerSsdp(std::vector<std::string> replies) {
        router.setSsdpReplies(std::move(replies));
        ssdpAnswers = true;
    }

    // A UPnP device that lists the PPP service before the IP one.
    void offerUpnp(const std::string& controlPath = "/ctl/IPConn") {
        // The LOCATION carries a query string, which UpnpDiscoversDescribesAndMaps expects to find
        // in the GET path.
        answerSsdp({"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: " + router.httpBase() +
                    "/rootDesc.xml?v=1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n"});
        // The IP service's controlURL is wrapped in a newline and spaces, which the mapper has to
        // trim.
        router.setDescription("/rootDesc.xml", "<root><serviceList><service><serviceType>" + kWanPPP +
                                                   "</serviceType><controlURL>/ctl/PPPConn</controlURL></service>"
                                                   "<service><serviceType>" +
                                                   kWanIP + "</serviceType><controlURL>\n  " + controlPath +
                                                   "  \n</controlURL></service></serviceList></root>");
    }

    // Keeps only the SOAP calls; the GET description fetches are dropped.
    std::vector<FakeRouter::HttpRequest> posts() const {
        std::vector<FakeRouter::HttpRequest> out;
        for (auto& r : router.httpRequests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }
};

}  // namespace

TEST(PortMapperMessagesTest, ExactBytes) {
    // A request for internal port 8443 with lifetime 7200 must match this 12-byte layout exactly.
    EXPECT_EQ(PortMapper::natPMPMappingRequest(8443, 7200),
              (std::vector<uint8_t>{0, 2, 0, 0, 0x20, 0xFB, 0x20, 0xFB, 0, 0, 0x1C, 0x20}));
    const auto search = PortMapper::ssdpSearchMessage();
    // 137 is the length of the literal compared below.
    EXPECT_EQ(search.size(), 137u);
    EXPECT_EQ(search,
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
    // The caller passes only the inner arguments; soapBody wraps them in the envelope and in the
    // action element namespaced by the service.
    EXPECT_EQ(PortMapper::soapBody("DeletePortMapping", kWanIP, "<A>1</A>"),
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><A>1</A></u:DeletePortMapping></s:Body>"
              "</s:Envelope>");
}

TEST(PortMapperMessagesTest, ServiceOrderAndControlUrls) {
    // With both services listed, WANIPConnection wins even though PPP comes first, and the spaces
    // around its control URL are trimmed.
    const std::string both =
        "<s>" + kWanPPP + "<controlURL>/ppp</controlURL></s><s>" + kWanIP + "<controlURL> /ip </controlURL></s>";
    EXPECT_EQ(PortMapper::findControl(both), (std::pair{kWanIP, std::string("/ip")}));
    // A list with only the PPP service falls back to it.
    EXPECT_EQ(PortMapper::findControl("<s>" + kWanPPP + "<controlURL>/ppp</controlURL></s>"),
              (std::pair{kWanPPP, std::string("/ppp")}));
    // An unterminated controlURL, or no known service type, gives none.
    EXPECT_EQ(PortMapper::findControl("<s>" + kWanIP + "<controlURL>/ip"), std::nullopt);
    EXPECT_EQ(PortMapper::findControl("<s>urn:other</s>"), std::nullopt);

    struct Case {
        const char* path;
        std::optional<std::string> url;
    };
    // A relative path, with or without a leading slash, is joined to the scheme, host and port of
    // the description URL, dropping that URL's path and query. An absolute URL is kept as it is.
    const Case cases[] = {
        {"/ctl/IPConn", "http://10.0.0.1:5000/ctl/IPConn"},
        {"ctl/IPConn", "http://10.0.0.1:5000/ctl/IPConn"},
        {"http://10.0.0.1:6000/upnp/control", "http://10.0.0.1:6000/upnp/control"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortMapper::controlURL("http://10.0.0.1:5000/desc/root.xml?x=1", c.path), c.url) << c.path;
}

TEST(PortMapperMessagesTest, GatewayAndLocalAddress) {
    // Two rows have destination 00000000. The expected gateway is the one on the eth0 row, not
    // wlan0's.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t0200000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    // The kernel writes the address in this machine's byte order (little-endian here).
    EXPECT_EQ(PortMapper::gatewayFromRouteTable(table), "192.168.1.1");
    // Cut before the wlan0 line, only the eth0 row with a nonzero destination remains, so no
    // gateway is found.
    EXPECT_EQ(PortMapper::gatewayFromRouteTable(table.substr(0, table.find("wlan0"))), std::nullopt);

    using LocalAddress::InterfaceAddress;
    const InterfaceAddress lo{"lo", true, true, "127.0.0.1"};
    const InterfaceAddress cgnat{"wwan0", true, false, "100.64.3.4"};
    const InterfaceAddress ten{"eth0", true, false, "10.1.2.3"};
    const InterfaceAddress down{"eth1", false, false, "192.168.5.5"};
    const InterfaceAddress v6{"eth0", true, false, ""};
    // The 10.x address is chosen over the loopback, empty, carrier-grade and down entries listed
    // before it.
    EXPECT_EQ(LocalAddress::localIPv4({lo, v6, cgnat, down, ten}), "10.1.2.3");
    // With nothing better, the 100.64 address is still used; loopback alone gives none.
    EXPECT_EQ(LocalAddress::localIPv4({lo, cgnat}), "100.64.3.4");
    EXPECT_EQ(LocalAddress::localIPv4({lo}), std::nullopt);
    EXPECT_EQ(LocalAddress::localIPv4({{"x", true, false, "172.200.0.1"}, ten}), "172.200.0.1");
}

TEST_F(PortMapperTest, NatPMPMapsAndLogs) {
    FakeRouter::NatPMP config;
    config.externalPort = 9000;
    router.setNatPMP(config);
    // NAT-PMP succeeds on the first request, so no SSDP search follows.
    EXPECT_EQ(PortMapper::map(8443, 7200, env()), Outcome::mappedTo(9000, "NAT-PMP"));
    ASSERT_EQ(router.natPMPRequests().size(), 1u);
    EXPECT_EQ(router.natPMPRequests()[0], PortMapper::natPMPMappingRequest(8443, 7200));
    EXPECT_TRUE(log.has("port mapping: gateway 127.0.0.1, trying NAT-PMP"));
    // The raw reply is logged as its length and every byte in decimal.
    EXPECT_TRUE(log.has("NAT-PMP reply: 16 bytes [0, 130, 0, 0, 0, 0, 0, 0, 32, 251, 35, 40, 0, 0, 28, 32]"));
    EXPECT_TRUE(log.has("NAT-PMP mapped 8443 → external 9000, lifetime 7200"));
    EXPECT_TRUE(router.ssdpRequests().empty());

    // A deletion the router accepts gives the port asked about, whatever the reply names.
    config.externalPort = 0;
    router.setNatPMP(config);
    EXPECT_EQ(PortMapper::natPMP("127.0.0.1", 8443, 0, env()), 8443);

    // A reply from another port of the router's address never reaches the socket.
    config.externalPort = 2222;
    config.forgeFirst = true;
    router.setNatPMP(config);
    // Only the genuine reply's port, 2222, comes back.
    EXPECT_EQ(PortMapper::natPMP("127.0.0.1", 8443, 7200, env()), 2222);

    EXPECT_EQ(PortMapper::natPMPExternalAddress(env()), "203.0.113.7");
    // The external-address query is sent as the two-byte request shown.
    EXPECT_EQ(router.natPMPRequests().back(), (std::vector<uint8_t>{0, 0}));
    // A nonzero result code in the address reply gives none.
    config.addressResultCode = 3;
    router.setNatPMP(config);
    EXPECT_EQ(PortMapper::natPMPExternalAddress(env()), std::nullopt);
}

TEST_F(PortMapperTest, RefusalsFallThroughToUpnpThenFail) {
    struct Case {
        const char* name;
        FakeRouter::NatPMP natPMP;
        const char* logged;
    };
    FakeRouter::NatPMP shortReply;
    shortReply.mappingReplyLength = 12;
    FakeRouter::NatPMP refused;
    refused.resultCode = 2;
    FakeRouter::NatPMP silent;
    silent.answer = false;
    // Each case makes NAT-PMP fail in a different way, yet all end in the same failure after one
    // more SSDP search. With no SSDP replies set, UPnP finds no device.
    const Case cases[] = {
        {"too short", shortReply, "NAT-PMP reply: 12 bytes [0, 130, 0, 0, 0, 0, 0, 0, 32, 251, 32, 251]"},
        {"result code", refused, "NAT-PMP reply: 16 bytes [0, 130, 0, 2, 0, 0, 0, 0, 32, 251, 32, 251, 0, 0, 28, 32]"},
        {"no answer", silent, "NAT-PMP reply: -1 bytes []"},
    };
    // The router keeps every request across cases, so the expected search count grows by one per
    // case.
    size_t searches = 0;
    for (const auto& c : cases) {
        setNatPMP(c.natPMP);
        EXPECT_EQ(PortMapper::map(8443, 7200, env()),
                  Outcome::failed("Роутер 127.0.0.1 не принимает NAT-PMP/UPnP — пробрось порт 8443 вручную"))
            << c.name;
        EXPECT_TRUE(log.has(c.logged)) << c.name;
        EXPECT_EQ(router.ssdpRequests().size(), ++searches) << c.name << ": UPnP tried next";
    }
    EXPECT_EQ(router.ssdpRequests()[0], PortMapper::ssdpSearchMessage());

    // No router at all: nothing is sent.
    auto none = env();
    // When the gateway lookup finds nothing, the mapper stops before either protocol, so neither
    // request count may change.
    none.gateway = [] { return std::optional<std::string>(); };
    const size_t sent = router.natPMPRequests().size();
    EXPECT_EQ(PortMapper::map(8443, 7200, none), Outcome::failed("Не найден роутер (шлюз по умолчанию)"));
    EXPECT_TRUE(log.has("port mapping: no default gateway"));
    EXPECT_EQ(router.natPMPRequests().size(), sent);
    EXPECT_EQ(router.ssdpRequests().size(), searches);
}

TEST_F(PortMapperTest, UpnpDiscoversDescribesAndMaps) {
    silenceNatPMP();
    // A relative control path without a leading slash, resolved against the description URL's
    // base.
    offerUpnp("ctl/IPConn");
    EXPECT_EQ(PortMapper::map(8443, 7200, env()), Outcome::mappedTo(8443, "UPnP"));

    const auto requests = router.httpRequests();
    // Exactly one GET for the description and one POST; the silent NAT-PMP step sends nothing over
    // HTTP.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/rootDesc.xml?v=1");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/ctl/IPConn") << "the IP service wins over the PPP one listed first; no query";
    EXPECT_EQ(requests[1].headers.at("soapaction"), "\"" + kWanIP + "#AddPortMapping\"");
    EXPECT_EQ(requests[1].headers.at("content-type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(requests[1].body,
              PortMapper::soapBody("AddPortMapping", kWanIP,
                                   "<NewRemoteHost></NewRemoteHost><NewExternalPort>8443</NewExternalPort>"
                                   "<NewProtocol>TCP</NewProtocol><NewInternalPort>8443</NewInternalPort>"
                                   "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
                                   "<NewPortMappingDescription>Qev Recorder</NewPortMappingDescription>"
                                   "<NewLeaseDuration>7200</NewLeaseDuration>"));
    EXPECT_TRUE(log.has("UPnP AddPortMapping 8443 → HTTP 200"));

    // A device that answers anything but 200 refuses.
    router.setSoapStatus(500);
    // A SOAP answer of 500 ends in the same failure message as no answer at all.
    EXPECT_EQ(PortMapper::map(8443, 7200, env()),
              Outcome::failed("Роутер 127.0.0.1 не принимает NAT-PMP/UPnP — пробрось порт 8443 вручную"));
    EXPECT_TRUE(log.has("UPnP AddPortMapping 8443 → HTTP 500"));
}

// Any machine on the local network can answer the router search, so what the router sends
// back over HTTP is read up to a size no real answer reaches, and not one byte further.
TEST_F(PortMapperTest, OverlongHttpAnswersAreCutShortAndRefused) {
    silenceNatPMP();
    // Each of the two answers is tried at the limit, one byte over it, and far over it.
    const size_t limit = HttpClient::kMaxBodyBytes;
    struct Case {
        const char* name;
        size_t descriptionSize;
        size_t soapBodySize;
        bool mapped;
    };
    const Case cases[] = {
        {"answers of ordinary size", 2000, 300, true},        {"a description at the limit", limit, 0, true},
        {"a description one byte over", limit + 1, 0, false}, {"a description of 16 MB", 16 << 20, 0, false},
        {"a SOAP answer at the limit", 2000, limit, true},    {"a SOAP answer one byte over", 2000, limit + 1, false},
        {"a SOAP answer of 16 MB", 2000, 16 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offerUpnp();
        // The service list the mapper reads comes first; padding inside the root fills the rest.
        std::string xml = "<root><serviceList><service><serviceType>" + kWanIP +
                          "</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList><x>";
        // resize pads with spaces, so that the whole document with its tail is exactly
        // descriptionSize bytes; at limit + 1 it is one byte over.
        const std::string tail = "</x></root>";
        xml.resize(c.descriptionSize - tail.size(), ' ');
        xml += tail;
        router.setDescription("/rootDesc.xml", xml);
        // A soapBodySize of 0 gives an empty SOAP answer, which still counts as mapped.
        router.setSoapBody(std::string(c.soapBodySize, 'x'));
        const size_t before = router.httpRequests().size();
        // Calls upnp directly, so only the HTTP steps are measured.
        EXPECT_EQ(PortMapper::upnp(8443, 7200, false, env()).has_value(), c.mapped);
        EXPECT_EQ(router.httpRequests().size() - before, c.descriptionSize > limit ? 1u : 2u)
            << "no SOAP request after an overlong description";
    }

    // The client itself stops at the limit: the body it holds never grows past it.
    router.setDescription("/big", std::string(16 << 20, 'y'));
    HttpClient::Request get;
    get.url = router.httpBase() + "/big";
    get.timeout = 5000ms;
    // The standard client fetches 16 MB against the limit and must fail with an error text and a
    // body no larger than the limit.
    const auto answer = HttpClient::standard()->perform(get);
    EXPECT_FALSE(answer.ok);
    EXPECT_LE(answer.body.size(), limit);
    EXPECT_FALSE(answer.error.empty());
}

TEST_F(PortMapperTest, DiscoveryReadsLocationWhateverItsCase) {
    // The first reply is not HTTP and the second is two bytes that are not valid UTF-8.
    answerSsdp({"not http at all", std::string("\xff\xfe", 2)});
    EXPECT_EQ(PortMapper::ssdpDiscover(env()), std::nullopt) << "invalid UTF-8 ends the search";

    answerSsdp({"HTTP/1.1 200 OK\r\nSERVER: x\r\n\r\n",
                "HTTP/1.1 200 OK\r\nlocation:\t http://127.0.0.1:1/Desc.XML \r\n\r\n"});
    EXPECT_EQ(PortMapper::ssdpDiscover(env()), "http://127.0.0.1:1/Desc.XML");

    // A description offered only over https is not fetched.
    answerSsdp({"HTTP/1.1 200 OK\r\nLocation: https://127.0.0.1:" + std::to_string(router.httpPort()) +
                "/rootDesc.xml\r\n\r\n"});
    EXPECT_EQ(PortMapper::upnp(8443, 7200, false, env()), std::nullopt);
    EXPECT_TRUE(router.httpRequests().empty());
}

TEST_F(PortMapperTest, UnmapDeletesBothWays) {
    offerUpnp();
    PortMapper::unmap(8443, env());
    // The last NAT-PMP request is the lifetime-0 form for the port.
    EXPECT_EQ(router.natPMPRequests().back(), PortMapper::natPMPMappingRequest(8443, 0));
    ASSERT_TRUE(waitUntil([&] { return posts().size() == 1; })) << "the UPnP deletion runs on by itself";
    const auto post = posts()[0];
    EXPECT_EQ(post.headers.at("soapaction"), "\"" + kWanIP + "#DeletePortMapping\"");
    EXPECT_EQ(post.body, PortMapper::soapBody("DeletePortMapping", kWanIP,
                                              "<NewRemoteHost></NewRemoteHost><NewExternalPort>8443</NewExternalPort>"
                                              "<NewProtocol>TCP</NewProtocol>"));
    // The log line is written by the background deletion, hence waitFor rather than has.
    EXPECT_TRUE(log.waitFor("UPnP DeletePortMapping 8443 → HTTP 200"));
}

TEST_F(PortMapperTest, MappingRenewsUntilStopped) {
    // A renewal interval of 50 ms gives several renewals quickly; three NAT-PMP requests mean the
    // first map plus at least two renewals.
    PortMapping mapping(8443, env(), PortMapping::kLifetime, 50ms);
    std::promise<Outcome> first;
    mapping.start([&](Outcome outcome) { first.set_value(std::move(outcome)); });
    auto future = first.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), Outcome::mappedTo(8443, "NAT-PMP"));
    ASSERT_TRUE(waitUntil([&] { return router.natPMPRequests().size() >= 3; }));
    mapping.stop();
    const auto map = PortMapper::natPMPMappingRequest(8443, 7200);
    const auto remove = PortMapper::natPMPMappingRequest(8443, 0);
    // A renewal already under way when stop() came is deleted again as soon as it is made.
    std::this_thread::sleep_for(150ms);
    // The last request must be a deletion, and every request so far is either the 7200 map or that
    // deletion.
    ASSERT_TRUE(waitUntil([&] { return router.natPMPRequests().back() == remove; }));
    const auto requests = router.natPMPRequests();
    for (const auto& request : requests) EXPECT_TRUE(request == map || request == remove);
    std::this_thread::sleep_for(150ms);
    // A second pause adds no requests.
    EXPECT_EQ(router.natPMPRequests().size(), requests.size()) << "no renewal after stop";
}

TEST_F(PortMapperTest, AMappingMadeAfterStopIsDeletedAgain) {
    // The router answers the first request only after stop() has sent its deletion.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    auto asked = std::make_shared<std::atomic<int>>(0);
    PortMapper::Environment e = env();
    // The first gateway lookup blocks until the gate opens, holding the first mapping attempt back
    // until stop() has run; later lookups return at once.
    e.gateway = [opened, asked] {
        if (asked->fetch_add(1) == 0) opened.wait();
        return std::optional<std::string>("127.0.0.1");
    };
    PortMapping mapping(8443, e);
    std::atomic<bool> reported{false};
    mapping.start([&](Outcome) { reported = true; });
    ASSERT_TRUE(waitUntil([&] { return asked->load() >= 1; }));
    mapping.stop();
    gate->set_value();
    const auto map = PortMapper::natPMPMappingRequest(8443, 7200);
    const auto remove = PortMapper::natPMPMappingRequest(8443, 0);
    ASSERT_TRUE(waitUntil([&] { return router.natPMPRequests().size() >= 3; }));
    // The deletion from stop() comes first, then the held-back mapping, then a second deletion
    // that removes it.
    EXPECT_EQ(router.natPMPRequests(), (std::vector<std::vector<uint8_t>>{remove, map, remove}));
    // start's callback never runs once stop() has been called before the mapping finished.
    EXPECT_FALSE(reported) << "a stopped mapping reports nothing";
}
