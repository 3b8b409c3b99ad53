#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qev {

// A small blocking HTTP client for router traffic (the UPnP device description and its SOAP
// control) and small public web services. Only URLs of the client's one scheme are fetched; redirects are not followed and no proxy is used,
// so a device on the local network can't send the request anywhere else.
class HttpClient {
public:
    // The largest answer body read by default: far above any real router answer.
    static constexpr size_t kMaxBodyBytes = 64 * 1024;

    struct Request {
        std::string method = "GET";
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::chrono::milliseconds timeout{60'000};
        // An answer whose body runs past this is a failure, and reading stops there: any
        // machine on the local network may answer the router search.
        size_t maxBodyBytes = kMaxBodyBytes;
    };
    struct Response {
        // False for a transport failure (no connection, time-out, a URL refused above, a body
        // over the request's limit).
        bool ok = false;
        // The HTTP status; 0 when the answer wasn't an HTTP response.
        long status = 0;
        std::string body;
        std::string error;
    };

    virtual ~HttpClient() = default;
    // Blocks until the answer, the time-out or a failure. Any thread.
    virtual Response perform(const Request& request) = 0;

    // The libcurl client.
    static std::shared_ptr<HttpClient> standard();
    // The libcurl client for public web services: "https://" URLs only, with the server's
    // certificate checked; otherwise the same rules.
    static std::shared_ptr<HttpClient> secureWeb();
};

}  // namespace qev
