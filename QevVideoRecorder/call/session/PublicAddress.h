#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qev {

class HttpClient;

// The host's public address as an outside IP-echo web service sees it: one GET whose answer
// is the caller's address as plain text.
class PublicAddressLookup {
public:
    // Where the question goes: the service's URL and the client that fetches it.
    struct Endpoint {
        std::string url;
        std::shared_ptr<HttpClient> client;
    };
    // The echo service a build uses: a public HTTPS service, through the HTTPS client.
    static Endpoint defaultEndpoint();

    static constexpr std::chrono::seconds kTimeout{10};
    // Any real answer is a few dozen bytes.
    static constexpr size_t kMaxAnswerBytes = 256;

    explicit PublicAddressLookup(Endpoint endpoint = defaultEndpoint());

    // Blocks until the answer; any thread but the main one. None for a failed fetch or an
    // answer that isn't an address.
    std::optional<std::string> fetch() const;

    // An answer counts only with a 2xx status and a body that, trimmed of white space and
    // newlines, is an IPv4 or IPv6 literal; an error page or junk gives no address.
    static std::optional<std::string> addressFromAnswer(long status, const std::string& body);

private:
    Endpoint endpoint_;
};

}  // namespace qev
