#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qev {

// A parsed invitation link: qev://host[:port]/[r/]CODE. The port is left out of the link
// when it is 8443; an IPv6 host is written in brackets and held without them.
struct Invite {
    static constexpr uint16_t kDefaultPort = 8443;

    std::string host;  // for a relayed call, the relay server's address
    uint16_t port = kDefaultPort;
    std::string code;
    bool relay = false;

    // Nothing when the text (trimmed of white space and line breaks) is not an invitation
    // link. The link must be a URL of the generic syntax as it stands: characters a URL
    // can't hold, such as blanks inside it, make it no link rather than being escaped. A code
    // that decodes to "/", "?", "#" or "%" is refused, so a link and its printed form always
    // name the same room.
    static std::optional<Invite> parse(std::string_view text);

    // The link, or nothing when the assembled text is not a valid URL (a host or code with
    // characters a URL can't hold, or a code that would end the path early).
    std::optional<std::string> url() const;

    friend bool operator==(const Invite&, const Invite&) = default;
};

}  // namespace qev
