#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qev {

// A small blocking HTTP client for router traffic (the UPnP device description and its SOAP
// control). Only "http://" URLs are fetched; redirects are not followed and no proxy is used,
// so a device on the local network can't send the request anywhere else.
class HttpClient {
public:
    struct Request {
        std::string method = "GET";
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::chrono::milliseconds timeout{60'000};
    };
    struct Response {
        // False for a transport failure (no connection, time-out, a URL refused above).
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
};

}  // namespace qev
