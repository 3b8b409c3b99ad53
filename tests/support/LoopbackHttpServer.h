#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qev::test {

// A plain HTTP/1.1 server on 127.0.0.1 that answers every GET with one body, for download
// tests. It can stop sending part-way through (the connection then closes early) or answer 404.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::string body);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // "http://127.0.0.1:PORT/NAME".
    std::string url(const std::string& name) const;
    // Sends only the first `bytes` of the body (with the full length announced), then closes.
    void cutAfter(int64_t bytes) { cutAfter_ = bytes; }
    void notFound(bool on) { notFound_ = on; }
    int requests() const { return requests_.load(); }

private:
    void serve();

    std::string body_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<int64_t> cutAfter_{-1};
    std::atomic<bool> notFound_{false};
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qev::test
