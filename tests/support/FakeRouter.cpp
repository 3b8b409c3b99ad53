/*
 * Runs a fake home router on loopback for tests: a NAT-PMP responder, an SSDP responder and an
 * HTTP server. The HTTP server answers a description GET and SOAP POSTs, and each service has its
 * own thread and kernel-chosen port. Tests set replies through the setters and read back every
 * request received. Both sides go through mutex_, which the loops hold only to record a request
 * and copy the current settings. When forgeFirst is set, a second UDP socket, forger_, sends a
 * forged mapping reply before the real one. The destructor sets stopping_, which each wait on
 * readable is given, joins the threads and closes the sockets.
 */
#include "support/FakeRouter.h"
#include "support/SocketWait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qev::test {

namespace {

int boundSocket(int type, uint16_t& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
        throw std::runtime_error("fake router: cannot bind");
    if (type == SOCK_STREAM) ::listen(fd, 16);
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    port = ntohs(in.sin_port);
    return fd;
}

// The next datagram and its sender, once the socket is readable; none when stopping.
struct Datagram {
    std::string bytes;
    sockaddr_in from{};
    socklen_t fromLength = sizeof(sockaddr_in);
    // Replies to the address the datagram came from, from whichever socket fd names.
    void answer(int fd, std::string_view reply) const {
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
    }
};

// A failed recvfrom is skipped and waiting resumes; nullopt comes only once readable returns
// false. A datagram longer than 4096 bytes is cut to the buffer.
std::optional<Datagram> nextDatagram(int fd, const std::atomic<bool>& stopping) {
    while (readable(fd, stopping)) {
        Datagram d;
        char buffer[4096];
        ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&d.from), &d.fromLength);
        if (n < 0) continue;
        d.bytes.assign(buffer, size_t(n));
        return d;
    }
    return std::nullopt;
}

// Writes v big-endian: 0x1234 puts 0x12 at at and 0x34 at at + 1.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

}  // namespace

FakeRouter::FakeRouter() {
    uint16_t forgerPort = 0;
    natPMP_ = boundSocket(SOCK_DGRAM, natPMPPort_);
    forger_ = boundSocket(SOCK_DGRAM, forgerPort);
    ssdp_ = boundSocket(SOCK_DGRAM, ssdpPort_);
    http_ = boundSocket(SOCK_STREAM, httpPort_);
    // The threads start only after all four sockets are bound, so no loop sees an unset
    // descriptor.
    threads_.emplace_back([this] { natPMPLoop(); });
    threads_.emplace_back([this] { ssdpLoop(); });
    threads_.emplace_back([this] { httpLoop(); });
}

FakeRouter::~FakeRouter() {
    // Stopping is set before joining so each loop's wait returns. Joining before closing means no
    // thread is left using a closed descriptor.
    stopping_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : {natPMP_, forger_, ssdp_, http_}) ::close(fd);
}

void FakeRouter::setNatPMP(const NatPMP& config) {
    std::lock_guard lock(mutex_);
    natPMPConfig_ = config;
}

std::vector<std::vector<uint8_t>> FakeRouter::natPMPRequests() const {
    std::lock_guard lock(mutex_);
    return natPMPRequests_;
}

void FakeRouter::setSsdpReplies(std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    ssdpReplies_ = std::move(replies);
}

std::vector<std::string> FakeRouter::ssdpRequests() const {
    std::lock_guard lock(mutex_);
    return ssdpRequests_;
}

void FakeRouter::setDescription(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    descriptionPath_ = path;
    description_ = std::move(body);
}

void FakeRouter::setSoapStatus(int status) {
    std::lock_guard lock(mutex_);
    soapStatus_ = status;
}

void FakeRouter::setSoapBody(std::string body) {
    std::lock_guard lock(mutex_);
    soapBody_ = std::move(body);
}

std::vector<FakeRouter::HttpRequest> FakeRouter::httpRequests() const {
    std::lock_guard lock(mutex_);
    return httpRequests_;
}

