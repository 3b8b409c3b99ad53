/*
 * Finds the default IPv4 gateway in the kernel route table and asks it to forward a TCP port.
 * NAT-PMP comes first, as one datagram exchange. If that fails, UPnP follows: an SSDP multicast
 * search yields a device description URL, the description yields a WAN connection service and its
 * control URL, and a SOAP AddPortMapping or DeletePortMapping goes there over HTTP. Destinations,
 * time-outs, the HTTP client and the local address all come from an Environment, and an empty
 * callback or client falls back to the system default. The message builders and reply parsers are
 * pure functions of their input, apart from the socket code.
 */
#include "call/transport/PortMapper.h"

#include "call/transport/LocalAddress.h"
#include "call/transport/Utf8.h"
#include "settings/NetLog.h"

#include <QString>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace qev::PortMapper {

namespace {

// The order is one of preference: findControl takes the first of these whose description yields a
// control URL.
constexpr std::array<std::string_view, 3> kServiceTypes = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
};

// A UDP socket over IPv4, closed on every path.
class UdpSocket {
public:
    // SOCK_CLOEXEC keeps the descriptor out of child processes. A failed socket() leaves fd_
    // negative, which valid() reports and the destructor skips.
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so that two objects never close the same descriptor.
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Splits the milliseconds for SO_RCVTIMEO: 1500 ms gives tv_sec 1 and tv_usec 500000. After
    // that, a blocked recv returns -1 once the time passes. The setsockopt result is not checked.
    void setReceiveTimeout(std::chrono::milliseconds timeout) const {
        timeval tv{};
        tv.tv_sec = time_t(timeout.count() / 1000);
        tv.tv_usec = suseconds_t((timeout.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

private:
    int fd_;
};

// Fills in the port in network byte order. Returns none when inet_pton rejects the text, for
// example for a host name.
std::optional<sockaddr_in> ipv4Address(const std::string& text, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

// A socket that only hears the gateway: connected, so the kernel drops datagrams from any other
// address or port. Invalid when the gateway isn't dotted IPv4 text or the socket can't be made.
std::unique_ptr<UdpSocket> gatewaySocket(const std::string& gateway, const Environment& env,
                                         std::chrono::milliseconds timeout) {
    // Used only for NAT-PMP, so the gateway is addressed at env.natPMPPort.
    auto destination = ipv4Address(gateway, env.natPMPPort);
    if (!destination) return nullptr;
    auto socket = std::make_unique<UdpSocket>();
    if (!socket->valid()) return nullptr;
    // The time-out is set before connecting, so every later recv on this socket is bounded.
    socket->setReceiveTimeout(timeout);
    if (::connect(socket->fd(), reinterpret_cast<const sockaddr*>(&*destination), sizeof *destination) != 0)
        return nullptr;
    return socket;
}

// Retries only after a signal interrupts recv. A time-out or other error returns -1, which callers
// turn into an empty reply.
ssize_t receive(const UdpSocket& socket, uint8_t* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::recv(socket.fd(), buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Strips the characters in blanks from both ends: " /ctl\n" with whitespace blanks gives "/ctl".
// The result is empty when nothing else is left.
std::string trimmed(std::string_view text, std::string_view blanks) {
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(blanks);
    return std::string(text.substr(begin, end - begin + 1));
}

// An Environment without a gateway callback reads the route table directly.
std::optional<std::string> gatewayOf(const Environment& env) { return env.gateway ? env.gateway() : defaultGateway(); }

// An Environment without an HTTP client gets the standard one, so a default-constructed
// Environment still works.
std::shared_ptr<HttpClient> httpOf(const Environment& env) { return env.http ? env.http : HttpClient::standard(); }

}  // namespace

Environment Environment::system() {
    Environment env;
    env.gateway = [] { return defaultGateway(); };
    env.http = HttpClient::standard();
    env.localIPv4 = [] { return LocalAddress::localIPv4(); };
    return env;
}

// ---------------------------------------------------------------------------------------

std::vector<uint8_t> natPMPMappingRequest(uint16_t port, uint32_t lifetime) {
    // The 12-byte NAT-PMP TCP mapping request: version 0, opcode 2, two zero bytes, the internal
    // port, then the same port as the suggested external port, and the lifetime in seconds, all
    // big-endian. Port 8080 with lifetime 7200 gives 0,2,0,0,31,144,31,144,0,0,28,32.
    return {0,
            2,
            0,
            0,
            uint8_t(port >> 8),
            uint8_t(port),
            uint8_t(port >> 8),
            uint8_t(port),
            uint8_t(lifetime >> 24),
            uint8_t(lifetime >> 16),
            uint8_t(lifetime >> 8),
            uint8_t(lifetime)};
}

// MX 2 lets each device delay its answer by up to two seconds, and ST limits answers to Internet
// Gateway Devices. The HOST text stays fixed even when env sends the datagram elsewhere.
std::string ssdpSearchMessage() {
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 2\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "\r\n";
}

// The action element sits in the service's namespace under prefix u. The arguments go in as raw
// XML, unescaped, so callers pass well-formed elements.
std::string soapBody(std::string_view action, std::string_view service, std::string_view arguments) {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    body += action;
    body += " xmlns:u=\"";
    body += service;
    body += "\">";
    body += arguments;
    body += "</u:";
    body += action;
    body += "></s:Body></s:Envelope>";
    return body;
}

// A text search, not an XML parse. For each service type in order, it takes the first <controlURL>
// after the type's first mention. A type missing either tag after that point is skipped and the
// next type is tried.
std::optional<std::pair<std::string, std::string>> findControl(std::string_view description) {
    for (std::string_view service : kServiceTypes) {
        size_t at = description.find(service);
        if (at == std::string_view::npos) continue;
        size_t open = description.find("<controlURL>", at + service.size());
        if (open == std::string_view::npos) continue;
        open += std::string_view("<controlURL>").size();
        size_t close = description.find("</controlURL>", open);
        if (close == std::string_view::npos) continue;
        return std::pair{std::string(service), trimmed(description.substr(open, close - open), " \t\r\n\v\f")};
    }
    return std::nullopt;
}

std::optional<std::string> controlURL(const std::string& descriptionURL, const std::string& controlPath) {
    if (controlPath.starts_with("http")) {
        QUrl url(QString::fromStdString(controlPath), QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
        return url.toString(QUrl::FullyEncoded).toStdString();
    }
    QUrl url(QString::fromStdString(descriptionURL), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    // Adds the missing leading slash, so the path does not run straight into the host and port.
    const std::string path = controlPath.starts_with('/') ? controlPath : "/" + controlPath;
    url.setPath(QString::fromStdString(path), QUrl::TolerantMode);
    // The description URL's query has nothing to do with the control endpoint, so it is dropped.
    url.setQuery(QString());
    if (!url.isValid()) return std::nullopt;
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// ---------------------------------------------------------------------------------------

std::optional<std::string> gatewayFromRouteTable(std::string_view table) {
    // /proc/net/route has one header line, then whitespace-separated columns in the order read
    // below. Further columns on a line are ignored.
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the column names
    std::optional<std::string> best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        // A line with fewer than eight fields is skipped.
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        try {
            constexpr unsigned long kUp = 0x1, kGateway = 0x2;
            // Destination, gateway, flags and mask are hex. Any value stoul rejects throws, and
            // the catch below skips that line.
            unsigned long f = std::stoul(flags, nullptr, 16);
            // Only default routes qualify: destination and mask both zero.
            if (std::stoul(destination, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0) continue;
            // Both RTF_UP (0x1) and RTF_GATEWAY (0x2) must be set.
            if ((f & (kUp | kGateway)) != (kUp | kGateway)) continue;
            // The kernel prints the address as the number it stores, in this machine's byte order.
            in_addr address{};
            address.s_addr = uint32_t(std::stoul(gateway, nullptr, 16));
            char text[INET_ADDRSTRLEN] = {};
            // Metric is decimal.
            unsigned long m = std::stoul(metric);
            // A strictly lower metric wins, so on a tie the route listed first stays.
            if (!inet_ntop(AF_INET, &address, text, sizeof text) || m >= bestMetric) continue;
            best = text;
            bestMetric = m;
        } catch (const std::exception&) {
            continue;
        }
    }
    return best;
}

std::optional<std::string> defaultGateway() {
    // Returns none when the file can't be opened.
    std::ifstream file("/proc/net/route");
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return gatewayFromRouteTable(text.str());
}

// One request and at most one reply, with no retransmission. The wait is bounded by natPMPTimeout
// after the gateway socket is set up.
std::optional<uint16_t> natPMP(const std::string& gateway, uint16_t port, uint32_t lifetime, const Environment& env) {
    auto socket = gatewaySocket(gateway, env, env.natPMPTimeout);
    if (!socket) return std::nullopt;
    const auto request = natPMPMappingRequest(port, lifetime);
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE. A short send counts as failure.
    if (::send(socket->fd(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return std::nullopt;

    // The buffer is exactly the size of a mapping reply, so a longer datagram is cut to 16 bytes.
    uint8_t reply[16] = {};
    const ssize_t n = receive(*socket, reply, sizeof reply);
    // The raw bytes are logged before parsing, so a rejected reply can still be inspected.
    std::string bytes = "[";
    for (ssize_t i = 0; i < n; ++i) bytes += (i ? ", " : "") + std::to_string(reply[i]);
    bytes += "]";
    NetLog::write("NAT-PMP reply: " + std::to_string(n < 0 ? -1 : n) + " bytes " + bytes);

    // A negative n (time-out or error) becomes an empty span, which the parser rejects.
    const auto mapped = natPMPMappedPort(std::span<const uint8_t>(reply, n < 0 ? 0 : size_t(n)));
    if (!mapped) return std::nullopt;
    const uint16_t external = *mapped;
    NetLog::write("NAT-PMP mapped " + std::to_string(port) + " → external " + std::to_string(external) + ", lifetime " +
                  std::to_string(lifetime));
    // A deletion names port 0 in its reply; the caller asked about its own port.
    return lifetime == 0 ? port : external;
}

// Sends the two-byte public-address request (version 0, opcode 0). The gateway comes from env on
// each call.
std::optional<std::string> natPMPExternalAddress(const Environment& env) {
    auto gateway = gatewayOf(env);
    if (!gateway) return std::nullopt;
    auto socket = gatewaySocket(*gateway, env, env.addressTimeout);
    if (!socket) return std::nullopt;
    const uint8_t request[2] = {0, 0};
    if (::send(socket->fd(), request, sizeof request, MSG_NOSIGNAL) != 2) return std::nullopt;
    // The buffer is the size of an address reply.
    uint8_t reply[12] = {};
    const ssize_t n = receive(*socket, reply, sizeof reply);
    return natPMPPublicAddress(std::span<const uint8_t>(reply, n < 0 ? 0 : size_t(n)));
}

// The socket is unconnected, so answers from any sender are accepted. Replies arrive from the
// devices themselves, not from the multicast address.
std::optional<std::string> ssdpDiscover(const Environment& env) {
    UdpSocket socket;
    if (!socket.valid()) return std::nullopt;
    socket.setReceiveTimeout(env.ssdpTimeout);
    auto destination = ipv4Address(env.ssdpAddress, env.ssdpPort);
    if (!destination) return std::nullopt;
    const std::string message = ssdpSearchMessage();
    if (::sendto(socket.fd(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&*destination), sizeof *destination) != ssize_t(message.size()))
        return std::nullopt;

    // Reads up to four datagrams, each waiting up to ssdpTimeout, and returns the first usable
    // location. A time-out, an empty datagram or one that is not valid UTF-8 ends the search.
    for (int attempt = 0; attempt < 4; ++attempt) {
        char buffer[4096];
        const ssize_t n = receive(socket, reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
        if (n <= 0) break;
        const std::string_view text(buffer, size_t(n));
        if (!isValidUtf8(text)) break;
        if (auto location = ssdpLocation(text)) return location;
    }
    return std::nullopt;
}

// A reply is accepted when byte 1 is opcode 0x82 and bytes 2–3, the result code, are zero. The
// version byte is not checked. Bytes 10–11 carry the mapped external port big-endian: 31,144 gives
// 8080.
std::optional<uint16_t> natPMPMappedPort(std::span<const uint8_t> reply) {
    if (reply.size() != 16 || reply[1] != 0x82 || reply[2] != 0 || reply[3] != 0) return std::nullopt;
    return uint16_t(reply[10] << 8 | reply[11]);
}

std::optional<std::string> natPMPPublicAddress(std::span<const uint8_t> reply) {
    if (reply.size() != 12 || reply[1] != 0x80 || reply[3] != 0) return std::nullopt;
    return std::to_string(reply[8]) + "." + std::to_string(reply[9]) + "." + std::to_string(reply[10]) + "." +
           std::to_string(reply[11]);
}

// Splits lines at CRLF only, so a datagram with bare LFs is one line. The first nine characters
// are lowercased and compared with "location:", so the header name's case doesn't matter but a
// space before the colon is not allowed. A value that doesn't parse strictly with a scheme is
// passed over and later lines are tried.
std::optional<std::string> ssdpLocation(std::string_view text) {
    if (!isValidUtf8(text)) return std::nullopt;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find("\r\n", start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string head(line.substr(0, 9));
        for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (head == "location:") {
            const std::string location = trimmed(line.substr(9), " \t");
            const QUrl url(QString::fromStdString(location), QUrl::StrictMode);
            if (!location.empty() && url.isValid() && !url.scheme().isEmpty()) return location;
        }
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return std::nullopt;
}

// Each HTTP step, the description GET and the SOAP POST, waits up to httpTimeout, after an SSDP
// search that can take several ssdpTimeout periods.
std::optional<Outcome> upnp(uint16_t port, uint32_t lifetime, bool remove, const Environment& env) {
    const auto location = ssdpDiscover(env);
    if (!location) return std::nullopt;
    const auto http = httpOf(env);

    HttpClient::Request get;
    get.url = *location;
    get.timeout = env.httpTimeout;
    const auto description = http->perform(get);
    if (!description.ok || !isValidUtf8(description.body)) return std::nullopt;

    const auto control = findControl(description.body);
    if (!control) return std::nullopt;
    // The service type found is used twice: for the SOAP namespace and for the SOAPAction header.
    const auto& [service, controlPath] = *control;
    const auto url = controlURL(*location, controlPath);
    if (!url) return std::nullopt;

    const std::string action = remove ? "DeletePortMapping" : "AddPortMapping";
    const std::string p = std::to_string(port);
    // An empty NewRemoteHost applies the mapping to any remote host. The external port is the port
    // asked for.
    std::string arguments =
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + p + "</NewExternalPort><NewProtocol>TCP</NewProtocol>";
    if (!remove) {
        // Without a local address, NewInternalClient is sent empty.
        const auto local = env.localIPv4 ? env.localIPv4() : LocalAddress::localIPv4();
        arguments += "<NewInternalPort>" + p + "</NewInternalPort><NewInternalClient>" + local.value_or("") +
                     "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Qev Recorder"
                     "</NewPortMappingDescription><NewLeaseDuration>" +
                     std::to_string(lifetime) + "</NewLeaseDuration>";
    }
    HttpClient::Request post;
    post.method = "POST";
    post.url = *url;
    post.timeout = env.httpTimeout;
    post.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                    {"SOAPAction", "\"" + service + "#" + action + "\""}};
    post.body = soapBody(action, service, arguments);
    const auto answer = http->perform(post);
    // A status of 0 is treated as no answer at all and returns before logging.
    if (!answer.ok || answer.status == 0) return std::nullopt;
    NetLog::write("UPnP " + action + " " + p + " → HTTP " + std::to_string(answer.status));
    // Any status other than 200 counts as a refusal.
    if (answer.status != 200) return std::nullopt;
    // AddPortMapping asks for this exact external port, so success reports the requested port.
    return Outcome::mappedTo(port, "UPnP");
}

// Tries NAT-PMP, then UPnP. With NAT-PMP, the reported external port is the one the router
// granted, which may differ from the requested one.
Outcome map(uint16_t port, uint32_t lifetime, const Environment& env) {
    const auto gateway = gatewayOf(env);
    if (!gateway) {
        NetLog::write("port mapping: no default gateway");
        return Outcome::failed(std::string(kNoGatewayText));
    }
    NetLog::write("port mapping: gateway " + *gateway + ", trying NAT-PMP");
    if (auto external = natPMP(*gateway, port, lifetime, env)) return Outcome::mappedTo(*external, "NAT-PMP");
    if (auto outcome = upnp(port, lifetime, false, env)) return *outcome;
    return Outcome::failed("Роутер " + *gateway + " не принимает NAT-PMP/UPnP — пробрось порт " + std::to_string(port) +
                           " вручную");
}

// Without a gateway nothing is deleted, not even by UPnP. Lifetime 0 makes natPMP a deletion. The
// thread captures env by value, so it does not depend on the caller's copy once unmap returns.
void unmap(uint16_t port, const Environment& env) {
    const auto gateway = gatewayOf(env);
    if (!gateway) return;
    natPMP(*gateway, port, 0, env);
    std::thread([port, env] { upnp(port, 0, true, env); }).detach();
}

}  // namespace qev::PortMapper
