#pragma once

#include "call/transport/HttpClient.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

// Asks the router to forward a TCP port to this computer: NAT-PMP (RFC 6886) first, then
// UPnP Internet Gateway Device control (SSDP discovery and SOAP). Stateless; every operation
// except unmap() blocks its caller (sockets with receive time-outs, an HTTP exchange) and is
// meant to run on a background queue.
namespace PortMapper {

// The result of a mapping request.
struct Outcome {
    bool mapped = false;
    uint16_t externalPort = 0;  // mapped: the port opened on the router's public side
    std::string method;         // mapped: "NAT-PMP" or "UPnP"
    std::string message;        // failed: the text for the user

    static Outcome mappedTo(uint16_t externalPort, std::string method) {
        return {true, externalPort, std::move(method), {}};
    }
    static Outcome failed(std::string message) { return {false, 0, {}, std::move(message)}; }
    bool operator==(const Outcome&) const = default;
};

// Where the router traffic goes and how long each exchange waits. system() is the real
// network; tests point every destination at loopback fakes and shorten the waits.
struct Environment {
    // The router's IPv4 address as text; none when there is no default route.
    std::function<std::optional<std::string>()> gateway;
    uint16_t natPMPPort = 5351;
    std::string ssdpAddress = "239.255.255.250";
    uint16_t ssdpPort = 1900;
    std::chrono::milliseconds natPMPTimeout{1500};   // mapping reply
    std::chrono::milliseconds addressTimeout{1000};  // public-address reply
    std::chrono::milliseconds ssdpTimeout{2000};     // each SSDP datagram
    std::chrono::milliseconds httpTimeout{60'000};   // description fetch and SOAP request
    std::shared_ptr<HttpClient> http;
    // The internal client named in a UPnP mapping.
    std::function<std::optional<std::string>()> localIPv4;

    static Environment system();
};

inline constexpr std::string_view kNoGatewayText = "Не найден роутер (шлюз по умолчанию)";

// The gateway, then NAT-PMP, then UPnP. Fails with a text for the user when no router is found
// or none of them maps the port.
Outcome map(uint16_t port, uint32_t lifetime, const Environment& env = Environment::system());

// Deletes the mapping both ways: waits for the NAT-PMP exchange (about natPMPTimeout at most,
// after the gateway lookup) and leaves the UPnP deletion running on a thread of its own.
void unmap(uint16_t port, const Environment& env = Environment::system());

// The router's public IPv4 address by NAT-PMP, as dotted text.
std::optional<std::string> natPMPExternalAddress(const Environment& env = Environment::system());

// The default IPv4 gateway from the kernel's routing table (/proc/net/route).
std::optional<std::string> defaultGateway();
// The same from the text of such a table: the up gateway route to 0.0.0.0/0 with the lowest metric.
std::optional<std::string> gatewayFromRouteTable(std::string_view table);

// NAT-PMP mapping of `port` for `lifetime` seconds (0 deletes): the external port, or none.
std::optional<uint16_t> natPMP(const std::string& gateway, uint16_t port, uint32_t lifetime,
                               const Environment& env = Environment::system());

// The URL of the router's device description from an SSDP search, or none.
std::optional<std::string> ssdpDiscover(const Environment& env = Environment::system());

// AddPortMapping (or DeletePortMapping with `remove`) at the UPnP device; none when there is
// no device, no usable service or the device refuses.
std::optional<Outcome> upnp(uint16_t port, uint32_t lifetime, bool remove,
                            const Environment& env = Environment::system());

// What the replies mean, from their bytes as received (a datagram cut to the receive buffer):
// the external port of a NAT-PMP mapping reply (16 bytes, opcode 0x82, result 0); the public
// address of a NAT-PMP address reply (12 bytes, opcode 0x80, low result byte 0) as dotted
// text; the URL in the first "location:" line (any case) of an SSDP answer that parses as one.
std::optional<uint16_t> natPMPMappedPort(std::span<const uint8_t> reply);
std::optional<std::string> natPMPPublicAddress(std::span<const uint8_t> reply);
std::optional<std::string> ssdpLocation(std::string_view datagram);

// The messages, exactly as they go out.
std::vector<uint8_t> natPMPMappingRequest(uint16_t port, uint32_t lifetime);
std::string ssdpSearchMessage();
std::string soapBody(std::string_view action, std::string_view service, std::string_view arguments);
// The control URL of the first service type, in the fixed order, that the description lists:
// {service type, control path}; none when no service type yields one.
std::optional<std::pair<std::string, std::string>> findControl(std::string_view description);
// The control path made absolute against the description URL; none when no URL can be made.
std::optional<std::string> controlURL(const std::string& descriptionURL, const std::string& controlPath);

}  // namespace PortMapper

}  // namespace qev