void FakeRouter::natPMPLoop() {
    while (auto datagram = nextDatagram(natPMP_, stopping_)) {
        const std::vector<uint8_t> request(datagram->bytes.begin(), datagram->bytes.end());
        const size_t n = request.size();
        NatPMP config;
        {
            std::lock_guard lock(mutex_);
            natPMPRequests_.push_back(request);
            // The settings are copied under the lock so the reply is built and sent without
            // holding it.
            config = natPMPConfig_;
        }
        // The opcode is byte 1, so shorter requests are recorded but never answered.
        if (!config.answer || n < 2) continue;
        auto sendTo = [&](int fd, const std::vector<uint8_t>& reply) {
            datagram->answer(fd, std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
        };
        // The reply opcode is the request's plus 0x80. This 12-byte reply carries the result code
        // at bytes 2 and 3 and the public address at bytes 8 to 11.
        if (request[1] == 0) {
            std::vector<uint8_t> reply(12, 0);
            reply[1] = 0x80;
            put16(reply, 2, config.addressResultCode);
            std::copy(config.publicAddress, config.publicAddress + 4, reply.begin() + 8);
            sendTo(natPMP_, reply);
        } else if (request[1] == 2 && n >= 12) {
            const uint16_t internal = uint16_t(request[4] << 8 | request[5]);
            std::vector<uint8_t> reply(16, 0);
            reply[1] = 0x82;
            put16(reply, 2, config.resultCode);
            put16(reply, 8, internal);
            put16(reply, 10, config.externalPort.value_or(internal));
            std::copy(request.begin() + 8, request.begin() + 12, reply.begin() + 12);
            // The forged copy differs only in its external port and leaves from forger_'s port,
            // ahead of the real reply.
            if (config.forgeFirst) {
                auto forged = reply;
                put16(forged, 10, config.forgedPort);
                sendTo(forger_, forged);
            }
            // resize cuts the reply short or pads it with zeros to the configured length.
            reply.resize(config.mappingReplyLength);
            sendTo(natPMP_, reply);
        }
    }
}

void FakeRouter::ssdpLoop() {
    while (auto datagram = nextDatagram(ssdp_, stopping_)) {
        std::vector<std::string> replies;
        {
            std::lock_guard lock(mutex_);
            ssdpRequests_.push_back(datagram->bytes);
            replies = ssdpReplies_;
        }
        // Each configured reply goes back to the sender in order; an empty list answers nothing.
        for (const auto& reply : replies) datagram->answer(ssdp_, reply);
    }
}

void FakeRouter::httpLoop() {
    while (readable(http_, stopping_)) {
        // Connections are served one at a time and closed afterwards; a failed accept just waits
        // again.
        int fd = ::accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serveHttp(fd);
        ::close(fd);
    }
}

void FakeRouter::serveHttp(int fd) {
    std::string data;
    size_t headerEnd;
    char buffer[4096];
    // Reads until the blank line that ends the headers. Stopping or a closed peer returns without
    // a response.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (!readable(fd, stopping_)) return;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, size_t(n));
    }
    HttpRequest request;
    const std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    // The method is the text before the first space, and the path lies between the first and last
    // spaces. "GET /d.xml?x=1 HTTP/1.1" gives "/d.xml?x=1".
    request.method = first.substr(0, first.find(' '));
    request.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at, end - at);
        if (size_t colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Names are lowercased so content-length is found in any case; a repeated header keeps
            // its last value.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = end + 2;
    }
    const size_t length =
        request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // Body bytes that arrived with the headers come first; more are read until content-length is
    // reached.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length) {
        if (!readable(fd, stopping_)) return;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.body.append(buffer, size_t(n));
    }

    int status = 404;
    std::string body;
    {
        std::lock_guard lock(mutex_);
        httpRequests_.push_back(request);
        // A GET matches the description path with any query string ignored. Every POST gets the
        // SOAP status and body whatever its path, and anything else gets an empty 404.
        if (request.method == "GET" && request.path.substr(0, request.path.find('?')) == descriptionPath_) {
            status = 200;
            body = description_;
        } else if (request.method == "POST") {
            status = soapStatus_;
            body = soapBody_;
        }
    }
    // Connection: close matches the loop closing each socket after one response. MSG_NOSIGNAL
    // stops a vanished client from raising SIGPIPE.
    const std::string response = "HTTP/1.1 " + std::to_string(status) +
                                 " Fake\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
}

}  // namespace qev::test
