#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qev::test {

// A plain HTTP/1.1 server on 127.0.0.1 that answers every request with one configured status
// and body, then closes the connection: the stand-in for outside web services and downloads.
// It can stop sending part-way through a body (the connection then closes early).
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::string body = {});
    ~LoopbackHttpServer();

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/path"; a path without its leading slash gets one.
    std::string url(const std::string& path = "/") const;

    void answer(int status, std::string body);
    // Answers 404 with no body while on, the configured answer again when off.
    void notFound(bool on) { notFound_ = on; }
    // Sends only the first `bytes` of the body (with the full length announced), then closes.
    void cutAfter(int64_t bytes) { cutAfter_ = bytes; }
    // Sends the first `bytes` of the body (the full length announced), then one more byte every
    // `interval` (nothing more when it is zero), holding the connection until the client closes
    // it, release() is called or the server goes away. A negative `bytes` turns this off.
    void trickleAfter(int64_t bytes, std::chrono::milliseconds interval);
    // Closes the connection being trickled, and every later one as soon as it is trickled.
    void release() { released_ = true; }
    // How many connections have reached their trickle, and how many of those the client closed.
    int trickled() const { return trickled_; }
    int closedByClient() const { return closedByClient_; }

    // The request lines ("GET /path HTTP/1.1") received so far.
    std::vector<std::string> requests() const;

private:
    void loop();
    void serve(int fd);
    void trickle(int fd, const std::string& rest);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> notFound_{false};
    std::atomic<int64_t> cutAfter_{-1};
    std::atomic<int64_t> trickleAfter_{-1};
    std::atomic<int64_t> trickleEveryMs_{0};
    std::atomic<bool> released_{false};
    std::atomic<int> trickled_{0};
    std::atomic<int> closedByClient_{0};
    mutable std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace qev::test
