#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qev::LocalAddress {

// One address of one network interface, in the system's list order.
struct InterfaceAddress {
    std::string name;
    bool up = false;
    bool loopback = false;
    // Dotted IPv4 text; empty for an address of another family or one that can't be written.
    std::string ipv4;
};

// The system's interface-address list; none when it can't be read.
std::optional<std::vector<InterfaceAddress>> systemInterfaces();

// This computer's local-network IPv4 address: the first address of an up, non-loopback
// interface that begins "192.168.", "10." or "172.", else the first such address of any kind.
std::optional<std::string> localIPv4(const std::vector<InterfaceAddress>& interfaces);
std::optional<std::string> localIPv4();

}  // namespace qev::LocalAddress
