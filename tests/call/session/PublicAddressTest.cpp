// The outside services a direct host asks: the IP-echo lookup of its public address and the
// reachability probe of its port, both pointed at loopback servers.

#include "call/session/PublicAddress.h"
#include "call/session/ReachabilityProbe.h"

#include "call/transport/HttpClient.h"
#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

using namespace qev;
using namespace qev::test;
using namespace std::chrono_literals;

namespace {

// A TCP socket on 127.0.0.1 with a port chosen by the system, listening with `backlog`.
struct LoopbackListener {
    explicit LoopbackListener(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
        port = ntohs(a.sin_port);
    }
    ~LoopbackListener() { ::close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

// A connection started without waiting for it to complete.
int connectWithoutWaiting(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

uint16_t closedPort() {
    LoopbackListener l(1);
    return l.port;  // nothing listens there once `l` is gone
}

}  // namespace

TEST(PublicAddress, OnlyASuccessfulAnswerHoldingAnAddressCounts) {
    struct Case {
        long status;
        std::string body;
        std::optional<std::string> address;
    } cases[] = {
        {200, "203.0.113.7", "203.0.113.7"},
        {200, "203.0.113.7\n", "203.0.113.7"},
        {200, " \t\r\n2001:db8::7 \r\n", "2001:db8::7"},
        {204, "198.51.100.1", "198.51.100.1"},
        {200, "", std::nullopt},
        {200, " \n", std::nullopt},
        {404, "203.0.113.7", std::nullopt},
        {500, "203.0.113.7", std::nullopt},
        {301, "203.0.113.7", std::nullopt},
        {200, "<html>Service unavailable</html>", std::nullopt},
        {200, "203.0.113.7 extra", std::nullopt},
        {200, "203.0.113", std::nullopt},
        {200, "256.1.1.1", std::nullopt},
        {200, "example.com", std::nullopt},
        {200, "fe80::1%eth0", std::nullopt},
        {200, std::string("203.0.113.7\0", 12), std::nullopt},
        {200, "\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PublicAddressLookup::addressFromAnswer(c.status, c.body), c.address) << c.status << " " << c.body;
}

TEST(PublicAddress, TheLookupAsksTheEchoServiceOnce) {
    LoopbackHttpServer echo;
    PublicAddressLookup lookup({echo.url("/ip"), HttpClient::standard()});
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> address;
    } cases[] = {
        {200, "203.0.113.7\n", "203.0.113.7"},        // good
        {503, "203.0.113.7\n", std::nullopt},         // an error status, whatever the body says
        {200, "<h1>hello</h1>", std::nullopt},        // junk
        {200, std::string(1000, '1'), std::nullopt},  // more than any address
    };
    size_t asked = 0;
    for (const auto& c : cases) {
        echo.answer(c.status, c.body);
        EXPECT_EQ(lookup.fetch(), c.address) << c.status << " " << c.body.substr(0, 20);
        EXPECT_EQ(echo.requests().size(), ++asked);
        EXPECT_EQ(echo.requests().back(), "GET /ip HTTP/1.1");
    }
    // Nobody answering gives no address either.
    const uint16_t gone = closedPort();
    EXPECT_EQ(PublicAddressLookup({"http://127.0.0.1:" + std::to_string(gone) + "/", HttpClient::standard()}).fetch(),
              std::nullopt);
}

TEST(PublicAddress, TheBuiltInServiceIsFetchedOnlyOverHttps) {
    const auto endpoint = PublicAddressLookup::defaultEndpoint();
    EXPECT_TRUE(endpoint.url.starts_with("https://"));
    // The HTTPS client refuses a plain URL before any connection is made.
    LoopbackHttpServer echo;
    echo.answer(200, "203.0.113.7");
    EXPECT_EQ(PublicAddressLookup({echo.url(), endpoint.client}).fetch(), std::nullopt);
    EXPECT_TRUE(echo.requests().empty());
}

TEST(ReachabilityProbe, ReachedRefusedOrNoAnswer) {
    // Reached: the connection is closed at once and carries nothing.
    {
        LoopbackListener listener(4);
        EXPECT_EQ(ReachabilityProbe::check("127.0.0.1", listener.port), std::optional<bool>(true));
        const int accepted = ::accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        char byte;
        pollfd p{accepted, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0) << "the probe sent data";
        ::close(accepted);
    }
    // Refused.
    EXPECT_EQ(ReachabilityProbe::check("127.0.0.1", closedPort()), std::optional<bool>(false));
    EXPECT_EQ(ReachabilityProbe::check("::1", closedPort()), std::optional<bool>(false));

    // No answer: a listener whose queue is full drops the connection request, so the probe
    // gives up at its time-out.
    LoopbackListener full(0);
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(connectWithoutWaiting(full.port));
    pollfd first{waiting[0], POLLOUT, 0};
    ASSERT_EQ(::poll(&first, 1, 5000), 1) << "the first connection fills the queue";
    EXPECT_EQ(ReachabilityProbe::check("127.0.0.1", full.port, 300ms), std::nullopt);
    for (int fd : waiting) ::close(fd);
}
