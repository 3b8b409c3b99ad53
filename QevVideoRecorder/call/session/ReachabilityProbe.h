#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qev {

// Whether the host's mapped port answers at its public address, tried from the inside: one
// TCP connection, closed as soon as it is made, never carrying data.
namespace ReachabilityProbe {

inline constexpr std::chrono::milliseconds kTimeout{4000};

// Blocks until the first of: the connection is made (true), it fails (false), or `timeout`
// passes (none; the attempt is abandoned). `host` is a host name or an IP literal. Any thread
// but the main one.
std::optional<bool> check(const std::string& host, uint16_t port, std::chrono::milliseconds timeout = kTimeout);

}  // namespace ReachabilityProbe

}  // namespace qev
