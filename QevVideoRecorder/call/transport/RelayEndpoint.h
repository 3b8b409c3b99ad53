#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qev {

// The relay server this build offers by default. Both values are settings so that a
// deployment (or a test) can point them elsewhere; the built-in ones are what the call
// settings show when the user has chosen nothing.
struct RelayDefaults {
    // The host name of the default relay server.
    std::string host;
    // An IPv4 address of that same server, tried once when the host name fails.
    std::string fallbackAddress;

    // User-defaults keys that override the built-in values.
    static constexpr const char* kDefaultHostKey = "qev.relayDefaultHost";
    static constexpr const char* kFallbackKey = "qev.relayFallback";

    // The built-in values with the stored overrides laid over them, read once per process.
    static const RelayDefaults& builtIn();
};

// A relay server address as the user typed it: a host, and a port (8443 unless given).
struct RelayEndpoint {
    static constexpr uint16_t kDefaultPort = 8443;

    std::string host;
    uint16_t port = kDefaultPort;

    bool operator==(const RelayEndpoint&) const = default;

    // "host" or "host:port", as typed: trimmed, read as the authority of a "qev://" URL.
    // Nothing for blank text, text that isn't a URL's authority, or one without a host.
    static std::optional<RelayEndpoint> parse(std::string_view text);

    // The name under which the room of `code` is known to the relay: the first 16 bytes of
    // SHA-256 over a fixed label and the upper-cased code, in lowercase hex. The relay never
    // sees the code, from which the room key is derived.
    static std::string roomID(std::string_view code);

    // The outdated stored forms of the default address (the fallback address alone and with
    // ":8443"): stored settings holding one of them load as the default relay host.
    static std::set<std::string> legacyDefaults(const RelayDefaults& defaults = RelayDefaults::builtIn());

    // The host, with ":" and the port after it unless the port is 8443 (log lines).
    std::string displayText() const;
};

}  // namespace qev
