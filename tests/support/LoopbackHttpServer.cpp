/*
 * Serves connections one at a time on a single thread: the loopback listener is watched until
 * readable() reports false, each accepted connection is read up to the end of its headers, its
 * request line is recorded, and one reply with the configured status and body is written before
 * the socket is closed. Settings live in atomics or in the mutex-guarded status, body and request
 * list, and are read afresh for each connection, so a change applies from the next request on.
 * cutAfter and trickleAfter shorten the first send; trickle then drips the rest while watching for
 * the client to close.
 */
#include "support/LoopbackHttpServer.h"
#include "support/SocketWait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace qev::test {

LoopbackHttpServer::LoopbackHttpServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address's port is zero, so the system picks one and getsockname reads it back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("loopback HTTP server: no socket");
    port_ = ntohs(address.sin_port);
    // Started last, once the listener and port_ are ready for the loop.
    thread_ = std::thread([this] { loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Set before the join so the loop and any trickle in progress stop and the thread can end.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + (path.starts_with('/') ? "" : "/") + path;
}

void LoopbackHttpServer::answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
}

std::vector<std::string> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::loop() {
    while (readable(listener_, stopping_)) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void LoopbackHttpServer::serve(int fd) {
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        if (!readable(fd, stopping_)) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, size_t(n));
    }
    int status;
    std::string body;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(data.substr(0, data.find("\r\n")));
        // The 404 takes precedence over the configured answer and sends an empty body.
        status = notFound_ ? 404 : status_;
        if (!notFound_) body = body_;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: application/octet-stream\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const int64_t cut = cutAfter_;
    const int64_t slow = trickleAfter_;
    // A trickle limit wins over a cut when both are set: for a 10-byte body with trickleAfter 4
    // and cutAfter 2, the first send carries 4 bytes and the other 6 are trickled.
    const int64_t first = slow >= 0 ? slow : cut;
    // A limit at or past the body's size sends the whole body. For a cut, e.g. cutAfter 3 on a
    // 10-byte body, the header still announces 10, 3 are sent and the return closes the
    // connection.
    reply.append(body, 0, first >= 0 && size_t(first) < body.size() ? size_t(first) : body.size());
    for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
    }
    // Only reached with bytes left past the limit, so a limit covering the whole body counts no
    // trickle.
    if (slow >= 0 && size_t(slow) < body.size()) trickle(fd, body.substr(size_t(slow)));
}

void LoopbackHttpServer::trickleAfter(int64_t bytes, std::chrono::milliseconds interval) {
    // The interval is stored before the byte count, so a connection that sees the new count also
    // sees its interval.
    trickleEveryMs_ = interval.count();
    trickleAfter_ = bytes;
}

void LoopbackHttpServer::trickle(int fd, const std::string& rest) {
    ++trickled_;
    const int64_t every = trickleEveryMs_;
    // The first extra byte goes out one interval after the initial send.
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(every);
    size_t at = 0;
    while (!stopping_ && !released_) {
        // The client closing its end shows as a readable socket with nothing to read.
        pollfd p{fd, POLLIN, 0};
        // The 20 ms poll bounds how long a stop or release takes to be noticed.
        if (::poll(&p, 1, 20) > 0) {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ++closedByClient_;
                return;
            }
        }
        // With no interval, or every byte sent, the connection is still held here until the client
        // closes, a release or a stop.
        if (every <= 0 || at >= rest.size() || std::chrono::steady_clock::now() < next) continue;
        // A failed send is counted as the client having closed.
        if (::send(fd, rest.data() + at, 1, MSG_NOSIGNAL) != 1) {
            ++closedByClient_;
            return;
        }
        ++at;
        next += std::chrono::milliseconds(every);
    }
}

}  // namespace qev::test
