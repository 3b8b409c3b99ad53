#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qev::test {

// A home router on loopback, for the port mapper: a NAT-PMP responder, an SSDP responder and
// a UPnP device (description and SOAP control over HTTP), each on a port the system chose on
// 127.0.0.1. Every datagram and HTTP request is recorded; the answers are set per test.
class FakeRouter {
public:
    FakeRouter();
    ~FakeRouter();

    FakeRouter(const FakeRouter&) = delete;
    FakeRouter& operator=(const FakeRouter&) = delete;

    uint16_t natPMPPort() const { return natPMPPort_; }
    uint16_t ssdpPort() const { return ssdpPort_; }
    uint16_t httpPort() const { return httpPort_; }
    std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

    struct NatPMP {
        bool answer = true;  // false: never answer
        uint16_t resultCode = 0;
        std::optional<uint16_t> externalPort;  // none: the port asked for
        size_t mappingReplyLength = 16;
        // Before the real answer, a reply from another port that maps to `forgedPort`.
        bool forgeFirst = false;
        uint16_t forgedPort = 1111;
        uint8_t publicAddress[4] = {203, 0, 113, 7};
        uint16_t addressResultCode = 0;
    };
    void setNatPMP(const NatPMP& config);
    // Every NAT-PMP datagram received, in order.
    std::vector<std::vector<uint8_t>> natPMPRequests() const;

    // The datagrams answered to each SSDP search (none: no answer).
    void setSsdpReplies(std::vector<std::string> replies);
    std::vector<std::string> ssdpRequests() const;

    struct HttpRequest {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    // GET `path` answers 200 with `body`; any other GET answers 404.
    void setDescription(const std::string& path, std::string body);
    // POSTs answer with this status, and this body (empty at first).
    void setSoapStatus(int status);
    void setSoapBody(std::string body);
    std::vector<HttpRequest> httpRequests() const;

private:
    void natPMPLoop();
    void ssdpLoop();
    void httpLoop();
    void serveHttp(int fd);

    int natPMP_ = -1, forger_ = -1, ssdp_ = -1, http_ = -1;
    uint16_t natPMPPort_ = 0, ssdpPort_ = 0, httpPort_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    NatPMP natPMPConfig_;
    std::vector<std::vector<uint8_t>> natPMPRequests_;
    std::vector<std::string> ssdpReplies_;
    std::vector<std::string> ssdpRequests_;
    std::string descriptionPath_ = "/rootDesc.xml";
    std::string description_;
    int soapStatus_ = 200;
    std::string soapBody_;
    std::vector<HttpRequest> httpRequests_;
    std::vector<std::thread> threads_;
};

}  // namespace qev::test
